/*
 * Answers questions about the local state held in memory, without touching files. A path's first
 * segment picks the project, and the rest of the work happens on that project's held list and
 * tree. Both store paths as text, which is parsed during the search, and entries that do not parse
 * are passed over. The ancestry test at_or_above serves held_root_for and descendants, and
 * children_of filters what descendants returns.
 */
#include "state/state.hpp"

#include <algorithm>

namespace zv::state {

namespace {

using proto::path::EnvPath;

// Whether `ancestor` is `path` or lies above it, segment by segment.
bool at_or_above(const EnvPath& ancestor, const EnvPath& path) {
    const auto& a = ancestor.segments();
    const auto& p = path.segments();
    // The size test must come first, as std::equal would otherwise read past the end of the
    // shorter path. Whole segments are compared, so b is not above bc.
    return a.size() <= p.size() && std::equal(a.begin(), a.end(), p.begin());
}

error::Error unknown_project(const std::string& name) {
    return error::Error::Invalid{"unknown_project", "no project " + proto::path::quote(name) + " is configured here"};
}

}  // namespace

std::string_view word(RekeyStep step) {
    switch (step) {
        case RekeyStep::Planned: return "planned";
        case RekeyStep::Created: return "created";
        case RekeyStep::Migrated: return "migrated";
        case RekeyStep::Linked: return "linked";
        case RekeyStep::Retired: return "retired";
    }
    // Reached only for a value outside the enum, such as one made by a cast.
    return "";
}

bool ProjectState::knows(const EnvPath& path) const { return tree.contains(path.to_string()); }

std::optional<EnvPath> ProjectState::held_root_for(const EnvPath& path) const {
    std::optional<EnvPath> best;
    for (const auto& entry : held) {
        auto parsed = EnvPath::parse(entry);
        // With a and a/b held, a path a/b/c matches both and gets a/b; if nothing matches, the
        // result is empty.
        if (!parsed || !at_or_above(*parsed, path)) continue;
        // A later entry of the same depth (only a repeat) wins the tie.
        if (!best || parsed->depth() >= best->depth()) best = std::move(*parsed);
    }
    return best;
}

std::vector<EnvPath> ProjectState::descendants(const EnvPath& path) const {
    std::vector<EnvPath> below;
    for (const auto& [key, node] : tree) {
        auto parsed = EnvPath::parse(key);
        // The depth test excludes the path itself, which at_or_above would accept.
        if (parsed && parsed->depth() > path.depth() && at_or_above(path, *parsed)) below.push_back(std::move(*parsed));
    }
    std::stable_sort(below.begin(), below.end(),
                     [](const EnvPath& a, const EnvPath& b) { return a.depth() > b.depth(); });
    return below;
}

std::vector<EnvPath> ProjectState::children_of(const EnvPath& path) const {
    std::vector<EnvPath> children;
    for (auto& p : descendants(path))
        if (p.depth() == path.depth() + 1) children.push_back(std::move(p));
    return children;
}

std::expected<const ProjectState*, error::Error> LocalState::project(const EnvPath& path) const {
    // front() needs a path with at least one segment.
    const std::string& name = path.segments().front().text();
    const auto it = projects.find(name);
    if (it == projects.end()) return std::unexpected(unknown_project(name));
    // The pointer refers into the map: adding other projects keeps it valid, erasing this one does
    // not.
    return &it->second;
}

std::expected<ProjectState*, error::Error> LocalState::project_mut(const EnvPath& path) {
    const std::string& name = path.segments().front().text();
    const auto it = projects.find(name);
    if (it == projects.end()) return std::unexpected(unknown_project(name));
    return &it->second;
}

// Scans the trees one by one, as there is no index by vault id, and returns a copy of the server
// text.
std::optional<std::string> LocalState::server_for_vault(const proto::ids::VaultId& vault) const {
    for (const auto& [name, project] : projects)
        for (const auto& [key, node] : project.tree)
            if (node.vault_id == vault) return project.server;
    return std::nullopt;
}

std::vector<std::string> LocalState::known_paths() const {
    std::vector<std::string> paths;
    for (const auto& [name, project] : projects)
        for (const auto& [key, node] : project.tree) paths.push_back(key);
    return paths;
}

}  // namespace zv::state
