// Removing an environment (and, when asked, everything below it) and repairing an expired one.
#include <algorithm>

#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "owner/owner.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

std::expected<Removal, error::Error> Owner::env_remove(const EnvPath& path, bool recursive) {
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    if (auto blocked = rekey_blocks(path, true); !blocked) return std::unexpected(std::move(blocked.error()));
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    auto chain = this->chain(*api, path);
    if (!chain) return std::unexpected(std::move(chain.error()));
    if (chain->empty()) return std::unexpected(error::Error::other("a key chain includes its target"));
    if (auto walked = discover_from(*api, path, chain->back().key); !walked)
        return std::unexpected(std::move(walked.error()));

    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    std::vector<EnvPath> order = (*project)->descendants(path);
    if (!order.empty() && !recursive) {
        std::string listed;
        for (const auto& d : order) listed += (listed.empty() ? "" : ", ") + d.to_string();
        return std::unexpected(error::Error::Invalid{
            "has_children", path.to_string() + " has environments below it (" + listed + ")"});
    }
    order.push_back(path);

    Removal removal;
    for (const auto& node : order) {
        const std::string text = node.to_string();
        auto node_chain = this->chain(*api, node);
        if (!node_chain) return std::unexpected(std::move(node_chain.error()));
        auto key = chain_end(std::move(*node_chain));
        if (!key) return std::unexpected(std::move(key.error()));
        auto handle = vault::Handle::open_owner(*api, *key, text);
        if (!handle) {
            events_->warning({client::events::Warning::OpenFailed{text, handle.error().message(),
                                                                  handle.error().is<error::Error::VaultNotFound>()}});
        } else {
            if (auto deleted = handle->delete_vault(); !deleted) return std::unexpected(std::move(deleted.error()));
            const std::string id = handle->vault_id().to_hex();
            state_.pins.erase(id);
            state_.audit.erase(id);
        }
        auto target = state_.project_mut(node);
        if (!target) return std::unexpected(std::move(target.error()));
        (*target)->tree.erase(text);
        auto& held = (*target)->held;
        if (auto it = std::find(held.begin(), held.end(), text); it != held.end()) {
            held.erase(it);
            if (auto gone = keys_->remove(store::KeyName::Node{node}); !gone)
                return std::unexpected(error::Error::store(gone.error()));
        }
        events_->progress({client::events::Progress::Deleted{text}});
        removal.removed.push_back(node);
    }

    const auto parent = path.parent();
    if (!parent) {
        state_.projects.erase(path.segments().front().text());
    } else if (chain->size() == 1) {
        removal.listed_by = *parent;
    } else {
        const keys::node::NodeKey& parent_key = (*chain)[chain->size() - 2].key;
        auto handle = vault::Handle::open_owner(*api, parent_key, parent->to_string());
        if (!handle) return std::unexpected(std::move(handle.error()));
        hold_pinned(*handle);
        const proto::path::Segment& segment = path.segments().back();
        auto updated =
            handle->update_children([&](proto::children::ChildrenRecord& list) -> std::expected<void, error::Error> {
                if (list.get(segment) == nullptr) return {};
                if (auto removed = list.remove(segment); !removed)
                    return std::unexpected(children_error(removed.error()));
                return {};
            });
        if (!updated) return std::unexpected(std::move(updated.error()));
    }
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return removal;
}

std::expected<Repair, error::Error> Owner::env_repair(const EnvPath& path) {
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    if (auto blocked = rekey_blocks(path, true); !blocked) return std::unexpected(std::move(blocked.error()));
    auto reached = reach(path);
    if (!reached) return std::unexpected(std::move(reached.error()));
    const client::api::Api& api = reached->api;
    const keys::node::NodeKey& key = reached->key;
    const std::string text = path.to_string();
    auto created = vault::Handle::create(api, key, text);
    if (!created) return std::unexpected(std::move(created.error()));
    auto handle = vault::Handle::open_owner(api, key, text);
    if (!handle) return std::unexpected(std::move(handle.error()));
    const proto::ids::VaultId vault_id = handle->vault_id();
    const std::string id = vault_id.to_hex();
    if (*created) {
        state_.pins.erase(id);
        state_.audit.erase(id);
    }
    auto owner = handle->owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    const proto::ids::Key32 recipient = owner->get().box_pub();

    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    const state::ProjectState copy = **project;
    const auto now = static_cast<std::int64_t>(client::now());
    Repair repair;
    repair.recreated = *created;
    std::vector<proto::children::ChildEntry> entries;
    for (const auto& child : copy.children_of(path)) {
        const auto node = copy.tree.find(child.to_string());
        if (node == copy.tree.end()) continue;
        const proto::path::Segment& segment = child.segments().back();
        if (!node->second.sealed) {
            entries.push_back({segment, now, proto::children::ChildMode::derived()});
            continue;
        }
        auto stored = keys_->get(store::KeyName::Node{child});
        if (!stored) return std::unexpected(error::Error::store(stored.error()));
        if (!*stored) {
            repair.lost.push_back(child);
            continue;
        }
        auto child_key = proto::codec::decode_node_key((*stored)->str());
        if (!child_key) return std::unexpected(error::Error::other("the stored key for " + child.to_string() + " is damaged"));
        auto sealed = keys::bundle::seal_child_key(recipient, vault_id, *child_key);
        if (!sealed)
            return std::unexpected(error::Error::key(sealed.error(), "the sealed key for " + child.to_string()));
        entries.push_back({segment, now, proto::children::ChildMode::sealed(proto::ids::B64(std::move(*sealed)))});
    }
    hold_pinned(*handle);
    auto updated =
        handle->update_children([&](proto::children::ChildrenRecord& list) -> std::expected<void, error::Error> {
            for (const auto& entry : entries) {
                if (list.get(entry.seg) != nullptr) continue;
                if (auto inserted = list.insert(entry); !inserted)
                    return std::unexpected(children_error(inserted.error()));
            }
            return {};
        });
    if (!updated) return std::unexpected(std::move(updated.error()));
    repair.listed = entries.size();
    state_.touched[id] = static_cast<std::int64_t>(client::now());
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return repair;
}

}  // namespace zv::owner
