// Retiring a rekey's old vaults: each is merged into its new vault and deleted only at the
// revision merged from; and the old vaults an earlier rekey left standing, found and retired.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "keys/bundle.hpp"
#include "owner/env.hpp"
#include "owner/owner_error.hpp"
#include "owner/rekey.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

constexpr int k_retire_attempts = 5;
// How far back the chain of rekeys whose old vaults still stand is followed.
constexpr int k_source_hops = 8;

}  // namespace

std::expected<void, error::Error> Owner::revoke_old_tokens(const client::api::Api& api, state::RekeyPlan& plan,
                                                          const rekey::OldKeys& old,
                                                          const std::vector<std::string>& labels) {
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (!old[i]) continue;
        auto opened = rekey::open_if_exists(api, *old[i], labels[i]);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (!*opened) continue;
        const vault::Handle& handle = **opened;
        // Another machine of the owner may mint meanwhile: the list is read again until it is empty.
        for (int attempt = 0;; ++attempt) {
            auto status = handle.refresh_status();
            if (!status && rekey::vault_gone(status.error())) break;
            if (!status) return std::unexpected(std::move(status.error()));
            if (!status->tokens || status->tokens->empty()) break;
            if (attempt == k_retire_attempts) return std::unexpected(to_error(OwnerError::RetireRaced{labels[i]}));
            for (const auto& token : *status->tokens) {
                std::string line = labels[i] + "  " + token.scope.to_string() + "  " + token.token_id.to_hex();
                if (std::ranges::find(plan.remint, line) == plan.remint.end()) plan.remint.push_back(std::move(line));
                // Recorded first, as any revocation is: no machine of the owner seals to it again.
                handle.pin_token(token.token_id, std::nullopt, true);
                if (auto recorded = handle.record_revoked(token.token_id); !recorded)
                    return std::unexpected(std::move(recorded.error()));
                auto revoked = handle.revoke(token.token_id);
                if (!revoked && !revoked.error().is<error::Error::NotFound>())
                    return std::unexpected(std::move(revoked.error()));
            }
        }
    }
    return {};
}

std::expected<bool, error::Error> Owner::retire(const client::api::Api& api, const EnvPath& root,
                                                state::RekeyPlan& plan, std::size_t position,
                                                const keys::node::NodeKey& old_key, const keys::node::NodeKey& new_key,
                                                const std::string& label, bool saved) {
    std::optional<vault::Handle> target;
    // Another machine may have written to the old vault since it was migrated (its revision moves
    // with every record, token and child entry): bring that over and look again before deleting.
    for (int attempt = 0; attempt < k_retire_attempts; ++attempt) {
        auto source = rekey::open_if_exists(api, old_key, label);
        if (!source) return std::unexpected(std::move(source.error()));
        if (!*source) return false;
        const vault::Handle& old_vault = **source;
        const auto seen = old_vault.status();
        if (!seen) return std::unexpected(to_error(OwnerError::NoOldStatus{label}));
        if (!target) {
            auto opened = vault::Handle::open_owner(api, new_key, label);
            if (!opened) return std::unexpected(std::move(opened.error()));
            target = std::move(*opened);
        }
        // Another machine's retirement may delete it at any request: then it is gone, not failed.
        const auto gone_now = [&]() -> std::expected<bool, error::Error> {
            auto again = rekey::open_if_exists(api, old_key, label);
            if (!again) return std::unexpected(std::move(again.error()));
            return !again->has_value();
        };
        // The old vault's tokens are being shut out: what they wrote there is not carried over.
        auto copied = target->copy_from(old_vault, k_rekey_records, vault::Carry::OwnerWrites);
        if (!copied) {
            if (auto gone = gone_now(); gone && *gone) return false;
            return std::unexpected(std::move(copied.error()));
        }
        bool more = false;
        for (const auto& [kind, name] : copied->left_behind) {
            std::string line = label + "  " + std::string(vault::kind_word(kind)) + " " + name;
            if (std::ranges::find(plan.left_behind, line) != plan.left_behind.end()) continue;
            plan.left_behind.push_back(std::move(line));
            more = true;
        }

        // Environments added below it meanwhile keep their vaults and keys: the new vault lists
        // them sealed, so whoever reaches the new vault reaches them.
        auto planned = rekey::direct_children(plan.nodes, position);
        if (!planned) return std::unexpected(std::move(planned.error()));
        auto children = old_vault.children();
        if (!children && rekey::vault_gone(children.error())) return false;
        if (!children) return std::unexpected(std::move(children.error()));
        for (const auto& entry : children->record.children) {
            if (std::ranges::find(*planned, entry.seg) != planned->end()) continue;
            std::optional<keys::node::NodeKey> child_key;
            if (const proto::ids::B64* sealed = entry.mode.key_ct()) {
                const keys::owner::OwnerKeys owner = old_key.owner();
                auto opened = keys::bundle::open_child_key(owner.box(), sealed->view(), owner.vault());
                if (!opened)
                    return std::unexpected(
                        keys::to_error(opened.error(), label + "/" + entry.seg.text() + "'s sealed key does not open"));
                child_key = std::move(*opened);
            } else {
                child_key = old_key.child(entry.seg);
            }
            auto listed = target->children();
            if (!listed) return std::unexpected(std::move(listed.error()));
            if (listed->record.get(entry.seg) != nullptr) continue;
            if (auto sealed = target->seal_child(entry.seg, *child_key); !sealed)
                return std::unexpected(std::move(sealed.error()));
            events_->warning({client::events::Warning::KeptOldKey{label + "/" + entry.seg.text(), root.to_string()}});
        }

        // Tokens minted meanwhile die with the vault too; the report names them.
        if (seen->tokens)
            for (const auto& token : *seen->tokens) {
                std::string line = label + "  " + token.scope.to_string() + "  " + token.token_id.to_hex();
                if (std::ranges::find(plan.remint, line) != plan.remint.end()) continue;
                plan.remint.push_back(std::move(line));
                more = true;
            }
        // A vault another machine's rekey left standing (the one plan not saved here): the tokens
        // that rekey revoked are named by the owner's list of revoked tokens alone, their scope
        // gone with them.
        if (!saved) {
            auto revoked = old_vault.revoked_list();
            if (!revoked && rekey::vault_gone(revoked.error())) return false;
            if (!revoked) return std::unexpected(std::move(revoked.error()));
            for (const auto& id : revoked->revoked) {
                const std::string hex = id.to_hex();
                if (std::ranges::any_of(plan.remint, [&](const std::string& l) { return l.ends_with("  " + hex); }))
                    continue;
                plan.remint.push_back(label + "  revoked  " + hex);
            }
        }
        if (more && saved) {
            state_.rekey = plan;
            if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
        }

        // The server deletes it only while it is still at the revision copied from; a write that
        // landed since refuses the deletion, and is copied on the next pass.
        auto deleted = old_vault.delete_vault(seen->revision);
        if (!deleted && deleted.error().is<error::Error::Conflict>()) continue;
        // Gone meanwhile: another machine retired it first.
        if (!deleted && rekey::vault_gone(deleted.error())) return false;
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return true;
    }
    return std::unexpected(to_error(OwnerError::RetireRaced{label}));
}

std::expected<std::vector<keys::node::NodeKey>, error::Error> Owner::sources_left(const client::api::Api& api,
                                                                               const EnvPath& root,
                                                                               const keys::node::NodeKey& parent,
                                                                               const keys::node::NodeKey& current) {
    std::vector<keys::node::NodeKey> out;
    const keys::owner::OwnerKeys up = parent.owner();
    keys::node::NodeKey at = keys::node::NodeKey::from_bytes(current.view());
    // Each rekey's new vault names the one it came from, back to the first that is gone.
    for (int hop = 0; hop <= k_source_hops; ++hop) {
        auto opened = rekey::open_if_exists(api, at, root.to_string());
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (!*opened) break;
        if (hop > 0) out.push_back(keys::node::NodeKey::from_bytes(at.view()));
        auto from = rekey::read_standing_from(**opened);
        if (!from) return std::unexpected(std::move(from.error()));
        if (!*from) break;
        auto key = keys::bundle::open_child_key(up.box(), (*from)->sealed_key.view(), up.vault());
        if (!key || key->owner().vault() != (*from)->old_root) break;
        at = std::move(*key);
    }
    return out;
}

std::expected<std::size_t, error::Error> Owner::retire_all_left(const client::api::Api& api, const EnvPath& node,
                                                               const keys::node::NodeKey& parent,
                                                               const keys::node::NodeKey& current,
                                                               std::vector<std::string>& remint) {
    auto retired = retire_left(api, node, parent.child(node.segments().back()), current, remint);
    if (!retired) return std::unexpected(std::move(retired.error()));
    // One whose key was sealed, by a rekey before it, is named by the vault copied from it.
    auto sources = sources_left(api, node, parent, current);
    if (!sources) return std::unexpected(std::move(sources.error()));
    for (const auto& source : *sources) {
        auto more = retire_left(api, node, source, current, remint);
        if (!more) return std::unexpected(std::move(more.error()));
        *retired += *more;
    }
    return *retired;
}

std::expected<std::size_t, error::Error> Owner::retire_left(const client::api::Api& api, const EnvPath& root,
                                                           const keys::node::NodeKey& old_key,
                                                           const keys::node::NodeKey& current,
                                                           std::vector<std::string>& remint) {
    // The caller found the old key through what the owner signed (the parent's key or record, a
    // new vault's source record) while the parent links `current`: nothing inside the old vault,
    // which its tokens may have written, has a say.
    if (old_key.owner().vault() == current.owner().vault()) return 0;
    // The old subtree, breadth first, as far as the current one has a vault of its own for each
    // node; a child the current subtree lacks, or reaches in the very same vault, is kept and
    // listed in the current vault by the retirement.
    state::RekeyPlan left;
    left.path = root.to_string();
    std::vector<keys::node::NodeKey> olds;
    std::vector<keys::node::NodeKey> news;
    std::deque<std::size_t> queue;
    left.nodes.emplace_back();
    olds.push_back(keys::node::NodeKey::from_bytes(old_key.view()));
    news.push_back(keys::node::NodeKey::from_bytes(current.view()));
    queue.push_back(0);
    while (!queue.empty()) {
        const std::size_t at = queue.front();
        queue.pop_front();
        auto full = rekey::node_path(root, left.nodes[at]);
        if (!full) return std::unexpected(std::move(full.error()));
        auto old_vault = rekey::open_if_exists(api, olds[at], full->to_string());
        if (!old_vault) return std::unexpected(std::move(old_vault.error()));
        auto new_vault = rekey::open_if_exists(api, news[at], full->to_string());
        if (!new_vault) return std::unexpected(std::move(new_vault.error()));
        if (!*old_vault || !*new_vault) continue;
        auto old_list = (*old_vault)->children();
        if (!old_list && rekey::vault_gone(old_list.error())) continue;
        if (!old_list) return std::unexpected(std::move(old_list.error()));
        auto new_list = (*new_vault)->children();
        if (!new_list) return std::unexpected(std::move(new_list.error()));
        for (const auto& entry : old_list->record.children) {
            const std::string child_label = full->to_string() + "/" + entry.seg.text();
            auto old_child = listed_key(old_list->record, entry.seg, olds[at], child_label);
            if (!old_child) return std::unexpected(std::move(old_child.error()));
            auto new_child = listed_key(new_list->record, entry.seg, news[at], child_label);
            if (!new_child) return std::unexpected(std::move(new_child.error()));
            if (!*old_child || !*new_child || (*old_child)->owner().vault() == (*new_child)->owner().vault())
                continue;
            left.nodes.push_back(left.nodes[at].empty() ? entry.seg.text() : left.nodes[at] + "/" + entry.seg.text());
            olds.push_back(std::move(**old_child));
            news.push_back(std::move(**new_child));
            queue.push_back(left.nodes.size() - 1);
        }
    }
    std::size_t retired = 0;
    for (std::size_t i = left.nodes.size(); i-- > 0;) {
        auto full = rekey::node_path(root, left.nodes[i]);
        if (!full) return std::unexpected(std::move(full.error()));
        auto gone = retire(api, root, left, i, olds[i], news[i], full->to_string(), false);
        if (!gone) return std::unexpected(std::move(gone.error()));
        if (*gone) ++retired;
    }
    for (std::string& line : left.remint)
        if (std::ranges::find(remint, line) == remint.end()) remint.push_back(std::move(line));
    for (std::string& line : left.left_behind)
        if (std::ranges::find(left_behind_, line) == left_behind_.end()) left_behind_.push_back(std::move(line));
    return retired;
}

}  // namespace zv::owner
