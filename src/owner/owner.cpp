/*
 * Loads the local state into an engine, writes it back on request, and hands out the clients and
 * node keys the engine's other operations work with. A client is found through the project's
 * server text and cached, with the engine's event sink attached. Node keys travel between the
 * credential store and memory as text. Failures of the state store, key store and client builder
 * are converted to the common error type at this boundary.
 */
#include "owner/owner.hpp"

#include <algorithm>
#include <utility>

#include "client/http.hpp"
#include "owner/owner_error.hpp"
#include "proto/codec.hpp"

namespace zv::owner {

using proto::path::EnvPath;

[[nodiscard]] std::expected<client::api::Api, error::Error> default_connector(std::string_view server) {
    auto built = client::http::ClientBuilder(server).build();
    if (!built) return std::unexpected(client::http::to_error(built.error()));
    return std::move(*built);
}

// Takes the chain by value, so a caller that moves it in gives up every link, and the ancestors'
// keys are destroyed on return.
[[nodiscard]] std::expected<keys::node::NodeKey, error::Error> chain_end(KeyChain chain) {
    if (chain.empty()) return std::unexpected(to_error(OwnerError::EmptyChain{}));
    keys::node::NodeKey key = std::move(chain.back().key);
    return key;
}

bool at_or_below(const EnvPath& path, const EnvPath& top) {
    const auto& a = path.segments();
    const auto& b = top.segments();
    // The size test comes first because std::equal reads as many segments of path as top has.
    // Comparing whole segments keeps "prod2" from counting as below "prod".
    return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// Both pointers must be non-null. The store is moved into the engine only after loading through
// it.
std::expected<Owner, error::Error> Owner::open(std::shared_ptr<const keystore::KeyStore> keys,
                                               std::shared_ptr<state::StateStore> store) {
    auto loaded = store->load();
    if (!loaded) return std::unexpected(state::to_error(loaded.error()));
    return Owner(std::move(*loaded), std::move(keys), std::move(store));
}

std::expected<void, error::Error> Owner::save() {
    auto saved = store_->save(state_);
    if (!saved) return std::unexpected(state::to_error(saved.error()));
    return {};
}

std::expected<void, error::Error> Owner::reload() {
    // Saving first keeps unsaved changes from being lost when the loaded state replaces them. If
    // either step fails, state_ stays as it was.
    if (auto saved = save(); !saved) return saved;
    auto loaded = store_->load();
    if (!loaded) return std::unexpected(state::to_error(loaded.error()));
    state_ = std::move(*loaded);
    return {};
}

Owner Owner::with_connector(Connector connector) && {
    connector_ = std::move(connector);
    // Cached clients came from the previous connector; left in place, they would still be returned
    // for their servers.
    clients_.clear();
    return std::move(*this);
}

Owner Owner::with_events(client::events::SharedEvents events) && {
    events_ = std::move(events);
    // Clients get their sink when they are made, so cached ones would go on reporting to the old
    // one.
    clients_.clear();
    return std::move(*this);
}

std::expected<client::api::Api, error::Error> Owner::api(std::string_view server) {
    if (auto it = clients_.find(std::string(server)); it != clients_.end()) return it->second;
    auto made = connector_(server);
    if (!made) return std::unexpected(std::move(made.error()));
    // Set before caching, so the cached copy and the returned one share the sink. A failed
    // connection is not cached, and the next call tries again.
    made->events = events_;
    clients_.emplace(std::string(server), *made);
    return std::move(*made);
}

std::expected<client::api::Api, error::Error> Owner::api_for(const EnvPath& path) {
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    const std::string server = (*project)->server;
    return api(server);
}

// Tells apart a store that fails, a key that is absent, a key text of an unknown version and one
// that is damaged. Ancestors are not consulted; finding a key through them is the chain's work.
std::expected<keys::node::NodeKey, error::Error> Owner::held_key(const keystore::KeyStore& keys, const EnvPath& path) {
    const keystore::KeyName name = keystore::KeyName::Node{path};
    auto stored = keys.get(name);
    if (!stored) return std::unexpected(state::to_error(stored.error()));
    if (!*stored)
        return std::unexpected(error::Error::Invalid{
            "no_key", "the key for " + path.to_string() + " is missing from the credential store"});
    // The Secret holding the text wipes itself on every way out.
    const crypto::Secret text = std::move(**stored);
    auto key = keys::node::decode_node_key(text.str());
    if (!key) {
        if (const auto* v = key.error().get_if<proto::codec::FormatError::UnknownVersion>())
            return std::unexpected(to_error(OwnerError::KeyVersion{path.to_string(), v->version}));
        return std::unexpected(to_error(OwnerError::KeyDamaged{path.to_string()}));
    }
    return std::move(*key);
}

// Writes under the same name and in the text form that held_key reads, so the two must change
// together.
std::expected<void, error::Error> Owner::store_key(const keystore::KeyStore& keys, const EnvPath& path,
                                                   const keys::node::NodeKey& key) {
    const crypto::Secret text = key.to_text();
    auto set = keys.set(keystore::KeyName::Node{path}, text.str());
    if (!set) return std::unexpected(state::to_error(set.error()));
    return {};
}

}  // namespace zv::owner
