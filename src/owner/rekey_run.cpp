// Running a saved rekey plan: the confirmation that saves it, each step saved as it completes,
// and the bookkeeping that ends it.
#include <algorithm>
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

// Bounds the writes of the source record in mark_from. Counting starts at 1 there, so a conflict
// on the fifth put is returned to the caller and no sixth put is tried.
constexpr int k_retire_attempts = 5;

// This rekey lost the root's old vault: to another rekey's claim on it (what the claim names is
// told), or the vault went before this rekey claimed it.
error::Error claimed_elsewhere(const EnvPath& root, const std::optional<rekey::Claim>& claim) {
    const std::string where = root.to_string();
    // Both messages carry the code k_rekeyed_elsewhere. run_rekey's `lost` looks for that code to
    // tell a rekey beaten by another one from an ordinary failure, so a new wording here must keep
    // it.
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
    // The key is sealed to the parent's box key and bound to the parent's vault id. sources_left
    // opens it with the same pair, then checks that the opened key leads to the vault id written
    // beside it, so the id and the sealed key must come from the same old root.
    const keys::owner::OwnerKeys up = parent.owner();
    auto sealed = keys::bundle::seal_child_key(up.box_pub(), up.vault(), old_root);
    if (!sealed) return std::unexpected(keys::to_error(sealed.error(), "the rekey source's sealed key"));
    const std::string text =
        rekey::write_from(new_root.owner(), rekey::From{old_root.owner().vault(), proto::ids::B64(std::move(*sealed))});
    // Written over whatever stands under the name: only what its owner signs is ever read.
    for (int attempt = 1;; ++attempt) {
        // The put is made against what was just read, so a write landing between the two comes
        // back as Conflict and the next pass reads again. Other failures are returned at once.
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
    // Both keys are stored before the plan is saved, because run_rekey reads them from the key
    // store and not from this object. A saved plan without them could not be resumed; keys without
    // a plan are leftovers that tidy_rekey_keys can remove.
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
    // The claim to be taken over is named by the new root id it carried when it was seen. Without
    // a standing claim the field stays unset, even when take_over is true.
    if (self.take_over && self.standing) plan.takeover = self.standing->new_root.to_hex();
    owner.events_->progress(
        {client::events::Progress::Rekeying{plan.path, plan.kit.string(), plan.nodes.size(), plan.remint.size()}});
    // The plan is saved before the first vault is made, so a run cut at a later point finds its
    // node list and vault ids again. State gets a copy, and run_rekey works on its own, which
    // reaches state through advance.
    owner.state_.rekey = plan;
    if (auto saved = owner.save(); !saved) return std::unexpected(std::move(saved.error()));
    return owner.run_rekey(std::move(plan));
}

// Called once the work of a step is done, so a run cut before the save repeats that step, and the
// work of a step must bear repeating. Storing the whole plan also keeps what the step added to it,
// such as remint lines and the linked flag. The progress event follows the save and is not sent
// when the save fails.
std::expected<void, error::Error> Owner::advance(state::RekeyPlan& plan, state::RekeyStep step) {
    plan.step = step;
    state_.rekey = plan;
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    events_->progress({client::events::Progress::RekeyAdvanced{plan.path, std::string(state::word(step))}});
    return {};
}

std::expected<rekey::OldKeys, error::Error> Owner::old_keys(const keystore::KeyStore& keys, const client::api::Api& api,
                                                            const EnvPath& root, const state::RekeyPlan& plan) {
    // The result runs parallel to plan.nodes: out[p] is the old key of nodes[p], or empty when the
    // old vault above it is gone. For the nodes "", "a" and "a/b", the root key comes from the key
    // store, the key of "a" through the root's old children record, and that of "a/b" through the
    // record of "a".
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
            // Parents must stand before their children in the plan, so the search covers earlier
            // positions alone. `parent` starts at p as the mark for not found: in a plan of "" and
            // "a/b" without "a", it is still 1 for "a/b" and the plan is refused as damaged.
            for (std::size_t q = 0; q < p; ++q)
                if (plan.nodes[q] == parent_rel) {
                    parent = q;
                    break;
                }
            if (parent == p) return std::unexpected(to_error(OwnerError::PlanDamaged{}));
            // An unknown parent key makes the child's key unknown too, and so on down the branch.
            // The empty slot is still pushed, since callers index the result by the node's
            // position in the plan.
            if (!out[parent]) {
                out.emplace_back();
                continue;
            }
            const keys::node::NodeKey& parent_key = *out[parent];
            auto cached = cache.find(parent);
            // A missing vault is cached as well, as an empty record, so siblings under it do not
            // ask the server again. The root's record is read once even when both "a" and "b" hang
            // from it.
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
            // An entry either carries the child's key sealed to its parent or leaves it to be
            // derived from the parent's key and the segment. A child that was itself rekeyed
            // earlier has a sealed entry, and deriving its key would lead to a different vault.
            if (const proto::ids::B64* sealed = entry->mode.key_ct()) {
                const keys::owner::OwnerKeys owner = parent_key.owner();
                auto opened = keys::bundle::open_child_key(owner.box(), sealed->view(), owner.vault());
                if (!opened) return std::unexpected(keys::to_error(opened.error(), label + "'s sealed key does not open"));
                key = std::move(*opened);
            } else {
                key = parent_key.child(*segment);
            }
        }
        // The key found must lead to the vault the plan was made for. If the node was relinked to
        // another vault since, the run stops here, before tokens are revoked or records copied in
        // a vault nobody confirmed.
        if (key->owner().vault() != plan.old_ids[p])
            return std::unexpected(to_error(OwnerError::ChangedSincePlan{label}));
        out.push_back(std::move(key));
    }
    return out;
}

// Drives the plan through Created, Migrated, Linked and Retired, then finishes it. Each block is
// guarded by the saved step, so a resumed run skips what is done: a plan saved at Created makes no
// vaults again, but revokes old tokens, copies, claims, links and retires. The old vaults are
// deleted only after the link step has gone through.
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
    // Taken before the steps below move plan.step. It separates a plan that arrived at Migrated,
    // whose earlier run may have linked already, from one that reaches Migrated in this call and
    // cannot have linked yet.
    const bool resumed = plan.step == state::RekeyStep::Migrated;
    // Later code indexes the two id lists by node position and calls front() on them, so unequal
    // or empty lists are refused before any vault is touched.
    if (count == 0 || plan.old_ids.size() != count || plan.new_ids.size() != count)
        return std::unexpected(to_error(OwnerError::PlanDamaged{}));
    std::vector<keys::node::NodeKey> new_keys;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < count; ++i) {
        auto key = rekey::derive(*new_root, plan.nodes[i]);
        if (!key) return std::unexpected(std::move(key.error()));
        // The new keys are not in the plan; they are derived again from the stored new root key on
        // each run. A key that does not give the planned id means the key store and the plan do
        // not belong together, and nothing is created from it.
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
    // Stays empty when the node has no parent, or when the project holds no root for that parent.
    // The source record is then not written and no link is looked for, and the claim on the old
    // root alone decides between two machines.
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
    // Sorts a failure into lost to another machine or merely failed. If the own link stands, or
    // cannot be checked, the failure is returned as it is and the plan stays. Otherwise the
    // parent's link, the failure's own code and the claim on the old root are consulted in that
    // order. The new vaults are dropped only when one of them shows another winner, so an ordinary
    // copy failure with no rival leaves them for a later run.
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
                    // The winner's link gives the current key and this machine's stored old root
                    // key gives the old one, which together are what the retirement needs. If it
                    // fails, the return comes before drop_rekey, so the stored keys and the plan
                    // are still there for another run.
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

    // The tokens of the vaults being replaced die before anything is copied from them, so none
    // writes into the copy, spoils the claim or holds the rekey off.
    if (plan.step < state::RekeyStep::Linked) {
        // Guarded by Linked and not by Created, so a run resumed at Migrated revokes again
        // whatever was minted in between. A failure to find the old keys goes to `lost`, as a
        // rival may have deleted or relinked those vaults; a failed revocation is returned
        // plainly. The remint lines gathered here are saved by the next advance.
        auto old = old_keys(*keys_, *api, root, plan);
        if (!old) return lost(std::move(old.error()));
        if (auto revoked = revoke_old_tokens(*api, plan, *old, labels); !revoked)
            return std::unexpected(std::move(revoked.error()));
    }

    if (plan.step < state::RekeyStep::Migrated) {
        auto old = old_keys(*keys_, *api, root, plan);
        if (!old) return lost(std::move(old.error()));
        for (std::size_t i = count; i-- > 0;) {
            // An empty key means the old vault above this one is gone, and with it the way to the
            // data to be copied. During migration that ends the run, whereas the retirement below
            // takes the same sign as work already done.
            if (!(*old)[i])
                return lost(to_error(OwnerError::OldVaultGone{labels[i]}));
            auto source = vault::Handle::open_owner(*api, *(*old)[i], labels[i]);
            // A source that does not open may have been retired by a rival, so that goes to
            // `lost`. The target is this rekey's own vault, and its failure says nothing about
            // another machine.
            if (!source) return lost(std::move(source.error()));
            auto target = vault::Handle::open_owner(*api, new_keys[i], labels[i]);
            if (!target) return std::unexpected(std::move(target.error()));
            if (auto copied = target->copy_from(*source, k_rekey_records); !copied)
                return lost(std::move(copied.error()));
            // Position 0 is the root, reached last in this loop. The source record is written
            // during migration, ahead of the link, so once the parent leads to the new vault
            // another machine can find the old one from it, even if this run never gets to retire
            // it.
            if (i == 0 && held_parent) {
                auto up = open_chained(*api, *held_parent);
                if (!up) return std::unexpected(std::move(up.error()));
                if (auto marked = mark_from(*target, new_keys[0], up->key, *(*old)[0]); !marked)
                    return std::unexpected(std::move(marked.error()));
            }
            auto children = rekey::direct_children(plan.nodes, i);
            if (!children) return std::unexpected(std::move(children.error()));
            if (children->empty()) continue;
            // Lists the planned children in the new vault. Derived mode is enough, because the new
            // keys below the root are themselves derived from the new root key. Segments already
            // present are skipped, so repeating the step adds nothing twice. For "", "a" and
            // "a/b", the root gets "a", "a" gets "b", and "a/b" has no children and was passed
            // over above.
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
            // Set here because link_parent, which sets it otherwise, is skipped on this path.
            // finish_rekey reads the flag to record whether the root's key is sealed in its
            // parent.
            plan.linked = true;
            if (auto ok = advance(plan, state::RekeyStep::Linked); !ok) return std::unexpected(std::move(ok.error()));
        }
    }

    if (plan.step < state::RekeyStep::Linked) {
        // Exactly one rekey of the node claims its old vault, whether or not a parent is held to
        // link in; a rerun of this one finds its own claim.
        auto claimed = claim_old_root(*api, root, plan, true);
        // The claim comes before the link, so a machine that loses it has not touched the parent's
        // record yet.
        if (!claimed) return lost(std::move(claimed.error()));
        if (!claimed->held) return lost(claimed_elsewhere(root, claimed->other));
        // A link may have reached the server although its answer was lost. `lost` looks for the
        // own link first, so in that case the new vaults are kept and the next run finds the link
        // standing.
        if (auto linked = link_parent(*api, root, *new_root, plan); !linked) return lost(std::move(linked.error()));
        if (auto ok = advance(plan, state::RekeyStep::Linked); !ok) return std::unexpected(std::move(ok.error()));
    }

    if (plan.step < state::RekeyStep::Retired) {
        // A child's old key is found through its parent's old record, so deleting a parent first
        // would leave the vaults below it out of reach. After a cut run whose root is already
        // gone, the nodes below come back empty and are skipped. Failures no longer go to `lost`:
        // the link step is over and the rekey only moves forward.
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

// Besides answering, a true result moves this machine's tree entry for the node to the vault found
// in the parent. The change is made in memory, and this function does not save it.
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
    // With old vault A and new vault B, a parent listing A has not been relinked and one listing B
    // carries this rekey's link, so both answer false. Only a third vault C means another machine
    // has won.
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

// Success does not prove that a link was written: without a parent, or with a parent this project
// holds no root for, the function returns early and plan.linked keeps its value. The second case
// also raises a warning, since the parent still leads to the old vault.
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
    // Deriving from the parent key and the segment gives the same key each time, so a replacement
    // key has to travel sealed in the entry. It is sealed once, outside the update, and the update
    // writes that one ciphertext.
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
            // An earlier attempt may have landed without its answer arriving. Finding the own
            // vault already listed counts as success, and the entry is left as it is.
            if (id == plan.new_ids.front()) return {};
            if (id != plan.old_ids.front()) {
                elsewhere = true;
                return std::unexpected(rekeyed_elsewhere(root, *parent));
            }
            if (auto ok = record.set_mode(segment, proto::children::ChildMode::sealed(key_ct)); !ok)
                return std::unexpected(children_error(ok.error()));
            return {};
        }
        // Removed from the parent since the rekey began: the rekey never brings it back.
        return std::unexpected(error::Error::Invalid{
            "rekey_unlisted", root.to_string() + " is no longer listed in " + parent->to_string() +
                                  "'s children record: another machine removed it meanwhile"});
    });
    // This error goes out unwrapped, with its own code and text. The advice added below, that
    // resuming retries the link, would be wrong for a node another machine has already linked.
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
    // Empty stands both for no parent record and for a parent that does not list the node.
    // run_rekey treats the two alike, as no link standing, while a failed read stays an error and
    // is not mistaken for a missing link.
    if (!*parent) return std::nullopt;
    return listed_key((*parent)->listed.record, root.segments().back(), (*parent)->key, root.to_string());
}

// The order matters. The new root key is stored under the node's own name first, then one save
// ends the plan, and key removal comes last. Cut before the save, the plan is still there and the
// finish runs again; cut after it, only stale keys remain, which tidy_rekey_keys can find by the
// rekey keys still stored.
std::expected<RekeyOutcome, error::Error> Owner::finish_rekey(const EnvPath& root, const state::RekeyPlan& plan,
                                                              const keys::node::NodeKey& new_key) {
    if (auto stored = store_key(*keys_, root, new_key); !stored) return std::unexpected(std::move(stored.error()));
    auto project = state_.project_mut(root);
    if (!project) return std::unexpected(std::move(project.error()));
    std::vector<std::string>& held = (*project)->held;

    std::vector<std::string> below;
    // Nodes below the root no longer need a held key of their own, as their new keys derive from
    // the root's. With root p/dev and p/dev, p/dev/a and p/x held, `below` becomes p/dev/a alone.
    // Entries that do not parse are left in place.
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
    // The rekeyed node becomes held even if it was reached through an ancestor before, because its
    // key was stored on its own at the start of this function.
    if (std::ranges::find(held, plan.path) == held.end()) held.push_back(plan.path);

    auto& tree = (*project)->tree;
    // Cached places at or below the root still name old vaults, so they are cleared before the
    // planned nodes are entered with their new ids. Nodes outside the plan simply drop out of the
    // tree.
    std::erase_if(tree, [&](const auto& item) {
        auto parsed = EnvPath::parse(item.first);
        return parsed && at_or_below(*parsed, root);
    });
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        auto full = rekey::node_path(root, plan.nodes[i]);
        if (!full) return std::unexpected(std::move(full.error()));
        // Only the root can be sealed, and only if it was linked into its parent. A planned node
        // such as "a" was listed in its new parent as derived, so its flag is false.
        tree[full->to_string()] = state::TreeNode{plan.new_ids[i], i == 0 && plan.linked};
    }

    // These four tables are keyed by vault id, so what they hold for the replaced vaults would
    // otherwise stay behind under ids the tree no longer uses.
    for (const auto& id : plan.old_ids) {
        const std::string hex = id.to_hex();
        state_.pins.erase(hex);
        state_.audit.erase(hex);
        state_.touched.erase(hex);
        state_.no_expiry.erase(hex);
    }
    const std::int64_t now = now_secs();
    for (const auto& id : plan.new_ids) state_.touched[id.to_hex()] = now;

    // The save below commits the held list, the tree and the end of the plan together. `plan`
    // refers to run_rekey's own copy and not to state_.rekey, so it stays valid after this reset
    // and is still used for the outcome; passing state_.rekey itself here would leave it dangling.
    state_.rekey.reset();
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    for (const std::string& entry : stale) {
        auto parsed = EnvPath::parse(entry);
        if (!parsed) continue;
        if (auto removed = keys_->remove(keystore::KeyName::Node{*parsed}); !removed)
            return std::unexpected(state::to_error(removed.error()));
    }
    // Removed after the node keys above, because tidy_rekey_keys takes a leftover rekey key as the
    // sign that a finish was cut. If these went first, a cut in between would leave stale node
    // keys with nothing pointing to them.
    for (const keystore::KeyName& name : {keystore::KeyName(keystore::KeyName::RekeyOld{root}),
                                       keystore::KeyName(keystore::KeyName::RekeyNew{root})})
        if (auto removed = keys_->remove(name); !removed) return std::unexpected(state::to_error(removed.error()));

    // Left-behind lines come from two places: left_behind_, filled when vaults of an earlier rekey
    // are retired, and plan.left_behind, filled while this rekey's own vaults are. They are merged
    // below without repeating a line.
    RekeyOutcome outcome{root, plan.nodes.size(),
                         plan.new_ids.empty() ? std::string() : plan.new_ids.front().to_hex(), plan.kit, plan.remint,
                         std::move(taken_over_), left_retired_, std::move(left_behind_)};
    for (const std::string& line : plan.left_behind)
        if (std::ranges::find(outcome.left_behind_lines, line) == outcome.left_behind_lines.end())
            outcome.left_behind_lines.push_back(line);
    // A moved-from optional still holds a value, so it is reset explicitly. The three members
    // gather facts for one outcome and must start empty for the next rekey run through this Owner.
    taken_over_.reset();
    left_retired_ = 0;
    left_behind_.clear();
    return outcome;
}

std::expected<std::vector<std::string>, error::Error> Owner::tidy_rekey_keys() {
    std::vector<std::string> tidied;
    // While a plan is saved, its two keys are still needed to resume it, so nothing is tidied
    // until the plan has ended.
    if (state_.rekey) return tidied;
    for (const auto& [name, project] : state_.projects) {
        // Rekey keys are stored by path and are looked up here one path at a time, so the paths
        // have to come from state. Tree paths are added to the held ones without duplicates, which
        // also keeps a root from being reported twice within a project.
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
            // No leftover rekey key means no sign of a cut finish for this path, and the node keys
            // below it are left alone.
            if (!found) continue;
            // A finish cut after its save also left the old keys of held nodes below the root.
            for (const auto& [path, node] : project.tree) {
                auto below = EnvPath::parse(path);
                // The root itself is excluded: finish_rekey stored its new key under the node name
                // before the save, and removing that would lose access through it.
                if (!below || *below == *root || !at_or_below(*below, *root)) continue;
                // A node still in the held list keeps its stored key. The finish took the nodes
                // below the root off that list before saving, so one found there now was not among
                // the stale entries.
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
