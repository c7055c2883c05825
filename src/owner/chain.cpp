// The key chain: from the deepest key held here down to a path, derived step by step, or read
// sealed from the parent's children record where a node was re-rooted.
#include "owner/owner.hpp"
#include "keys/bundle.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

// The child's key as the parent's children record holds it. The record is held to this machine's
// pin, and a child vault other than the one the local tree records is refused unless the record
// is newer than any this machine saw (the change is then news, signed by the owner).
std::expected<keys::node::NodeKey, error::Error> Owner::sealed_step(const client::api::Api& api, const EnvPath& parent,
                                                                    const keys::node::NodeKey& parent_key,
                                                                    const EnvPath& child, const state::TreeNode& known) {
    auto handle = vault::Handle::open_owner(api, parent_key, parent.to_string());
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto& pins = state_.pins;
    const std::string hex = handle->vault_id().to_hex();
    std::optional<vault::Pins> prior;
    if (auto found = pins.find(hex); found != pins.end()) prior = found->second;
    auto children = pinned_children(*handle, parent_key);
    if (!children) return std::unexpected(std::move(children.error()));
    const auto& segment = child.segments().back();
    const auto* entry = children->record.get(segment);
    if (entry == nullptr)
        return std::unexpected(error::Error::other(parent.to_string() + "'s children record no longer lists " +
                                                   segment.text()));
    const proto::ids::B64* sealed = entry->mode.key_ct();
    std::optional<keys::node::NodeKey> key;
    if (sealed == nullptr) {
        key = parent_key.child(segment);
    } else {
        auto keys = handle->owner();
        if (!keys) return std::unexpected(std::move(keys.error()));
        auto opened = keys::bundle::open_child_key(keys->get().box(), sealed->view(), handle->vault_id());
        if (!opened)
            return std::unexpected(error::Error::key(opened.error(), child.to_string() + "'s sealed key does not open"));
        key = std::move(*opened);
    }
    const proto::ids::VaultId id = key->owner().vault();
    if (id != known.vault_id) {
        if (!children->newer) {
            // A list refused here is not pinned either.
            if (prior) pins[hex] = std::move(*prior);
            else pins.erase(hex);
            return std::unexpected(error::Error::Integrity{
                error::IntegrityFailure::BindingMismatch{"child vault id"},
                parent.to_string() + ": integrity check failed: its children record leads " + child.to_string() +
                    " to vault " + id.to_hex() + ", but this machine knows " + child.to_string() + " as vault " +
                    known.vault_id.to_hex() + "; nothing was read from either (if " + child.to_string() +
                    " was rekeyed elsewhere, list the environments to refresh the known tree)"});
        }
        auto project = state_.project_mut(child);
        if (!project) return std::unexpected(std::move(project.error()));
        (*project)->tree.insert_or_assign(child.to_string(), state::TreeNode{id, sealed != nullptr});
    }
    return std::move(*key);
}

std::expected<KeyChain, error::Error> Owner::chain(const client::api::Api& api, const EnvPath& path) {
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto root = (*project)->held_root_for(path);
    if (!root)
        return std::unexpected(error::Error::Invalid{
            "no_key", "no key is held for " + path.to_string() + " or any node above it"});
    auto root_key = held_key(*keys_, *root);
    if (!root_key) return std::unexpected(std::move(root_key.error()));

    KeyChain chain;
    chain.emplace_back(*root, std::move(*root_key));
    for (std::size_t i = root->depth(); i < path.depth(); ++i) {
        const auto& [current, key] = chain.back();
        auto child = current.child(path.segments()[i]);
        if (!child) return std::unexpected(error::Error::other(child.error().message()));
        const auto node = (*project)->tree.find(child->to_string());
        const bool sealed = node != (*project)->tree.end() && node->second.sealed;
        if (sealed) {
            const state::TreeNode known = node->second;
            auto opened = sealed_step(api, current, key, *child, known);
            if (!opened) return std::unexpected(std::move(opened.error()));
            chain.emplace_back(std::move(*child), std::move(*opened));
        } else {
            auto derived = key.child(path.segments()[i]);
            chain.emplace_back(std::move(*child), std::move(derived));
        }
    }
    return chain;
}

std::expected<Owner::Reached, error::Error> Owner::reach(const EnvPath& path) {
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    auto chained = chain(*api, path);
    if (!chained) return std::unexpected(std::move(chained.error()));
    auto key = chain_end(std::move(*chained));
    if (!key) return std::unexpected(std::move(key.error()));
    return Reached{std::move(*api), std::move(*key)};
}

std::expected<vault::Handle, error::Error> Owner::open_chained(const client::api::Api& api, const EnvPath& path) {
    auto chained = chain(api, path);
    if (!chained) return std::unexpected(std::move(chained.error()));
    auto key = chain_end(std::move(*chained));
    if (!key) return std::unexpected(std::move(key.error()));
    return vault::Handle::open_owner(api, *key, path.to_string());
}

}  // namespace zv::owner
