// Running a saved rekey plan: the confirmation that saves it, each step saved as it completes,
// and the bookkeeping that ends it.
#include <algorithm>
#include <deque>
#include <map>
#include <utility>

#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "owner/env.hpp"
#include "owner/owner_error.hpp"
#include "owner/rekey.hpp"
#include "proto/time.hpp"

namespace zv::owner {

using proto::path::EnvPath;
using rekey::RekeyOutcome;

namespace {

std::int64_t now_secs() { return static_cast<std::int64_t>(client::now()); }

constexpr int k_retire_attempts = 5;
// How far back the chain of rekeys whose old vaults still stand is followed.
constexpr int k_source_hops = 8;

// This rekey lost the root's old vault: to another rekey's claim on it (what the claim names is
// told), or the vault went before this rekey claimed it.
error::Error claimed_elsewhere(const EnvPath& root, const std::optional<rekey::Claim>& claim) {
    const std::string where = root.to_string();
    if (!claim)
        return error::Error::Invalid{std::string(k_rekeyed_elsewhere),
                                     where + "'s old vault is gone (retired by another machine's rekey, or removed), "
                                             "so this rekey stopped before adopting its own"};
    return error::Error::Invalid{std::string(k_rekeyed_elsewhere),
                                 where + " was rekeyed by another machine meanwhile: " + where +
                                     "'s old vault carries that machine's claim, made " +
                                     proto::time::fmt_time(claim->made_at) + " and naming the new root vault " +
                                     claim->new_root.to_hex() + ", so this rekey stopped before adopting its own"};
}

error::Error rekeyed_elsewhere(const EnvPath& root, const EnvPath& parent) {
    return error::Error::Invalid{std::string(k_rekeyed_elsewhere),
                                 root.to_string() + " was rekeyed by another machine meanwhile: " + parent.to_string() +
                                     "'s children record links that machine's new vault, so this rekey stopped "
                                     "before linking its own"};
}

// Writes into the new root vault the record naming the vault it was copied from, that vault's key
// sealed to the parent: whoever holds the parent finds the old vault from the new one.
std::expected<void, error::Error> mark_from(const vault::Handle& target, const keys::node::NodeKey& new_root,
                                            const keys::node::NodeKey& parent, const keys::node::NodeKey& old_root) {
    const keys::owner::OwnerKeys up = parent.owner();
    auto sealed = keys::bundle::seal_child_key(up.box_pub(), up.vault(), old_root);
    if (!sealed) return std::unexpected(keys::to_error(sealed.error(), "the rekey source's sealed key"));
    const std::string text =
        rekey::write_from(new_root.owner(), rekey::From{old_root.owner().vault(), proto::ids::B64(std::move(*sealed))});
    // Written over whatever stands under the name: only what its owner signs is ever read.
    for (int attempt = 1;; ++attempt) {
        auto current = target.current(k_rekey_from);
        if (!current) return std::unexpected(std::move(current.error()));
        auto put = target.put(k_rekey_from, crypto::as_bytes(std::string_view(text)), *current);
        if (put) return {};
        if (!put.error().is<error::Error::Conflict>() || attempt == k_retire_attempts)
            return std::unexpected(std::move(put.error()));
    }
}

}  // namespace

std::expected<RekeyOutcome, error::Error> rekey::PendingRekey::confirm_kit_stored(
    const std::filesystem::path& kit_file) && {
    // Consumed: both keys wipe themselves when this frame ends.
    PendingRekey self = std::move(*this);
    Owner& owner = *self.owner_;
    for (const auto& [name, key] : {std::pair{keystore::KeyName(keystore::KeyName::RekeyOld{self.path}), &self.old_key_},
                                    std::pair{keystore::KeyName(keystore::KeyName::RekeyNew{self.path}), &self.new_key_}}) {
        const crypto::Secret text = key->to_text();
        if (auto set = owner.keys_->set(name, text.str()); !set)
            return std::unexpected(state::to_error(set.error()));
    }
    state::RekeyPlan plan;
    plan.path = self.path.to_string();
    plan.kit = kit_file;
    plan.nodes = std::move(self.nodes);
    plan.old_ids = std::move(self.old_ids);
    plan.new_ids = std::move(self.new_ids);
    plan.remint = std::move(self.remint);
    if (self.take_over && self.standing) plan.takeover = self.standing->new_root.to_hex();
    owner.events_->progress(
        {client::events::Progress::Rekeying{plan.path, plan.kit.string(), plan.nodes.size(), plan.remint.size()}});
    owner.state_.rekey = plan;
    if (auto saved = owner.save(); !saved) return std::unexpected(std::move(saved.error()));
    return owner.run_rekey(std::move(plan));
}

std::expected<void, error::Error> Owner::advance(state::RekeyPlan& plan, state::RekeyStep step) {
    plan.step = step;
    state_.rekey = plan;
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    events_->progress({client::events::Progress::RekeyAdvanced{plan.path, std::string(state::word(step))}});
    return {};
}

std::expected<rekey::OldKeys, error::Error> Owner::old_keys(const keystore::KeyStore& keys, const client::api::Api& api,
                                                            const EnvPath& root, const state::RekeyPlan& plan) {
    auto root_key = rekey_key(keys, keystore::KeyName::RekeyOld{root});
    if (!root_key) return std::unexpected(std::move(root_key.error()));
    rekey::OldKeys out;
    // A parent's old children record, or none when its old vault is gone; read once per call.
    std::map<std::size_t, std::optional<proto::children::ChildrenRecord>> cache;
    for (std::size_t p = 0; p < plan.nodes.size(); ++p) {
        const std::string& relative = plan.nodes[p];
        auto full = rekey::node_path(root, relative);
        if (!full) return std::unexpected(std::move(full.error()));
        const std::string label = full->to_string();
        std::optional<keys::node::NodeKey> key;
        if (relative.empty()) {
            key = keys::node::NodeKey::from_bytes(root_key->view());
        } else {
            const std::string_view parent_rel = rekey::parent_text(relative);
            std::size_t parent = p;
            for (std::size_t q = 0; q < p; ++q)
                if (plan.nodes[q] == parent_rel) {
                    parent = q;
                    break;
                }
            if (parent == p) return std::unexpected(to_error(OwnerError::PlanDamaged{}));
            if (!out[parent]) {
                out.emplace_back();
                continue;
            }
            const keys::node::NodeKey& parent_key = *out[parent];
            auto cached = cache.find(parent);
            if (cached == cache.end()) {
                auto parent_path = rekey::node_path(root, parent_rel);
                if (!parent_path) return std::unexpected(std::move(parent_path.error()));
                auto handle = rekey::open_if_exists(api, parent_key, parent_path->to_string());
                if (!handle) return std::unexpected(std::move(handle.error()));
                std::optional<proto::children::ChildrenRecord> record;
                if (*handle) {
                    auto children = (*handle)->children();
                    if (!children) return std::unexpected(std::move(children.error()));
                    record = std::move(children->record);
                }
                cached = cache.emplace(parent, std::move(record)).first;
            }
            if (!cached->second) {
                out.emplace_back();
                continue;
            }
            auto segment = rekey::last_segment(relative);
            if (!segment) return std::unexpected(std::move(segment.error()));
            const auto* entry = cached->second->get(*segment);
            if (entry == nullptr)
                return std::unexpected(to_error(OwnerError::OldParentUnlisted{label}));
            if (const proto::ids::B64* sealed = entry->mode.key_ct()) {
                const keys::owner::OwnerKeys owner = parent_key.owner();
                auto opened = keys::bundle::open_child_key(owner.box(), sealed->view(), owner.vault());
                if (!opened) return std::unexpected(keys::to_error(opened.error(), label + "'s sealed key does not open"));
                key = std::move(*opened);
            } else {
                key = parent_key.child(*segment);
            }
        }
        if (key->owner().vault() != plan.old_ids[p])
            return std::unexpected(to_error(OwnerError::ChangedSincePlan{label}));
        out.push_back(std::move(key));
    }
    return out;
}

std::expected<RekeyOutcome, error::Error> Owner::run_rekey(state::RekeyPlan plan) {
    auto parsed = EnvPath::parse(plan.path);
    if (!parsed)
        return std::unexpected(to_error(OwnerError::PlanPath{plan.path, std::move(parsed.error())}));
    const EnvPath root = std::move(*parsed);
    auto api = api_for(root);
    if (!api) return std::unexpected(std::move(api.error()));
    auto new_root = rekey_key(*keys_, keystore::KeyName::RekeyNew{root});
    if (!new_root) return std::unexpected(std::move(new_root.error()));
    const std::size_t count = plan.nodes.size();
    const bool resumed = plan.step == state::RekeyStep::Migrated;
    if (count == 0 || plan.old_ids.size() != count || plan.new_ids.size() != count)
        return std::unexpected(to_error(OwnerError::PlanDamaged{}));
    std::vector<keys::node::NodeKey> new_keys;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < count; ++i) {
        auto key = rekey::derive(*new_root, plan.nodes[i]);
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->owner().vault() != plan.new_ids[i])
            return std::unexpected(to_error(OwnerError::PlanKey{}));
        auto full = rekey::node_path(root, plan.nodes[i]);
        if (!full) return std::unexpected(std::move(full.error()));
        new_keys.push_back(std::move(*key));
        labels.push_back(full->to_string());
    }

    if (plan.step < state::RekeyStep::Created) {
        // Deepest first; a vault an earlier run made answers as existing.
        for (std::size_t i = count; i-- > 0;)
            if (auto made = vault::Handle::create(*api, new_keys[i], labels[i]); !made)
                return std::unexpected(std::move(made.error()));
        if (auto ok = advance(plan, state::RekeyStep::Created); !ok) return std::unexpected(std::move(ok.error()));
    }

    // Another machine that rekeyed the node first deletes the old vaults this run copies from, or
    // links its own copy in the parent before this run can: this run then removes its new vaults.
    const auto parent = root.parent();
    std::optional<EnvPath> held_parent;
    if (auto project = state_.project(root); project && parent && (*project)->held_root_for(*parent))
        held_parent = *parent;
    // Whether the parent links this rekey's own new root: once it does, the rekey has won and
    // only goes forward, whatever stands on the old vault.
    auto own_link_stands = [&]() -> std::expected<bool, error::Error> {
        if (!held_parent) return false;
        auto link = parent_link(*api, root);
        if (!link) return std::unexpected(std::move(link.error()));
        return *link && (*link)->owner().vault() == plan.new_ids.front();
    };
    auto lost = [&](error::Error failure) -> std::unexpected<error::Error> {
        // A vault the parent links is never removed: the rekey stays to be resumed.
        if (auto stands = own_link_stands(); !stands || *stands) return std::unexpected(std::move(failure));
        // Told by what was found: the winner's link in the parent says most.
        std::optional<error::Error> told;
        if (held_parent) {
            auto other = linked_elsewhere(*api, root, plan);
            if (other && *other) {
                told = rekeyed_elsewhere(root, *held_parent);
                // That machine's relink stood; the old vaults it left standing go now.
                auto old_root = rekey_key(*keys_, keystore::KeyName::RekeyOld{root});
                auto link = parent_link(*api, root);
                if (old_root && link && *link) {
                    auto left = retire_left(*api, root, *old_root, **link, plan.remint);
                    if (!left)
                        return std::unexpected(error::Error::context(
                            std::move(left.error()), told->message() + "; retiring the old vaults it left failed"));
                    if (*left > 0)
                        told = error::Error::Invalid{
                            std::string(k_rekeyed_elsewhere),
                            told->message() + "; the " + std::to_string(*left) +
                                " old vault(s) that machine's rekey left standing are retired now"};
                }
            }
        }
        if (!told && failure.code() == k_rekeyed_elsewhere) told = failure;
        if (!told) {
            auto ours = claim_old_root(*api, root, plan, false);
            if (ours && !ours->held) told = claimed_elsewhere(root, ours->other);
        }
        if (!told) return std::unexpected(std::move(failure));
        if (auto dropped = drop_rekey(*api, root, plan, *new_root); !dropped)
            return std::unexpected(error::Error::context(
                std::move(dropped.error()), told->message() + "; removing this machine's new vaults failed"));
        return std::unexpected(std::move(*told));
    };

    if (plan.step < state::RekeyStep::Migrated) {
        auto old = old_keys(*keys_, *api, root, plan);
        if (!old) return lost(std::move(old.error()));
        for (std::size_t i = count; i-- > 0;) {
            if (!(*old)[i])
                return lost(to_error(OwnerError::OldVaultGone{labels[i]}));
            auto source = vault::Handle::open_owner(*api, *(*old)[i], labels[i]);
            if (!source) return lost(std::move(source.error()));
            auto target = vault::Handle::open_owner(*api, new_keys[i], labels[i]);
            if (!target) return std::unexpected(std::move(target.error()));
            if (auto copied = target->copy_from(*source, k_rekey_records); !copied)
                return lost(std::move(copied.error()));
            if (i == 0 && held_parent) {
                auto up = open_chained(*api, *held_parent);
                if (!up) return std::unexpected(std::move(up.error()));
                if (auto marked = mark_from(*target, new_keys[0], up->key, *(*old)[0]); !marked)
                    return std::unexpected(std::move(marked.error()));
            }
            auto children = rekey::direct_children(plan.nodes, i);
            if (!children) return std::unexpected(std::move(children.error()));
            if (children->empty()) continue;
            auto listed = target->update_children(
                [&](proto::children::ChildrenRecord& record) -> std::expected<void, error::Error> {
                    for (const auto& segment : *children) {
                        if (record.get(segment) != nullptr) continue;
                        proto::children::ChildEntry entry;
                        entry.seg = segment;
                        entry.created_at = now_secs();
                        entry.mode = proto::children::ChildMode::derived();
                        if (auto ok = record.insert(std::move(entry)); !ok)
                            return std::unexpected(children_error(ok.error()));
                    }
                    return {};
                });
            if (!listed) return std::unexpected(std::move(listed.error()));
        }
        if (auto ok = advance(plan, state::RekeyStep::Migrated); !ok) return std::unexpected(std::move(ok.error()));
    }

    // A run cut after its relink reached the server finds it standing and goes on to retire.
    if (plan.step == state::RekeyStep::Migrated && resumed) {
        auto stands = own_link_stands();
        if (!stands) return std::unexpected(std::move(stands.error()));
        if (*stands) {
            plan.linked = true;
            if (auto ok = advance(plan, state::RekeyStep::Linked); !ok) return std::unexpected(std::move(ok.error()));
        }
    }

    if (plan.step < state::RekeyStep::Linked) {
        // Exactly one rekey of the node claims its old vault, whether or not a parent is held to
        // link in; a rerun of this one finds its own claim.
        auto claimed = claim_old_root(*api, root, plan, true);
        if (!claimed) return lost(std::move(claimed.error()));
        if (!claimed->held) return lost(claimed_elsewhere(root, claimed->other));
        if (auto linked = link_parent(*api, root, *new_root, plan); !linked) return lost(std::move(linked.error()));
        if (auto ok = advance(plan, state::RekeyStep::Linked); !ok) return std::unexpected(std::move(ok.error()));
    }

    if (plan.step < state::RekeyStep::Retired) {
        auto old = old_keys(*keys_, *api, root, plan);
        if (!old) return std::unexpected(std::move(old.error()));
        // Last to first: a vault goes only after every vault below it.
        for (std::size_t i = count; i-- > 0;) {
            if (!(*old)[i]) continue;
            if (auto retired = retire(*api, root, plan, i, *(*old)[i], new_keys[i], labels[i]); !retired)
                return std::unexpected(std::move(retired.error()));
        }
        if (auto ok = advance(plan, state::RekeyStep::Retired); !ok) return std::unexpected(std::move(ok.error()));
    }

    return finish_rekey(root, plan, *new_root);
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
        // The old vault's tokens are being shut out: what they wrote there is not carried over.
        auto copied = target->copy_from(old_vault, k_rekey_records, vault::Carry::OwnerWrites);
        if (!copied) return std::unexpected(std::move(copied.error()));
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

std::expected<rekey::ClaimRead, error::Error> rekey::read_standing_claim(const vault::Handle& old_vault) {
    auto current = old_vault.current(k_rekey_claim);
    if (!current) return std::unexpected(std::move(current.error()));
    const auto* live = std::get_if<client::api::Pre::Live>(&current->value);
    if (live == nullptr) return ClaimRead{*current, std::nullopt};
    auto owner = old_vault.owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto value = old_vault.get(k_rekey_claim, live->version);
    // A record that does not even check out is no owner's claim either.
    if (!value && value.error().is<error::Error::Integrity>()) return ClaimRead{*current, std::nullopt};
    if (!value) return std::unexpected(std::move(value.error()));
    return ClaimRead{*current, read_claim(owner->get(), value->value.str())};
}

std::expected<std::optional<vault::Handle>, error::Error> Owner::open_old_root(const client::api::Api& api,
                                                                               const EnvPath& root) {
    auto old_key = rekey_key(*keys_, keystore::KeyName::RekeyOld{root});
    if (!old_key) return std::unexpected(std::move(old_key.error()));
    return rekey::open_if_exists(api, *old_key, root.to_string());
}

std::expected<std::string, error::Error> Owner::make_claim(const client::api::Api& api, const EnvPath& root,
                                                         const state::RekeyPlan& plan,
                                                         const keys::owner::OwnerKeys& old_root) {
    rekey::Claim claim{plan.new_ids.front(), now_secs(), std::nullopt};
    auto new_key = rekey_key(*keys_, keystore::KeyName::RekeyNew{root});
    if (!new_key) return std::unexpected(std::move(new_key.error()));
    // Sealed to the parent's owner where the parent is held here, else to the old root's own owner:
    // no token opens either, and an owner who finds the claim can tell whether its rekey lives.
    const auto parent = root.parent();
    auto project = state_.project(root);
    std::optional<keys::owner::OwnerKeys> up;
    if (parent && project && (*project)->held_root_for(*parent)) {
        auto opened = open_chained(api, *parent);
        if (!opened) return std::unexpected(std::move(opened.error()));
        up = opened->key.owner();
    }
    const keys::owner::OwnerKeys& to = up ? *up : old_root;
    auto sealed = keys::bundle::seal_child_key(to.box_pub(), to.vault(), *new_key);
    if (!sealed) return std::unexpected(keys::to_error(sealed.error(), "the claim's sealed key"));
    claim.sealed_key = proto::ids::B64(std::move(*sealed));
    return rekey::write_claim(old_root, claim);
}

std::expected<std::optional<keys::node::NodeKey>, error::Error> Owner::claim_key(const client::api::Api& api,
                                                                               const EnvPath& root,
                                                                               const rekey::Claim& claim,
                                                                               const keys::owner::OwnerKeys& old_root) {
    if (!claim.sealed_key) return std::nullopt;
    const auto opens = [&](const keys::owner::OwnerKeys& owner) -> std::optional<keys::node::NodeKey> {
        auto key = keys::bundle::open_child_key(owner.box(), claim.sealed_key->view(), owner.vault());
        if (!key || key->owner().vault() != claim.new_root) return std::nullopt;
        return std::move(*key);
    };
    const auto parent = root.parent();
    auto project = state_.project(root);
    if (parent && project && (*project)->held_root_for(*parent)) {
        auto opened = open_chained(api, *parent);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (auto key = opens(opened->key.owner())) return key;
    }
    return opens(old_root);
}

std::expected<rekey::ClaimOutcome, error::Error> Owner::claim_old_root(const client::api::Api& api,
                                                                      const EnvPath& root,
                                                                      const state::RekeyPlan& plan, bool write) {
    if (plan.new_ids.empty()) return std::unexpected(to_error(OwnerError::PlanDamaged{}));
    const proto::ids::VaultId& mine = plan.new_ids.front();
    // Before this rekey's claim nothing of it deletes an old vault: one gone went with another's.
    auto opened = open_old_root(api, root);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return rekey::ClaimOutcome{};
    const vault::Handle& old_vault = **opened;
    auto owner = old_vault.owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    std::optional<std::string> ours;
    for (int attempt = 0; attempt < k_retire_attempts; ++attempt) {
        auto read = rekey::read_standing_claim(old_vault);
        if (!read) return std::unexpected(std::move(read.error()));
        std::optional<rekey::Claim> taking;
        if (read->claim) {
            if (read->claim->new_root == mine) return rekey::ClaimOutcome{true, std::nullopt};
            // Only the one claim the owner chose to take over is replaced; a newer one wins.
            if (!write || plan.takeover != read->claim->new_root.to_hex()) {
                auto counts = claim_counts(api, root, *read->claim, owner->get());
                if (!counts) return std::unexpected(std::move(counts.error()));
                if (*counts) return rekey::ClaimOutcome{false, read->claim};
            } else {
                taking = read->claim;
            }
        }
        if (!write) return rekey::ClaimOutcome{true, std::nullopt};
        if (!ours) {
            auto made = make_claim(api, root, plan, owner->get());
            if (!made) return std::unexpected(std::move(made.error()));
            ours = std::move(*made);
        }
        // Written only over what was read (no claim, a withdrawn one, one that does not count or
        // the one taken over): of two rekeys exactly one gets it.
        auto put = old_vault.put(k_rekey_claim, crypto::as_bytes(std::string_view(*ours)), read->current);
        if (put) {
            if (taking) {
                auto retired = retire_taken_over(api, root, plan, *taking, owner->get());
                if (!retired) return std::unexpected(std::move(retired.error()));
                taken_over_ = rekey::TakenOver{*taking, *retired};
            }
            return rekey::ClaimOutcome{true, std::nullopt};
        }
        if (!put.error().is<error::Error::Conflict>()) return std::unexpected(std::move(put.error()));
    }
    return std::unexpected(to_error(OwnerError::ClaimRaced{root.to_string()}));
}

std::expected<std::optional<std::size_t>, error::Error> Owner::retire_taken_over(const client::api::Api& api,
                                                                                const EnvPath& root,
                                                                                const state::RekeyPlan& plan,
                                                                                const rekey::Claim& claim,
                                                                                const keys::owner::OwnerKeys& old_root) {
    auto key = claim_key(api, root, claim, old_root);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::nullopt;
    // As a loser removes its own; the subtree is the one this rekey planned.
    auto retired = rekey::delete_planned(api, **key, root, plan.nodes);
    if (!retired) return std::unexpected(std::move(retired.error()));
    return *retired;
}

std::expected<void, error::Error> Owner::release_old_root(const client::api::Api& api, const EnvPath& root,
                                                          const state::RekeyPlan& plan) {
    if (plan.new_ids.empty()) return {};
    auto opened = open_old_root(api, root);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return {};
    // The old vault may go at any request here, retired by the rekey that won: then there is
    // nothing left to withdraw.
    const auto gone = [](const error::Error& e) { return rekey::vault_gone(e); };
    auto claim = rekey::read_standing_claim(**opened);
    if (!claim && gone(claim.error())) return {};
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (!claim->claim || claim->claim->new_root != plan.new_ids.front()) return {};
    const auto version = std::get<client::api::Pre::Live>(claim->current.value).version;
    if (auto withdrawn = (*opened)->delete_secret(k_rekey_claim, version); !withdrawn && !gone(withdrawn.error()))
        return std::unexpected(std::move(withdrawn.error()));
    return {};
}

std::expected<bool, error::Error> Owner::linked_elsewhere(const client::api::Api& api, const EnvPath& root,
                                                          const state::RekeyPlan& plan) {
    const auto parent = root.parent();
    if (!parent || plan.old_ids.empty() || plan.new_ids.empty()) return false;
    auto project = state_.project(root);
    if (!project) return std::unexpected(std::move(project.error()));
    if (!(*project)->held_root_for(*parent)) return false;
    auto opened = open_chained(api, *parent);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const vault::Handle& handle = opened->handle;
    const keys::node::NodeKey& parent_key = opened->key;
    auto children = pinned_children(handle, parent_key);
    if (!children) return std::unexpected(std::move(children.error()));
    auto listed = listed_key(children->record, root.segments().back(), parent_key, root.to_string());
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return false;
    const proto::ids::VaultId id = (*listed)->owner().vault();
    if (id == plan.old_ids.front() || id == plan.new_ids.front()) return false;
    // The parent's list, now pinned here, places the node in the winner's vault: this machine
    // follows it there, as a walk down would on reading the newer list.
    const auto* entry = children->record.get(root.segments().back());
    auto mine = state_.project_mut(root);
    if (!mine) return std::unexpected(std::move(mine.error()));
    (*mine)->tree.insert_or_assign(root.to_string(),
                                      state::TreeNode{id, entry != nullptr && entry->mode.key_ct() != nullptr});
    return true;
}

std::expected<void, error::Error> Owner::link_parent(const client::api::Api& api, const EnvPath& root,
                                                     const keys::node::NodeKey& new_key, state::RekeyPlan& plan) {
    const auto parent = root.parent();
    if (!parent) return {};
    auto project = state_.project(root);
    if (!project) return std::unexpected(std::move(project.error()));
    if (!(*project)->held_root_for(*parent)) {
        events_->warning({client::events::Warning::Detached{root.to_string(), parent->to_string()}});
        return {};
    }
    auto opened = open_chained(api, *parent);
    if (!opened) return std::unexpected(std::move(opened.error()));
    vault::Handle& handle = opened->handle;
    const keys::node::NodeKey& parent_key = opened->key;
    hold_pinned(handle);
    const auto& segment = root.segments().back();
    const keys::owner::OwnerKeys owner = parent_key.owner();
    auto sealed = keys::bundle::seal_child_key(owner.box_pub(), owner.vault(), new_key);
    if (!sealed) return std::unexpected(keys::to_error(sealed.error(), "the sealed key for " + segment.text()));
    const proto::ids::B64 key_ct(std::move(*sealed));
    // The entry is replaced only while it still leads to the vault this rekey copied from (or
    // already to its own): the write is conditional on the version read, so of two machines
    // rekeying the node at once exactly one links its copy.
    bool elsewhere = false;
    auto linked = handle.update_children([&](proto::children::ChildrenRecord& record) -> std::expected<void, error::Error> {
        auto listed = listed_key(record, segment, parent_key, root.to_string());
        if (!listed) return std::unexpected(std::move(listed.error()));
        if (*listed) {
            const proto::ids::VaultId id = (*listed)->owner().vault();
            if (id == plan.new_ids.front()) return {};
            if (id != plan.old_ids.front()) {
                elsewhere = true;
                return std::unexpected(rekeyed_elsewhere(root, *parent));
            }
            if (auto ok = record.set_mode(segment, proto::children::ChildMode::sealed(key_ct)); !ok)
                return std::unexpected(children_error(ok.error()));
            return {};
        }
        proto::children::ChildEntry entry;
        entry.seg = segment;
        entry.created_at = now_secs();
        entry.mode = proto::children::ChildMode::sealed(key_ct);
        if (auto ok = record.insert(std::move(entry)); !ok) return std::unexpected(children_error(ok.error()));
        return {};
    });
    if (!linked && elsewhere) return linked;
    if (!linked)
        return std::unexpected(error::Error::context(std::move(linked.error()),
                                                     "relinking " + root.to_string() + " in " + parent->to_string() +
                                                         "'s children record; resuming the rekey retries"));
    plan.linked = true;
    // Pinned at the linking version, so that no server leads this machine back to the old vault
    // through an earlier list. The link stands either way; the next read pins it otherwise.
    (void)pinned_children(handle, parent_key);
    return {};
}

std::expected<std::optional<keys::node::NodeKey>, error::Error> Owner::parent_link(const client::api::Api& api,
                                                                                 const EnvPath& root) {
    auto parent = parent_record(api, root);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return std::nullopt;
    return listed_key((*parent)->listed.record, root.segments().back(), (*parent)->key, root.to_string());
}

std::expected<bool, error::Error> Owner::claim_counts(const client::api::Api& api, const EnvPath& root,
                                                      const rekey::Claim& claim,
                                                      const keys::owner::OwnerKeys& old_root) {
    // Its new root vault is what binds a claim to the rekey that made it: a rekey in progress has
    // made it before claiming, an aborted one deleted it after withdrawing the claim. A claim whose
    // key does not open here (an older machine's, or sealed to a parent not held here) counts.
    auto key = claim_key(api, root, claim, old_root);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return true;
    auto there = rekey::open_if_exists(api, **key, root.to_string());
    if (!there) return std::unexpected(std::move(there.error()));
    return there->has_value();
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

std::expected<std::size_t, error::Error> Owner::retire_left(const client::api::Api& api, const EnvPath& root,
                                                           const keys::node::NodeKey& old_key,
                                                           const keys::node::NodeKey& current,
                                                           std::vector<std::string>& remint) {
    if (old_key.owner().vault() == current.owner().vault()) return 0;
    {
        auto opened = rekey::open_if_exists(api, old_key, root.to_string());
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (!*opened) return 0;
        // Only a vault an owner's rekey moved away from: its claim says so, and no token can
        // make one.
        auto claim = rekey::read_standing_claim(**opened);
        if (!claim) return std::unexpected(std::move(claim.error()));
        if (!claim->claim) return 0;
    }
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

std::expected<RekeyOutcome, error::Error> Owner::finish_rekey(const EnvPath& root, const state::RekeyPlan& plan,
                                                              const keys::node::NodeKey& new_key) {
    if (auto stored = store_key(*keys_, root, new_key); !stored) return std::unexpected(std::move(stored.error()));
    auto project = state_.project_mut(root);
    if (!project) return std::unexpected(std::move(project.error()));
    std::vector<std::string>& held = (*project)->held;

    std::vector<std::string> below;
    for (const std::string& entry : held) {
        if (entry == plan.path) continue;
        auto parsed = EnvPath::parse(entry);
        if (parsed && at_or_below(*parsed, root)) below.push_back(entry);
    }
    std::erase_if(held, [&](const std::string& e) { return std::ranges::find(below, e) != below.end(); });
    // A finish cut after config.toml was written finds those entries already gone from the held
    // list; the plan still names every node whose old key may be stored.
    std::vector<std::string> stale = below;
    for (const std::string& relative : plan.nodes) {
        if (relative.empty()) continue;
        auto full = rekey::node_path(root, relative);
        if (!full) return std::unexpected(std::move(full.error()));
        if (std::ranges::find(stale, full->to_string()) == stale.end()) stale.push_back(full->to_string());
    }
    if (std::ranges::find(held, plan.path) == held.end()) held.push_back(plan.path);

    auto& tree = (*project)->tree;
    std::erase_if(tree, [&](const auto& item) {
        auto parsed = EnvPath::parse(item.first);
        return parsed && at_or_below(*parsed, root);
    });
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        auto full = rekey::node_path(root, plan.nodes[i]);
        if (!full) return std::unexpected(std::move(full.error()));
        tree[full->to_string()] = state::TreeNode{plan.new_ids[i], i == 0 && plan.linked};
    }

    for (const auto& id : plan.old_ids) {
        const std::string hex = id.to_hex();
        state_.pins.erase(hex);
        state_.audit.erase(hex);
        state_.touched.erase(hex);
        state_.no_expiry.erase(hex);
    }
    const std::int64_t now = now_secs();
    for (const auto& id : plan.new_ids) state_.touched[id.to_hex()] = now;

    state_.rekey.reset();
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    for (const std::string& entry : stale) {
        auto parsed = EnvPath::parse(entry);
        if (!parsed) continue;
        if (auto removed = keys_->remove(keystore::KeyName::Node{*parsed}); !removed)
            return std::unexpected(state::to_error(removed.error()));
    }
    for (const keystore::KeyName& name : {keystore::KeyName(keystore::KeyName::RekeyOld{root}),
                                       keystore::KeyName(keystore::KeyName::RekeyNew{root})})
        if (auto removed = keys_->remove(name); !removed) return std::unexpected(state::to_error(removed.error()));

    RekeyOutcome outcome{root, plan.nodes.size(),
                         plan.new_ids.empty() ? std::string() : plan.new_ids.front().to_hex(), plan.kit, plan.remint,
                         std::move(taken_over_), left_retired_, std::move(left_behind_)};
    for (const std::string& line : plan.left_behind)
        if (std::ranges::find(outcome.left_behind_lines, line) == outcome.left_behind_lines.end())
            outcome.left_behind_lines.push_back(line);
    taken_over_.reset();
    left_retired_ = 0;
    left_behind_.clear();
    return outcome;
}

std::expected<std::vector<std::string>, error::Error> Owner::tidy_rekey_keys() {
    std::vector<std::string> tidied;
    if (state_.rekey) return tidied;
    for (const auto& [name, project] : state_.projects) {
        std::vector<std::string> candidates = project.held;
        for (const auto& [path, node] : project.tree)
            if (std::ranges::find(candidates, path) == candidates.end()) candidates.push_back(path);
        for (const std::string& text : candidates) {
            auto root = EnvPath::parse(text);
            if (!root) continue;
            bool found = false;
            for (const keystore::KeyName& entry : {keystore::KeyName(keystore::KeyName::RekeyOld{*root}),
                                                keystore::KeyName(keystore::KeyName::RekeyNew{*root})}) {
                auto stored = keys_->get(entry);
                if (!stored) return std::unexpected(state::to_error(stored.error()));
                if (!*stored) continue;
                found = true;
                if (auto removed = keys_->remove(entry); !removed)
                    return std::unexpected(state::to_error(removed.error()));
            }
            if (!found) continue;
            // A finish cut after its save also left the old keys of held nodes below the root.
            for (const auto& [path, node] : project.tree) {
                auto below = EnvPath::parse(path);
                if (!below || *below == *root || !at_or_below(*below, *root)) continue;
                if (std::ranges::find(project.held, path) != project.held.end()) continue;
                if (auto removed = keys_->remove(keystore::KeyName::Node{*below}); !removed)
                    return std::unexpected(state::to_error(removed.error()));
            }
            tidied.push_back(text);
        }
    }
    return tidied;
}

}  // namespace zv::owner
