// Adding an environment: a derived child vault (or one with a key of its own where the derived id
// is spent), listed in its parent's children record, then recorded in the local tree.
#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "owner/owner.hpp"
#include "owner/owner_error.hpp"
#include "owner/rekey.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

std::expected<bool, error::Error> vault_exists(const client::api::Api& api, const keys::node::NodeKey& key,
                                               std::string label) {
    auto opened = rekey::open_if_exists(api, key, std::move(label));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return opened->has_value();
}

// Whether the path's derived id may not serve it: its owner deleted that vault (a removal, or a
// rekey's retirement), or a vault stands there with tokens that predate this addition. A vault
// without tokens there is this path's own from an earlier addition cut short before its listing.
std::expected<bool, error::Error> needs_fresh_key(const client::api::Api& api, const keys::node::NodeKey& key,
                                                 const std::string& label) {
    auto created = vault::Handle::create(api, key, label);
    if (!created) {
        const auto* gone = created.error().get_if<error::Error::VaultNotFound>();
        if (gone != nullptr && gone->deleted) return true;
        return std::unexpected(std::move(created.error()));
    }
    if (*created) return false;
    auto opened = rekey::open_if_exists(api, key, label);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return true;
    const auto status = (*opened)->status();
    return !status || (status->tokens && !status->tokens->empty());
}

}  // namespace

std::expected<void, error::Error> Owner::env_add(const EnvPath& path) {
    const auto parent = path.parent();
    if (!parent) return std::unexpected(error::Error::Invalid{"is_project", path.to_string() + " is a project"});
    if (auto known = require_known(*parent); !known) return std::unexpected(std::move(known.error()));
    if (auto blocked = rekey_blocks(path, false); !blocked) return std::unexpected(std::move(blocked.error()));
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    if ((*project)->knows(path))
        return std::unexpected(error::Error::Invalid{"env_exists", path.to_string() + " already exists"});
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    auto chain = this->chain(*api, *parent);
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (chain->empty()) return std::unexpected(to_error(OwnerError::EmptyChain{}));
    const keys::node::NodeKey parent_key = std::move(chain->back().key);
    chain->pop_back();
    keep_alive(*api, *chain);

    auto handle = vault::Handle::open_owner(*api, parent_key, parent->to_string());
    if (!handle) return std::unexpected(std::move(handle.error()));
    const proto::path::Segment& segment = path.segments().back();
    auto listed = pinned_children(*handle, parent_key);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const keys::node::NodeKey key = parent_key.child(segment);
    if (const proto::children::ChildEntry* entry = listed->record.get(segment)) {
        // Listed already: by an addition of this path cut short after its listing, here or by
        // another owner. A derived entry whose vault exists is the very vault this one would make.
        std::expected<bool, error::Error> adopt = false;
        if (entry->mode.is_derived()) adopt = vault_exists(*api, key, path.to_string());
        if (!adopt) return std::unexpected(std::move(adopt.error()));
        if (!*adopt)
            return std::unexpected(error::Error::Invalid{
                "env_exists", path.to_string() + " already exists (the known tree of " +
                                  path.segments().front().text() + " is out of date)"});
    } else {
        auto fresh = needs_fresh_key(*api, key, path.to_string());
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        std::optional<keys::node::NodeKey> own;
        proto::children::ChildMode mode = proto::children::ChildMode::derived();
        if (*fresh) {
            // The derived id is spent: the node gets a key of its own, sealed in the parent's
            // record as a rekeyed node's is, and kept here so a repair of the parent lists it.
            own = keys::node::NodeKey::generate();
            auto made = vault::Handle::create(*api, *own, path.to_string());
            if (!made) return std::unexpected(std::move(made.error()));
            const keys::owner::OwnerKeys owner = parent_key.owner();
            auto sealed = keys::bundle::seal_child_key(owner.box_pub(), owner.vault(), *own);
            if (!sealed)
                return std::unexpected(keys::to_error(sealed.error(), "the sealed key for " + path.to_string()));
            mode = proto::children::ChildMode::sealed(proto::ids::B64(std::move(*sealed)));
            if (auto stored = store_key(*keys_, path, *own); !stored) return std::unexpected(std::move(stored.error()));
        }
        auto updated =
            handle->update_children([&](proto::children::ChildrenRecord& list) -> std::expected<void, error::Error> {
                if (list.get(segment) != nullptr) return {};
                auto inserted =
                    list.insert(proto::children::ChildEntry{segment, static_cast<std::int64_t>(client::now()), mode});
                if (!inserted) return std::unexpected(children_error(inserted.error()));
                return {};
            });
        if (!updated) return std::unexpected(std::move(updated.error()));
        if (own) {
            auto target = state_.project_mut(path);
            if (!target) return std::unexpected(std::move(target.error()));
            const proto::ids::VaultId id = own->owner().vault();
            (*target)->tree.insert_or_assign(path.to_string(), state::TreeNode{id, true});
            state_.touched[id.to_hex()] = static_cast<std::int64_t>(client::now());
            return save();
        }
    }
    const proto::ids::VaultId id = key.owner().vault();
    auto target = state_.project_mut(path);
    if (!target) return std::unexpected(std::move(target.error()));
    (*target)->tree.insert_or_assign(path.to_string(), state::TreeNode{id, false});
    state_.touched[id.to_hex()] = static_cast<std::int64_t>(client::now());
    return save();
}

}  // namespace zv::owner
