// The key chain: from the deepest key held here down to a path, derived step by step, or read
// sealed from the parent's children record where a node was re-rooted.
#include "owner/owner.hpp"
#include "keys/bundle.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

// The child's key as the parent's children record holds it.
[[nodiscard]] std::expected<keys::node::NodeKey, error::Error> sealed_step(const client::api::Api& api, const EnvPath& parent,
                                                             const keys::node::NodeKey& parent_key,
                                                             const EnvPath& child) {
    auto handle = vault::Handle::open_owner(api, parent_key, parent.to_string());
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto children = handle->children();
    if (!children) return std::unexpected(std::move(children.error()));
    const auto& segment = child.segments().back();
    const auto* entry = children->first.get(segment);
    if (entry == nullptr)
        return std::unexpected(error::Error::other(parent.to_string() + "'s children record no longer lists " +
                                                   segment.text()));
    const proto::ids::B64* sealed = entry->mode.key_ct();
    if (sealed == nullptr) return parent_key.child(segment);
    auto owner = handle->owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto opened = keys::bundle::open_child_key(owner->get().box(), sealed->view(), handle->vault_id());
    if (!opened)
        return std::unexpected(error::Error::key(opened.error(), child.to_string() + "'s sealed key does not open"));
    return std::move(*opened);
}

}  // namespace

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
            auto opened = sealed_step(api, current, key, *child);
            if (!opened) return std::unexpected(std::move(opened.error()));
            chain.emplace_back(std::move(*child), std::move(*opened));
        } else {
            auto derived = key.child(path.segments()[i]);
            chain.emplace_back(std::move(*child), std::move(derived));
        }
    }
    return chain;
}

}  // namespace zv::owner
