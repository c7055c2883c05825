// Adding an environment: a derived child vault, listed in its parent's children record, then
// recorded in the local tree.
#include "client/http.hpp"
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
        // An existing vault at the derived id is this path's own from an earlier, interrupted addition.
        if (auto created = vault::Handle::create(*api, key, path.to_string()); !created)
            return std::unexpected(std::move(created.error()));
        auto updated =
            handle->update_children([&](proto::children::ChildrenRecord& list) -> std::expected<void, error::Error> {
                if (list.get(segment) != nullptr) return {};
                auto inserted = list.insert(proto::children::ChildEntry{
                    segment, static_cast<std::int64_t>(client::now()), proto::children::ChildMode::derived()});
                if (!inserted) return std::unexpected(children_error(inserted.error()));
                return {};
            });
        if (!updated) return std::unexpected(std::move(updated.error()));
    }
    const proto::ids::VaultId id = key.owner().vault();
    auto target = state_.project_mut(path);
    if (!target) return std::unexpected(std::move(target.error()));
    (*target)->tree.insert_or_assign(path.to_string(), state::TreeNode{id, false});
    state_.touched[id.to_hex()] = static_cast<std::int64_t>(client::now());
    return save();
}

}  // namespace zv::owner
