// Discovery: the known tree rebuilt from what the server's children records say, relinking a
// node whose parent's entry predates a rekey when the key store holds its working key.
#include <optional>
#include <vector>

#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "owner/owner.hpp"
#include "vault/handle.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

// One node still to visit. The sealed flag records how its key was obtained and ends up in the
// tree; parent_key is empty only for the root, which keeps the root from being relinked.
struct WalkItem {
    EnvPath path;
    keys::node::NodeKey key;
    bool sealed = false;
    std::optional<keys::node::NodeKey> parent_key;
};

// Strictly below: the top node itself does not count.
bool below(const EnvPath& path, const EnvPath& top) { return path.depth() > top.depth() && at_or_below(path, top); }

// The stored key for the path, when there is one that decodes.
std::optional<keys::node::NodeKey> stored_key(const keystore::KeyStore& keys, const EnvPath& path) {
    auto got = keys.get(keystore::KeyName::Node{path});
    // A failed read is treated like a missing entry, because the stored key is only a second try;
    // the caller then reports the error from the first opening.
    if (!got || !*got) return std::nullopt;
    auto key = keys::node::decode_node_key((*got)->str());
    if (!key) return std::nullopt;
    return std::move(*key);
}

}  // namespace

// Walks depth first from the root and collects what it finds apart from the tree, which is
// rewritten only once the whole walk has succeeded. Pins, touched times and relinked entries
// change along the way and stay changed if a later step fails. Returns the nodes whose children
// could not be read.
std::expected<std::vector<EnvPath>, error::Error> Owner::discover_from(const client::api::Api& api,
                                                                       const EnvPath& root,
                                                                       keys::node::NodeKey root_key) {
    auto project = state_.project(root);
    if (!project) return std::unexpected(std::move(project.error()));
    // No parent record is read for the root, so how it was linked is taken from the known tree;
    // otherwise a sealed root would be written back as derived.
    bool root_sealed = false;
    if (auto it = (*project)->tree.find(root.to_string()); it != (*project)->tree.end()) root_sealed = it->second.sealed;

    std::map<std::string, state::TreeNode> found;
    std::vector<EnvPath> unreachable;
    std::vector<WalkItem> stack;
    stack.push_back(WalkItem{root, std::move(root_key), root_sealed, std::nullopt});
    const auto& sink = *events_;

    while (!stack.empty()) {
        WalkItem item = std::move(stack.back());
        stack.pop_back();
        const std::string text = item.path.to_string();
        auto handle = vault::Handle::open_owner(api, item.key, text);
        if (!handle) {
            const auto parent = item.path.parent();
            std::optional<keys::node::NodeKey> stored;
            if (item.parent_key && parent) stored = stored_key(*keys_, item.path);
            // A stored key for the same vault would only fail the same way, so it is tried only
            // when it leads to another one.
            if (stored && stored->owner().vault() != item.key.owner().vault()) {
                // The stored key has to open its vault before the parent's record is touched, so
                // the parent is never pointed at a key that does not work.
                auto relinked = vault::Handle::open_owner(api, *stored, text);
                if (relinked) {
                    const std::string parent_text = parent->to_string();
                    auto parent_handle = vault::Handle::open_owner(api, *item.parent_key, parent_text);
                    // The parent's handle is new, so it is given the pinned version before
                    // seal_child changes the record.
                    if (parent_handle) hold_pinned(*parent_handle);
                    std::expected<void, error::Error> sealed =
                        parent_handle ? parent_handle->seal_child(item.path.segments().back(), *stored)
                                      : std::expected<void, error::Error>(std::unexpected(parent_handle.error()));
                    if (sealed) {
                        sink.progress({client::events::Progress::Relinked{text, parent_text}});
                    } else {
                        // Failing to update the parent does not stop the walk: the node itself is
                        // open, so it is visited with the stored key all the same.
                        sink.warning(
                            {client::events::Warning::RelinkFailed{text, parent_text, sealed.error().message()}});
                    }
                    handle = std::move(relinked);
                    // The key has to change along with the handle, since the children below are
                    // derived from it and it is passed on to them as their parent key.
                    item.key = std::move(*stored);
                    item.sealed = true;
                }
            }
        }
        if (!handle) {
            // A server out of reach says nothing of the vault: the walk ends rather than record it.
            if (item.path == root || handle.error().is<error::Error::Transport>())
                return std::unexpected(std::move(handle.error()));
            // Tells a vault the server does not have from one that failed to open for another
            // reason; the warning carries both this and whether it was deleted.
            const auto* gone = handle.error().get_if<error::Error::VaultNotFound>();
            sink.warning({client::events::Warning::OpenFailed{text, handle.error().message(), gone != nullptr,
                                                              gone != nullptr && gone->deleted}});
            // The node is kept in the tree under the vault its key names, although it did not
            // open. Listing it as unreachable protects what the tree already knew below it.
            found[text] = state::TreeNode{item.key.owner().vault(), item.sealed};
            unreachable.push_back(item.path);
            continue;
        }
        state_.touched[handle->vault_id().to_hex()] = static_cast<std::int64_t>(client::now());
        found[text] = state::TreeNode{handle->vault_id(), item.sealed};
        auto children = pinned_children(*handle, item.key);
        // Unlike a node that does not open, a children record that fails its checks ends the walk,
        // before the tree has been changed.
        if (!children) return std::unexpected(std::move(children.error()));
        // Every finished creation writes a children record: without one, a creation or a repair
        // there was cut short and its children may be missing, which a childless entry would hide.
        if (item.path != root && std::holds_alternative<client::api::Pre::Absent>(children->pre.value)) {
            sink.warning({client::events::Warning::OpenFailed{
                text, text + ": its children record was never written (a creation or repair there was cut short); " +
                          "running that command again, or env repair " + text + ", lists its children"}});
            // The node itself is already in found; this keeps its known descendants from being
            // pruned below. The root is exempt and counts as having no children.
            unreachable.push_back(item.path);
            continue;
        }
        for (const auto& entry : children->record.children) {
            auto child = item.path.child(entry.seg);
            if (!child) {
                // The child's field carries the path rule's message.
                sink.warning({client::events::Warning::ChildTooDeep{text, child.error().message()}});
                continue;
            }
            if (const proto::ids::B64* ct = entry.mode.key_ct()) {
                auto owner = handle->owner();
                if (!owner) return std::unexpected(std::move(owner.error()));
                // The sealed key is opened with this vault's owner keys and this vault's id, the
                // same pair listed_key uses on the way down a chain.
                auto opened = keys::bundle::open_child_key(owner->get().box(), ct->view(), handle->vault_id());
                if (!opened) {
                    sink.warning({client::events::Warning::SealedKeyFails{child->to_string(), opened.error().message()}});
                    continue;
                }
                // The parent's key is copied rather than moved, because the remaining siblings
                // still need it.
                stack.push_back(WalkItem{std::move(*child), std::move(*opened), true, item.key});
            } else {
                stack.push_back(WalkItem{std::move(*child), item.key.child(entry.seg), false, item.key});
            }
        }
    }

    auto target = state_.project_mut(root);
    if (!target) return std::unexpected(std::move(target.error()));
    auto& tree = (*target)->tree;
    // Prunes before adding. Names that do not parse go wherever they are, nodes outside the root
    // stay, and nodes at or below it go unless they lie strictly below an unreachable one. If B
    // under root A did not open, C below B stays, while a child of A that is no longer listed
    // goes.
    for (auto it = tree.begin(); it != tree.end();) {
        auto parsed = EnvPath::parse(it->first);
        bool drop = !parsed;
        if (parsed && at_or_below(*parsed, root)) {
            drop = true;
            for (const auto& gone : unreachable) {
                if (below(*parsed, gone)) drop = false;
            }
        }
        it = drop ? tree.erase(it) : std::next(it);
    }
    // Has to follow the pruning, which also erased the root and the unreachable nodes themselves;
    // their fresh entries come back here.
    for (auto& [text, node] : found) tree.insert_or_assign(text, node);
    return unreachable;
}

// The path only selects the project: every held node in it is walked, not just those at or below
// the path. Nodes that could not be reached are reported as warnings and do not make the refresh
// fail.
std::expected<void, error::Error> Owner::refresh(const EnvPath& path) {
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    std::vector<EnvPath> starts;
    for (const auto& held : (*project)->held) {
        // A held name that does not parse is passed over; if none is left, the result is the same
        // no_key error as when nothing is held.
        if (auto parsed = EnvPath::parse(held)) starts.push_back(std::move(*parsed));
    }
    if (starts.empty())
        return std::unexpected(
            error::Error::Invalid{"no_key", "no key is held for any node of " + path.to_string()});
    auto api = api_for(path);
    if (!api) return std::unexpected(std::move(api.error()));
    // Each walk updates the tree on its own, so when one fails, the results of the earlier ones
    // remain.
    for (const auto& start : starts) {
        auto key = held_key(*keys_, start);
        if (!key) return std::unexpected(std::move(key.error()));
        auto walked = discover_from(*api, start, std::move(*key));
        if (!walked) return std::unexpected(std::move(walked.error()));
    }
    return {};
}

// Answers from the recorded tree without asking the server, so it is as fresh as the last
// discovery. The path itself is included when the tree has it, and no match gives an empty list.
std::expected<std::vector<EnvPath>, error::Error> Owner::found_below(const EnvPath& path) const {
    auto project = state_.project(path);
    if (!project) return std::unexpected(std::move(project.error()));
    std::vector<EnvPath> out;
    for (const auto& [text, node] : (*project)->tree) {
        auto parsed = EnvPath::parse(text);
        if (parsed && at_or_below(*parsed, path)) out.push_back(std::move(*parsed));
    }
    return out;
}

}  // namespace zv::owner
