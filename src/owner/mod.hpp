#pragma once
// The owner engine: the holder of a project's node keys acts through it. It holds the loaded
// local state, the key store, the state store it came from, a connector to servers and a cache of
// clients. It changes the local state only in memory; `save` alone writes it.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/api.hpp"
#include "client/events.hpp"
#include "error.hpp"
#include "keys/node.hpp"
#include "proto/children.hpp"
#include "proto/path.hpp"
#include "state.hpp"
#include "store.hpp"

namespace zv::vault {
class Handle;
}

namespace zv::owner {

// Turns a server URL text into a client for it.
using Connector = std::function<std::expected<client::api::Api, error::Error>(std::string_view server)>;

// A client for the text with the builder's defaults; a text the URL rule refuses is "invalid_server".
std::expected<client::api::Api, error::Error> default_connector(std::string_view server);

// From the deepest held key down to a path: root first, the path last. Keys wipe themselves.
using KeyChain = std::vector<std::pair<proto::path::EnvPath, keys::node::NodeKey>>;

// The last key of a chain; the other pairs are released.
std::expected<keys::node::NodeKey, error::Error> chain_end(KeyChain chain);

// A child-list edit refused by the list, in the list's own words.
error::Error children_error(const proto::children::ChildrenError& e);

// Edit distance in Unicode scalar values (insertion, deletion, substitution cost 1 each).
std::size_t levenshtein(std::string_view a, std::string_view b);

class Owner {
public:
    static std::expected<Owner, error::Error> open(std::shared_ptr<const store::KeyStore> keys,
                                                   std::shared_ptr<state::StateStore> store);

    Owner(Owner&&) noexcept = default;
    Owner& operator=(Owner&&) noexcept = default;

    std::expected<void, error::Error> save();

    Owner with_connector(Connector connector) &&;
    Owner with_events(client::events::SharedEvents events) &&;

    // The client for the exact server text, cached per text.
    std::expected<client::api::Api, error::Error> api(std::string_view server);
    // The client for the server of the path's project.
    std::expected<client::api::Api, error::Error> api_for(const proto::path::EnvPath& path);

    // The node key stored for exactly this path.
    static std::expected<keys::node::NodeKey, error::Error> held_key(const store::KeyStore& keys,
                                                                     const proto::path::EnvPath& path);
    static std::expected<void, error::Error> store_key(const store::KeyStore& keys, const proto::path::EnvPath& path,
                                                       const keys::node::NodeKey& key);

    // Keeps an opened owner handle's pins in the local state (not saved).
    void remember(const vault::Handle& handle);

    // Known paths.
    std::expected<void, error::Error> require_known(const proto::path::EnvPath& path) const;
    std::optional<proto::path::EnvPath> closest_known(const proto::path::EnvPath& path) const;

    const state::LocalState& state() const noexcept { return state_; }
    state::LocalState& state_mut() noexcept { return state_; }
    const store::KeyStore& keys() const noexcept { return *keys_; }
    const client::events::SharedEvents& events() const noexcept { return events_; }

private:
    Owner(state::LocalState state, std::shared_ptr<const store::KeyStore> keys,
          std::shared_ptr<state::StateStore> store)
        : state_(std::move(state)), keys_(std::move(keys)), store_(std::move(store)) {}

    state::LocalState state_;
    std::shared_ptr<const store::KeyStore> keys_;
    std::shared_ptr<state::StateStore> store_;
    Connector connector_ = default_connector;
    client::events::SharedEvents events_ = std::make_shared<client::events::NoEvents>();
    std::unordered_map<std::string, client::api::Api> clients_;
};

}  // namespace zv::owner
