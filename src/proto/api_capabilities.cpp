/*
 * Matches protocol strings exactly, so an explicitly empty list speaks nothing while an absent one
 * falls back to "1".
 */
#include "proto/api_capabilities.hpp"

#include <algorithm>

namespace zv::proto::api {

std::vector<std::string> protocols_before_the_field() { return {std::string(k_protocol)}; }

bool Capabilities::speaks_protocol() const {
    return std::find(protocols.begin(), protocols.end(), k_protocol) != protocols.end();
}

}  // namespace zv::proto::api
