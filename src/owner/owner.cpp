#include "owner/owner.hpp"

#include <algorithm>
#include <utility>

#include "client/http.hpp"
#include "proto/codec.hpp"

namespace zv::owner {

using proto::path::EnvPath;

[[nodiscard]] std::expected<client::api::Api, error::Error> default_connector(std::string_view server) {
    auto built = client::http::ClientBuilder(server).build();
    if (!built) return std::unexpected(error::Error::build(built.error()));
    return std::move(*built);
}

[[nodiscard]] std::expected<keys::node::NodeKey, error::Error> chain_end(KeyChain chain) {
    if (chain.empty()) return std::unexpected(error::Error::other("a key chain includes its target"));
    keys::node::NodeKey key = std::move(chain.back().key);
    return key;
}

bool at_or_below(const EnvPath& path, const EnvPath& top) {
    const auto& a = path.segments();
    const auto& b = top.segments();
    return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

std::expected<Owner, error::Error> Owner::open(std::shared_ptr<const store::KeyStore> keys,
                                               std::shared_ptr<state::StateStore> store) {
    auto loaded = store->load();
    if (!loaded) return std::unexpected(error::Error::store(loaded.error()));
    return Owner(std::move(*loaded), std::move(keys), std::move(store));
}

std::expected<void, error::Error> Owner::save() {
    auto saved = store_->save(state_);
    if (!saved) return std::unexpected(error::Error::store(saved.error()));
    return {};
}

Owner Owner::with_connector(Connector connector) && {
    connector_ = std::move(connector);
    clients_.clear();
    return std::move(*this);
}

Owner Owner::with_events(client::events::SharedEvents events) && {
    events_ = std::move(events);
    clients_.clear();
    return std::move(*this);
}

std::expected<client::api::Api, error::Error> Owner::api(std::string_view server) {
    if (auto it = clients_.find(std::string(server)); it != clients_.end()) return it->second;
    auto made = connector_(server);
    if (!made) return std::unexpected(std::move(made.error()));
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

std::expected<keys::node::NodeKey, error::Error> Owner::held_key(const store::KeyStore& keys, const EnvPath& path) {
    const store::KeyName name = store::KeyName::Node{path};
    auto stored = keys.get(name);
    if (!stored) return std::unexpected(error::Error::store(stored.error()));
    if (!*stored)
        return std::unexpected(error::Error::Invalid{
            "no_key", "the key for " + path.to_string() + " is missing from the credential store"});
    // The Secret holding the text wipes itself on every way out.
    const crypto::Secret text = std::move(**stored);
    auto key = proto::codec::decode_node_key(text.str());
    if (!key) {
        if (const auto* v = key.error().get_if<proto::codec::FormatError::UnknownVersion>())
            return std::unexpected(error::Error::other("the stored key for " + path.to_string() + " carries version " +
                                                       std::string(1, v->version) +
                                                       ", which this build does not know"));
        return std::unexpected(error::Error::other("the stored key for " + path.to_string() + " is damaged"));
    }
    return std::move(*key);
}

std::expected<void, error::Error> Owner::store_key(const store::KeyStore& keys, const EnvPath& path,
                                                   const keys::node::NodeKey& key) {
    const crypto::Secret text = key.to_text();
    auto set = keys.set(store::KeyName::Node{path}, text.str());
    if (!set) return std::unexpected(error::Error::store(set.error()));
    return {};
}

}  // namespace zv::owner
