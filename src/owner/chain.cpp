// The key chain: from the deepest key held here down to a path, each step as the parent's
// children record gives it (derived, or sealed where a node was re-rooted).
#include "owner/owner.hpp"
#include "keys/bundle.hpp"
#include "owner/owner_error.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

// The child's key as the parent's signed children record gives it, checked against this
// machine's pin: a child the record no longer lists is not reached, and a child vault other than
// the one the local tree records is followed only when the record is news; the tree then records
// the vault the record names.
std::expected<keys::node::NodeKey, error::Error> Owner::listed_step(const client::api::Api& api, const EnvPath& parent,
                                                                    const keys::node::NodeKey& parent_key,
                                                                    const EnvPath& child) {
    auto project = state_.project_mut(child);
    if (!project) return std::unexpected(std::move(project.error()));
    auto& tree = (*project)->tree;
    const auto node = tree.find(child.to_string());
    const bool sealed_here = node != tree.end() && node->second.sealed;
    const auto& segment = child.segments().back();

    auto read = read_children(api, parent_key, parent.to_string());
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) {
        // The parent's vault is gone (expired): a derived child is still reached from the key,
        // a sealed one only through the list, so the opening's own error says why not.
        auto handle = vault::Handle::open_owner(api, parent_key, parent.to_string());
        if (!handle) {
            if (!sealed_here) return parent_key.child(segment);
            return std::unexpected(std::move(handle.error()));
        }
        auto pinned = pinned_children(*handle, parent_key);
        if (!pinned) return std::unexpected(std::move(pinned.error()));
        *read = std::move(*pinned);
    }
    const PinnedChildren& children = **read;
    auto key = listed_key(children.record, segment, parent_key, child.to_string());
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key)
        return std::unexpected(to_error(OwnerError::NotListed{parent.to_string(), std::string(segment.text())}));
    const proto::ids::VaultId id = (*key)->owner().vault();
    const auto* entry = children.record.get(segment);
    const bool sealed = entry != nullptr && entry->mode.key_ct() != nullptr;
    // Without a pin, only the way a rekey goes is news: a derived child now sealed elsewhere. A child
    // the tree knows as relinked is never sent back by a list this machine cannot place in time.
    const bool news = children.newer || (children.first && node != tree.end() && !node->second.sealed);
    if (node != tree.end() && id != node->second.vault_id && !news) {
        // A list refused here is not pinned either.
        if (auto pin = state_.pins.find(parent_key.owner().vault().to_hex()); children.first && pin != state_.pins.end())
            pin->second.children.reset();
        return std::unexpected(error::Error::Integrity{
            error::IntegrityFailure::BindingMismatch{"child vault id"},
            parent.to_string() + ": integrity check failed: its children record leads " + child.to_string() +
                " to vault " + id.to_hex() + ", but this machine knows " + child.to_string() + " as vault " +
                node->second.vault_id.to_hex() + "; nothing was read from either"});
    }
    if (node != tree.end() && (id != node->second.vault_id || sealed != node->second.sealed))
        node->second = state::TreeNode{id, sealed};
    return std::move(**key);
}

std::expected<KeyChain, error::Error> Owner::chain(const client::api::Api& api, const EnvPath& path) {
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    const auto root = (*project)->held_root_for(path);
    if (!root)
        return std::unexpected(error::Error::Invalid{
            "no_key", "no key is held for " + path.to_string() + " or any node above it"});
    auto start = held_start(api, **project, *root);
    if (!start) return std::unexpected(std::move(start.error()));
    return walk_down(api, std::move(*start), path);
}

std::expected<KeyChain, error::Error> Owner::held_start(const client::api::Api& api, const state::ProjectState& project,
                                                        const EnvPath& root) {
    auto root_key = held_key(*keys_, root);
    if (!root_key) return std::unexpected(std::move(root_key.error()));
    KeyChain held;
    held.emplace_back(root, std::move(*root_key));
    const auto parent = root.parent();
    const auto upper = parent ? project.held_root_for(*parent) : std::nullopt;
    if (!upper) return held;
    // Only a clear "no such vault" sends the chain above; anything else is left to the opening.
    const keys::owner::OwnerKeys owner = held.back().key.owner();
    const proto::ids::VaultId own = owner.vault();
    auto status = api.status(client::api::Auth::owner(owner));
    if (status || !status.error().is(proto::api::ErrorCode::Unauthorized)) return held;
    // The node was rekeyed elsewhere: the list above leads to its live vault, if it lists it.
    auto above = held_start(api, project, *upper);
    if (!above) return held;
    auto walked = walk_down(api, std::move(*above), root);
    if (!walked || walked->back().key.owner().vault() == own) return held;
    return walked;
}

std::expected<KeyChain, error::Error> Owner::walk_down(const client::api::Api& api, KeyChain chain,
                                                       const EnvPath& path) {
    for (std::size_t i = chain.back().path.depth(); i < path.depth(); ++i) {
        const auto& [current, key] = chain.back();
        auto child = current.child(path.segments()[i]);
        if (!child) return std::unexpected(to_error(OwnerError::Path{std::move(child.error())}));
        // Below a held key the parent's list decides which vault the child is: one read per step.
        auto listed = listed_step(api, current, key, *child);
        if (!listed) return std::unexpected(std::move(listed.error()));
        chain.emplace_back(std::move(*child), std::move(*listed));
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

std::expected<Owner::Chained, error::Error> Owner::open_chained(const client::api::Api& api, const EnvPath& path) {
    auto chained = chain(api, path);
    if (!chained) return std::unexpected(std::move(chained.error()));
    auto key = chain_end(std::move(*chained));
    if (!key) return std::unexpected(std::move(key.error()));
    auto handle = vault::Handle::open_owner(api, *key, path.to_string());
    if (!handle) return std::unexpected(std::move(handle.error()));
    return Chained{std::move(*handle), std::move(*key)};
}

}  // namespace zv::owner
