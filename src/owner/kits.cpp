// Ownership handed over as kits: a delegation kit for any known environment, and adopting a kit
// of either kind after walking what lies below its path.
#include "owner/owner.hpp"

namespace zv::owner {

using proto::path::EnvPath;

std::expected<kit::Kit, error::Error> Owner::export_kit(const EnvPath& path) {
    if (auto known = require_known(path); !known) return std::unexpected(std::move(known.error()));
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    auto chain = this->chain(*api, path);
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto key = chain_end(std::move(*chain));
    if (!key) return std::unexpected(std::move(key.error()));
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    kit::Kit out = kit::Kit::make(kit::KitKind::Delegation, path, (*project)->server, key->view());
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return out;
}

std::expected<Discovery, error::Error> Owner::import(const kit::Kit& kit) {
    auto key = kit.key();
    if (!key) return std::unexpected(std::move(key.error()));
    const std::string name = kit.path.segments().front().text();
    const proto::ids::VaultId id = key->owner().vault();
    auto api = this->api(kit.server);
    if (!api) return std::unexpected(std::move(api.error()));

    bool added = false;
    if (auto it = state_.projects.find(name); it != state_.projects.end()) {
        const state::ProjectState& project = it->second;
        if (project.server != kit.server)
            return std::unexpected(error::Error::Invalid{
                "server_mismatch", "the project " + name + " here is pinned to " + project.server +
                                       ", but the kit is for " + kit.server});
        if (auto node = project.tree.find(kit.path.to_string()); node != project.tree.end() && node->second.vault_id != id)
            return std::unexpected(error::Error::Invalid{
                "server_mismatch",
                kit.path.to_string() + " here is a different vault from the kit's (another project with the same name?)"});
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
    auto found = found_below(kit.path);
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return Discovery{kit.path, std::move(*found), std::move(*walked)};
}

}  // namespace zv::owner
