// Removing an environment (and, when asked, everything below it) and repairing an expired one.
#include <algorithm>

#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "owner/owner.hpp"
#include "owner/owner_error.hpp"
#include "owner/rekey.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

// A vault opened as its owner, where "no such vault" counts only as the answer to a request sent
// afresh: a transport that resends a request whose reply it lost gets the server's refusal of a
// signature it has seen, which reads the same.
std::expected<vault::Handle, error::Error> open_confirmed(const client::api::Api& api, const keys::node::NodeKey& key,
                                                          const std::string& label) {
    auto opened = vault::Handle::open_owner(api, key, label);
    if (opened || !opened.error().is<error::Error::VaultNotFound>()) return opened;
    return vault::Handle::open_owner(api, key, label);
}

error::Error not_listed(const EnvPath& path) {
    return error::Error::Invalid{"not_listed", path.to_string() + " was not re-created: " + path.parent()->to_string() +
                                                   "'s children record no longer lists it (removed elsewhere? listing "
                                                   "the environments refreshes the known tree)"};
}

}  // namespace

std::expected<std::optional<Owner::ParentRecord>, error::Error> Owner::parent_record(const client::api::Api& api,
                                                                                   const EnvPath& path) {
    const auto parent = path.parent();
    if (!parent) return std::nullopt;
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    if (!(*project)->held_root_for(*parent)) return std::nullopt;
    auto opened = open_chained(api, *parent);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto listed = pinned_children(opened->handle, opened->key);
    if (!listed) return std::unexpected(std::move(listed.error()));
    return ParentRecord{std::move(opened->handle), std::move(opened->key), std::move(*listed)};
}

std::expected<std::size_t, error::Error> Owner::finish_retirement(const client::api::Api& api, const EnvPath& path,
                                                                 const keys::node::NodeKey& current) {
    const auto parent = path.parent();
    if (!parent) return 0;
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    if (!(*project)->held_root_for(*parent)) return 0;
    auto up = open_chained(api, *parent);
    // A parent gone (expired) leads to nothing left standing.
    if (!up && up.error().is<error::Error::VaultNotFound>()) return 0;
    if (!up) return std::unexpected(std::move(up.error()));
    std::vector<std::string> remint;
    return retire_all_left(api, path, up->key, current, remint);
}

std::expected<Removal, error::Error> Owner::env_remove(const EnvPath& path, bool recursive) {
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    if (auto blocked = rekey_blocks(path, true); !blocked) return std::unexpected(std::move(blocked.error()));
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    // A removal cut short after its deletion (or its parent's update) finds the vault gone, or no
    // longer listed; it then finishes from the known tree.
    bool gone = false;
    auto chain = this->chain(*api, path);
    if (!chain) {
        auto above = parent_record(*api, path);
        if (!above || !*above || (*above)->listed.record.get(path.segments().back()) != nullptr)
            return std::unexpected(std::move(chain.error()));
        gone = true;
    } else {
        if (chain->empty()) return std::unexpected(to_error(OwnerError::EmptyChain{}));
        if (auto walked = discover_from(*api, path, chain->back().key); !walked) {
            if (!walked.error().is<error::Error::VaultNotFound>()) return std::unexpected(std::move(walked.error()));
            gone = true;
        }
    }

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

    // A rekey lost past its relink left old vaults standing with their tokens: they are retired
    // first, top down while every current vault still stands, so that none outlives the removal.
    // A run that finds the path gone follows one that got past this before deleting anything.
    for (auto node = order.rbegin(); !gone && node != order.rend(); ++node) {
        auto node_chain = this->chain(*api, *node);
        if (!node_chain || node_chain->empty()) continue;
        if (auto left = finish_retirement(*api, *node, node_chain->back().key); !left)
            return std::unexpected(std::move(left.error()));
    }

    Removal removal;
    // Held keys leave the key store once the state no longer names them: a run cut short before
    // its save still finds every key its known tree needs.
    std::vector<EnvPath> forget;
    for (const auto& node : order) {
        const std::string text = node.to_string();
        auto node_chain = this->chain(*api, node);
        // Below a vault already gone nothing is reached any more: it went with the earlier run.
        if (!node_chain && !gone) return std::unexpected(std::move(node_chain.error()));
        std::optional<keys::node::NodeKey> key;
        // The vault at the node's derived id, where it reaches elsewhere now, is the node's too.
        std::optional<keys::node::NodeKey> derived;
        if (node_chain && node_chain->size() > 1) {
            derived = (*node_chain)[node_chain->size() - 2].key.child(node.segments().back());
            if (derived->owner().vault() == node_chain->back().key.owner().vault()) derived.reset();
        }
        if (node_chain) {
            auto end = chain_end(std::move(*node_chain));
            if (!end) return std::unexpected(std::move(end.error()));
            key = std::move(*end);
        }
        // No key: the vault went with the earlier run.
        bool vanished = !key;
        std::optional<vault::Handle> handle;
        if (key) {
            auto opened = open_confirmed(*api, *key, text);
            if (opened) {
                handle.emplace(std::move(*opened));
            } else if (opened.error().is<error::Error::VaultNotFound>()) {
                vanished = true;
            } else {
                // Neither opened nor known to be gone: the vault may live on, so the environment
                // stays listed and known until a run deletes it or finds it gone.
                return std::unexpected(std::move(opened.error()));
            }
        }
        if (handle) {
            if (auto deleted = handle->delete_vault(); !deleted) {
                // A deletion resent after its reply was lost is refused once the first copy went
                // through: a status read sent afresh tells whether the vault is gone.
                auto still = open_confirmed(*api, *key, text);
                if (still || !still.error().is<error::Error::VaultNotFound>())
                    return std::unexpected(std::move(deleted.error()));
            }
        }
        if (derived) {
            auto left = rekey::open_if_exists(*api, *derived, text);
            if (!left) return std::unexpected(std::move(left.error()));
            if (*left) {
                auto deleted = (*left)->delete_vault();
                if (!deleted && !rekey::vault_gone(deleted.error())) return std::unexpected(std::move(deleted.error()));
            }
        }
        // A vault deleted now or gone already takes what was pinned of it along.
        if (key && (handle || vanished)) {
            const std::string id = key->owner().vault().to_hex();
            state_.pins.erase(id);
            state_.audit.erase(id);
        }
        auto target = state_.project_mut(node);
        if (!target) return std::unexpected(std::move(target.error()));
        (*target)->tree.erase(text);
        auto& held = (*target)->held;
        if (auto it = std::find(held.begin(), held.end(), text); it != held.end()) {
            held.erase(it);
            forget.push_back(node);
        }
        events_->progress({client::events::Progress::Deleted{text}});
        removal.removed.push_back(node);
    }

    const auto parent = path.parent();
    if (!parent) {
        state_.projects.erase(path.segments().front().text());
    } else if (!chain) {
        // Not reached through its parent, which no longer lists it: nothing to take out there.
        removal.listed_by = std::nullopt;
    } else if (chain->size() == 1 && !(*project)->held_root_for(*parent)) {
        removal.listed_by = *parent;
    } else {
        // The parent's key comes from the path's own chain, or, when that starts at the path
        // itself, from the key held above the parent.
        auto handle = [&]() -> std::expected<vault::Handle, error::Error> {
            if (chain->size() > 1) return open_confirmed(*api, (*chain)[chain->size() - 2].key, parent->to_string());
            auto opened = open_chained(*api, *parent);
            if (!opened) return std::unexpected(std::move(opened.error()));
            return std::move(opened->handle);
        }();
        // A parent whose vault is gone lists nothing any more.
        if (!handle && !handle.error().is<error::Error::VaultNotFound>())
            return std::unexpected(std::move(handle.error()));
        if (handle) {
            hold_pinned(*handle);
            const proto::path::Segment& segment = path.segments().back();
            auto updated = handle->update_children(
                [&](proto::children::ChildrenRecord& list) -> std::expected<void, error::Error> {
                    if (list.get(segment) == nullptr) return {};
                    if (auto removed = list.remove(segment); !removed)
                        return std::unexpected(children_error(removed.error()));
                    return {};
                });
            if (!updated) return std::unexpected(std::move(updated.error()));
        }
    }
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    for (const auto& node : forget) {
        if (auto dropped = keys_->remove(keystore::KeyName::Node{node}); !dropped)
            return std::unexpected(state::to_error(dropped.error()));
    }
    return removal;
}

std::expected<void, error::Error> Owner::parent_leads_here(const client::api::Api& api, const EnvPath& path,
                                                          const keys::node::NodeKey& key) {
    auto above = parent_record(api, path);
    if (!above) return std::unexpected(std::move(above.error()));
    // Without a key at or above the parent, its record cannot be read here.
    if (!*above) return {};
    const auto& [handle, parent_key, listed] = **above;
    const std::string parent = path.parent()->to_string();
    const proto::path::Segment& segment = path.segments().back();
    const std::string text = path.to_string();
    const proto::children::ChildEntry* entry = listed.record.get(segment);
    if (entry == nullptr) return std::unexpected(not_listed(path));
    const auto found = listed.ids.find(segment.text());
    if (found == listed.ids.end())
        return std::unexpected(to_error(OwnerError::SealedKeyShut{text, parent}));
    const proto::ids::VaultId here = key.owner().vault();
    if (found->second == here) return {};
    // The parent leads elsewhere: to a vault that a rekey made, which an empty one here would hide.
    std::optional<keys::node::NodeKey> listed_key;
    if (const proto::ids::B64* ct = entry->mode.key_ct()) {
        auto owner = handle.owner();
        if (!owner) return std::unexpected(std::move(owner.error()));
        if (auto opened = keys::bundle::open_child_key(owner->get().box(), ct->view(), handle.vault_id()))
            listed_key = std::move(*opened);
    } else {
        listed_key = parent_key.child(segment);
    }
    bool live = false;
    if (listed_key) {
        auto there = rekey::open_if_exists(api, *listed_key, text);
        if (!there) return std::unexpected(std::move(there.error()));
        live = there->has_value();
    }
    return std::unexpected(error::Error::Invalid{
        "repair_elsewhere",
        text + " was not re-created: " + parent + "'s children record leads it to vault " +
            found->second.to_hex() +
            (live ? ", which the server holds (it was rekeyed elsewhere)" : ", which the server does not hold either") +
            ", while this machine reaches it as vault " + here.to_hex() +
            " (listing the environments refreshes the known tree)"});
}

std::expected<Repair, error::Error> Owner::env_repair(const EnvPath& path) {
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    if (auto blocked = rekey_blocks(path, true); !blocked) return std::unexpected(std::move(blocked.error()));
    auto reached = reach(path);
    if (!reached) {
        // The chain stops where the parent's record no longer lists the path; the repair says so.
        auto api = api_for(path);
        if (!api) return std::unexpected(std::move(api.error()));
        auto above = parent_record(*api, path);
        if (above && *above && (*above)->listed.record.get(path.segments().back()) == nullptr)
            return std::unexpected(not_listed(path));
        return std::unexpected(std::move(reached.error()));
    }
    const client::api::Api& api = reached->api;
    const keys::node::NodeKey& key = reached->key;
    const std::string text = path.to_string();
    if (auto leads = parent_leads_here(api, path, key); !leads) return std::unexpected(std::move(leads.error()));
    const proto::ids::VaultId vault_id = key.owner().vault();
    const std::string id = vault_id.to_hex();
    // The entries are sealed to the vault's owner box key, which the node key gives whether or
    // not the vault exists: a vault made again starts with them listed.
    const proto::ids::Key32 recipient = key.owner().box_pub();
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    const state::ProjectState copy = **project;
    const auto now = static_cast<std::int64_t>(client::now());
    Repair repair;
    std::vector<proto::children::ChildEntry> entries;
    for (const auto& child : copy.children_of(path)) {
        const auto node = copy.tree.find(child.to_string());
        if (node == copy.tree.end()) continue;
        const proto::path::Segment& segment = child.segments().back();
        if (!node->second.sealed) {
            entries.push_back({segment, now, proto::children::ChildMode::derived()});
            continue;
        }
        auto stored = keys_->get(keystore::KeyName::Node{child});
        if (!stored) return std::unexpected(state::to_error(stored.error()));
        if (!*stored) {
            repair.lost.push_back(child);
            continue;
        }
        auto child_key = keys::node::decode_node_key((*stored)->str());
        if (!child_key) return std::unexpected(to_error(OwnerError::KeyDamaged{child.to_string()}));
        auto sealed = keys::bundle::seal_child_key(recipient, vault_id, *child_key);
        if (!sealed)
            return std::unexpected(keys::to_error(sealed.error(), "the sealed key for " + child.to_string()));
        entries.push_back({segment, now, proto::children::ChildMode::sealed(proto::ids::B64(std::move(*sealed)))});
    }
    const auto with_entries = [&](proto::children::ChildrenRecord& list) -> std::expected<void, error::Error> {
        for (const auto& entry : entries) {
            if (list.get(entry.seg) != nullptr) continue;
            if (auto inserted = list.insert(entry); !inserted) return std::unexpected(children_error(inserted.error()));
        }
        return {};
    };

    auto present = rekey::open_if_exists(api, key, text);
    if (!present) return std::unexpected(std::move(present.error()));
    const bool created = !present->has_value();
    if (created) {
        // What this machine pinned of the gone vault would make the one made now look like a
        // rollback, to this run and to one after a cut: it goes, on disk, before the creation.
        state_.pins.erase(id);
        state_.audit.erase(id);
        if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
        proto::children::ChildrenRecord first = proto::children::ChildrenRecord::empty();
        if (auto listed = with_entries(first); !listed) return std::unexpected(std::move(listed.error()));
        if (auto made = vault::Handle::create(api, key, text, first); !made)
            return std::unexpected(std::move(made.error()));
        auto opened = vault::Handle::open_owner(api, key, text);
        if (!opened) return std::unexpected(std::move(opened.error()));
        present->emplace(std::move(*opened));
    }
    vault::Handle* handle = &**present;
    repair.recreated = created;
    if (!created) {
        // The vault stands with another descriptor at the generation pinned here: a repair on
        // another machine made it again. Asked to repair it, the owner takes it as it stands.
        if (auto pinned = state_.pins.find(id); pinned != state_.pins.end()) {
            auto set = handle->set_pins(pinned->second);
            const auto* failure = set ? nullptr : set.error().get_if<error::Error::Integrity>();
            const auto* rollback =
                failure ? failure->failure.get_if<error::IntegrityFailure::GenerationRollback>() : nullptr;
            if (!set && (rollback == nullptr || rollback->known != rollback->got))
                return std::unexpected(std::move(set.error()));
            if (!set) {
                state_.pins.erase(id);
                state_.audit.erase(id);
                repair.repinned = true;
            }
        }
    }
    hold_pinned(*handle);
    if (auto left = finish_retirement(api, path, key); !left) return std::unexpected(std::move(left.error()));
    auto updated = handle->update_children(with_entries);
    if (!updated) return std::unexpected(std::move(updated.error()));
    repair.listed = entries.size();
    state_.touched[id] = static_cast<std::int64_t>(client::now());
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return repair;
}

}  // namespace zv::owner
