/*
 * Hands out one do-nothing event sink, built on first use.
 */
#include "client/events.hpp"

namespace zv::client::events {

SharedEvents no_events() {
    static const SharedEvents shared = std::make_shared<const NoEvents>();
    return shared;
}

}  // namespace zv::client::events
