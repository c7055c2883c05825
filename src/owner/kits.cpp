// Ownership handed over as kits: a delegation kit for any known environment, and adopting a kit
// of either kind after walking what lies below its path.
#include <algorithm>

#include "owner/owner.hpp"
#include "owner/rekey.hpp"

namespace zv::owner {

using proto::path::EnvPath;

std::expected<kit::Kit, error::Error> Owner::export_kit(const EnvPath& path) {
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    auto reached = reach(path);
    if (!reached) return std::unexpected(std::move(reached.error()));
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    kit::Kit out = kit::Kit::make(kit::KitKind::Delegation, path, (*project)->server, reached->key.view());
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return out;
}

std::expected<bool, error::Error> Owner::replaceable(const client::api::Api& api, const EnvPath& path,
                                                     const proto::ids::VaultId& id) {
    auto chained = chain(api, path);
    // Without a key for the vault recorded here nothing shows it is gone.
    if (!chained) return false;
    auto key = chain_end(std::move(*chained));
    if (!key) return false;
    // A relink that went through before a cut: the parent's record already leads to the new vault.
    if (key->owner().vault() == id) return true;
    auto handle = rekey::open_if_exists(api, *key, path.to_string());
    if (!handle) return std::unexpected(std::move(handle.error()));
    if (!*handle) return true;
    const vault::Handle& vault = **handle;
    if (path.depth() == 1) {
        // A project's root still standing: only the claim of the rekey that made `id` lets it go.
        auto read = rekey::read_standing_claim(vault);
        if (!read) return std::unexpected(std::move(read.error()));
        return read->claim && read->claim->new_root == id;
    }
    if (auto status = vault.status(); !status || !status->tokens || !status->tokens->empty()) return false;
    for (const auto kind : {proto::record::RecordKind::Secret, proto::record::RecordKind::Config}) {
        auto items = kind == proto::record::RecordKind::Secret ? vault.list() : vault.list_configs();
        if (!items) return std::unexpected(std::move(items.error()));
        if (!items->empty()) return false;
    }
    // Nor may it lead to a live vault below it, which the relink would cut off.
    auto children = vault.children();
    if (!children) return std::unexpected(std::move(children.error()));
    for (const auto& entry : children->record.children) {
        if (entry.mode.key_ct() != nullptr) return false;
        auto below = rekey::open_if_exists(api, key->child(entry.seg), path.to_string() + "/" + entry.seg.text());
        if (!below) return std::unexpected(std::move(below.error()));
        if (*below) return false;
    }
    // An empty stand-in holds nothing; it goes so that nothing is left at the old id.
    if (auto deleted = vault.delete_vault(); !deleted) return std::unexpected(std::move(deleted.error()));
    return true;
}

std::expected<void, error::Error> Owner::relink_in_parent(const client::api::Api& api, const EnvPath& path,
                                                          const keys::node::NodeKey& key) {
    const auto parent = path.parent();
    if (!parent) return {};
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    if (!(*project)->held_root_for(*parent)) return {};
    auto opened = open_chained(api, *parent);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto sealed = opened->handle.seal_child(path.segments().back(), key); !sealed)
        return std::unexpected(error::Error::context(
            std::move(sealed.error()), "relinking " + path.to_string() + " in " + parent->to_string() + "'s children record"));
    if (auto mut = state_.project_mut(path); mut) {
        if (auto node = (*mut)->tree.find(path.to_string()); node != (*mut)->tree.end()) node->second.sealed = true;
    }
    events_->progress({client::events::Progress::Relinked{path.to_string(), parent->to_string()}});
    return {};
}

std::expected<Discovery, error::Error> Owner::import(const kit::Kit& kit) {
    auto key = kit.key();
    if (!key) return std::unexpected(std::move(key.error()));
    const std::string name = kit.path.segments().front().text();
    const proto::ids::VaultId id = key->owner().vault();
    if (auto blocked = rekey_blocks(kit.path, true); !blocked) {
        // A rekey stranded by another machine's rekey or removal above it gives way to that
        // machine's kit.
        auto dropped = drop_stranded_rekey();
        if (!dropped) return std::unexpected(std::move(dropped.error()));
        if (!*dropped) return std::unexpected(std::move(blocked.error()));
        if (auto still = rekey_blocks(kit.path, true); !still) return std::unexpected(std::move(still.error()));
    }
    auto api = this->api(kit.server);
    if (!api) return std::unexpected(std::move(api.error()));

    bool added = false;
    bool relink = false;
    if (auto it = state_.projects.find(name); it != state_.projects.end()) {
        const state::ProjectState& project = it->second;
        if (project.server != kit.server)
            return std::unexpected(error::Error::Invalid{
                "server_mismatch", "the project " + name + " here is pinned to " + project.server +
                                       ", but the kit is for " + kit.server});
        if (auto node = project.tree.find(kit.path.to_string()); node != project.tree.end() && node->second.vault_id != id) {
            // Someone who held only this environment may have rekeyed it away: its vault here is
            // then gone, or only an empty one re-created by a repair stands at its id. A project's
            // own root is taken over only from the rekey that claimed or retired its vault.
            auto replaced = replaceable(*api, kit.path, id);
            if (!replaced) return std::unexpected(std::move(replaced.error()));
            if (!*replaced)
                return std::unexpected(error::Error::Invalid{
                    "server_mismatch", kit.path.to_string() +
                                           " here is a different vault from the kit's (another project with the "
                                           "same name?)"});
            relink = true;
        }
    } else {
        state::ProjectState project;
        project.server = kit.server;
        state_.projects.emplace(name, std::move(project));
        added = true;
    }

    auto walked = discover_from(*api, kit.path, *key);
    if (!walked) {
        if (added) state_.projects.erase(name);
        return std::unexpected(std::move(walked.error()));
    }
    if (auto stored = store_key(*keys_, kit.path, *key); !stored) return std::unexpected(std::move(stored.error()));
    auto project = state_.project_mut(kit.path);
    if (!project) return std::unexpected(std::move(project.error()));
    auto& held = (*project)->held;
    if (std::find(held.begin(), held.end(), kit.path.to_string()) == held.end()) held.push_back(kit.path.to_string());
    // A held path below the kit's whose key is gone (a lost credential store) would stop every key
    // chain there; the kit's key reaches it instead.
    // So would a held key whose vault is gone while the kit's key reaches another vault there (a
    // node rekeyed with the kit's subtree): every chain would start from the dead key.
    std::vector<std::string> lost;
    std::vector<EnvPath> stale;
    for (const std::string& entry : held) {
        auto parsed = EnvPath::parse(entry);
        if (!parsed || *parsed == kit.path || !at_or_below(*parsed, kit.path)) continue;
        auto stored = keys_->get(keystore::KeyName::Node{*parsed});
        if (!stored) return std::unexpected(state::to_error(stored.error()));
        if (!*stored) {
            lost.push_back(entry);
            continue;
        }
        const auto node = (*project)->tree.find(entry);
        if (node == (*project)->tree.end() || std::ranges::find(*walked, *parsed) != walked->end()) continue;
        auto old_key = keys::node::decode_node_key((*stored)->str());
        if (!old_key || old_key->owner().vault() == node->second.vault_id) continue;
        auto there = rekey::open_if_exists(*api, *old_key, entry);
        if (!there) return std::unexpected(std::move(there.error()));
        if (!there->has_value()) {
            lost.push_back(entry);
            stale.push_back(std::move(*parsed));
        }
    }
    std::erase_if(held, [&](const std::string& e) { return std::ranges::find(lost, e) != lost.end(); });
    for (const auto& dead : stale) {
        if (auto dropped = keys_->remove(keystore::KeyName::Node{dead}); !dropped)
            return std::unexpected(state::to_error(dropped.error()));
    }
    if (relink) {
        if (auto linked = relink_in_parent(*api, kit.path, *key); !linked) return std::unexpected(std::move(linked.error()));
    }
    auto found = found_below(kit.path);
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return Discovery{kit.path, std::move(*found), std::move(*walked)};
}

}  // namespace zv::owner
