#pragma once
// The owner engine: the holder of a project's node keys acts through it. It holds the loaded
// local state, the key store, the state store it came from, a connector to servers and a cache of
// clients. It changes the local state only in memory; `save` alone writes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/api.hpp"
#include "client/events.hpp"
#include "error/error.hpp"
#include "keys/node.hpp"
#include "owner/environment.hpp"
#include "owner/kit.hpp"
#include "proto/children.hpp"
#include "proto/path.hpp"
#include "state/state.hpp"
#include "keystore/key_store.hpp"

namespace zv::owner {

// Turns a server URL text into a client for it.
using Connector = std::function<std::expected<client::api::Api, error::Error>(std::string_view server)>;

// A client for the text with the builder's defaults; a text the URL rule refuses is "invalid_server".
[[nodiscard]] std::expected<client::api::Api, error::Error> default_connector(std::string_view server);

// One link of a key chain: a path and the node key for it (which wipes itself).
struct ChainLink {
    proto::path::EnvPath path;
    keys::node::NodeKey key;
};

// From the deepest held key down to a path: root first, the path last.
using KeyChain = std::vector<ChainLink>;

// The last key of a chain; the other links are released.
[[nodiscard]] std::expected<keys::node::NodeKey, error::Error> chain_end(KeyChain chain);

// Whether `path` is `top` or lies below it, segment by segment.
bool at_or_below(const proto::path::EnvPath& path, const proto::path::EnvPath& top);

// Whether the server expires idle vaults: its capabilities say so, or the vault's status names
// an expiry.
bool server_expires(const client::api::Api& api, const vault::Handle& handle);

class Owner;

namespace rekey {
class PendingRekey;
struct RekeyOutcome;
// One optional old node key per plan node, in the plan's order.
using OldKeys = std::vector<std::optional<keys::node::NodeKey>>;
// The claim a rekey writes into its root's old vault before it adopts its own copy. It is signed
// with the old root's owner key, which no token holds: only an owner's rekey makes one that counts.
struct Claim {
    proto::ids::VaultId new_root;
    std::int64_t made_at = 0;
    // The new root key sealed to the parent's owner when the claiming machine held the parent, else
    // to the old root's own owner: an owner who opens it can tell whether the claim's rekey lives,
    // and retire its vaults after taking the claim over.
    std::optional<proto::ids::B64> sealed_key;
};
// What a rekey's new root vault says it was copied from: the old root vault, and its key sealed to
// the parent's owner. Signed with the new root's owner key, which no token holds.
struct From {
    proto::ids::VaultId old_root;
    proto::ids::B64 sealed_key;
};
// What a rekey's claim step found: held for this rekey, or the claim it lost to (none when the
// old vault went before this rekey claimed it).
struct ClaimOutcome {
    bool held = false;
    std::optional<Claim> other;
};
// A claim this rekey took over, and how many of its vaults were retired (none: they could not be
// reached from here and were left).
struct TakenOver {
    Claim claim;
    std::optional<std::size_t> retired;
};
}  // namespace rekey

// A project prepared but not yet created: the recovery kit is ready to be written out.
class PendingInit;

struct ProjectInfo {
    proto::path::EnvPath path;
    std::string server;
    std::string vault_id;  // 32 lowercase hexadecimal characters
};

// A failed confirmation, and whether the root vault exists on the server by then.
struct InitFailure {
    error::Error error;
    // The vault exists, or may: its reply was lost and the server could not be asked again.
    bool vault_created = false;
    bool uncertain = false;
};

// What a kit import found: the kit's path, the known paths at or below it, and those whose
// vaults did not open.
struct Discovery {
    proto::path::EnvPath path;
    std::vector<proto::path::EnvPath> found;
    std::vector<proto::path::EnvPath> unreachable;
};

// What a removal handled: the environments below the path deepest first, then the path; and the
// parent whose children record still lists the path when the parent's key is not at hand here.
struct Removal {
    std::vector<proto::path::EnvPath> removed;
    std::optional<proto::path::EnvPath> listed_by;
};

// What a repair did: whether the vault was re-created, how many children it listed, and the
// re-rooted children whose keys are not held here.
struct Repair {
    bool recreated = false;
    // The vault was made again elsewhere: what this machine pinned of the earlier one is dropped.
    bool repinned = false;
    std::size_t listed = 0;
    std::vector<proto::path::EnvPath> lost;
};

// A children record as read and checked against this machine's pin: `ids` gives each child
// segment's vault id; `newer` says the list is past the pinned version, so a change is news.
struct PinnedChildren {
    proto::children::ChildrenRecord record;
    client::api::Pre pre;
    std::map<std::string, proto::ids::VaultId> ids;
    bool newer = false;
    // No list of this vault was pinned here before: this one is the first sight.
    bool first = false;
};

// What an abandoned rekey leaves to the caller: its root, and the kit file to delete.
struct AbortedRekey {
    proto::path::EnvPath root;
    std::filesystem::path kit;
    // The tokens the rekey revoked before it was aborted, one remint line each: they stay dead.
    std::vector<std::string> revoked;
    // What held its root here is gone from the server (rekeyed or removed by another machine): the
    // plan was dropped, and this machine follows through that machine's newer kit.
    bool stranded = false;
};

// The node key a children record gives the child at the segment: derived from the parent's key, or
// sealed to the parent's owner; none when the record does not list it.
[[nodiscard]] std::expected<std::optional<keys::node::NodeKey>, error::Error> listed_key(
    const proto::children::ChildrenRecord& record, const proto::path::Segment& segment,
    const keys::node::NodeKey& parent_key, std::string_view child_label);

// A rekey that another machine's rekey of the same node beat to the parent's children record.
inline constexpr std::string_view k_rekeyed_elsewhere = "rekeyed_elsewhere";
// The record in a rekey root's old vault naming the new root vault of the one rekey that may
// retire it. Reserved, so no user writes or lists it; it goes with the old vault.
inline constexpr std::string_view k_rekey_claim = "zv:rekey-claim";
// The record in a rekey's new root vault naming the vault it was copied from, with that vault's
// key sealed to the parent: a rekey whose relink stood can be finished from the new vault alone.
inline constexpr std::string_view k_rekey_from = "zv:rekey-from";
// What a rekey writes of its own and never copies from one vault into the next.
inline constexpr std::string_view k_rekey_records = "zv:rekey-";

// Edit distance in Unicode scalar values (insertion, deletion, substitution cost 1 each).
std::size_t levenshtein(std::string_view a, std::string_view b);

class Owner {
public:
    [[nodiscard]] static std::expected<Owner, error::Error> open(std::shared_ptr<const keystore::KeyStore> keys,
                                                   std::shared_ptr<state::StateStore> store);

    Owner(Owner&&) noexcept = default;
    Owner& operator=(Owner&&) noexcept = default;

    [[nodiscard]] std::expected<void, error::Error> save();
    // Saves, then takes the local state as the files now hold it, with what other processes saved
    // meanwhile (a rekey begun in another terminal, for one): for an engine that outlives one
    // command.
    [[nodiscard]] std::expected<void, error::Error> reload();

    Owner with_connector(Connector connector) &&;
    Owner with_events(client::events::SharedEvents events) &&;

    // Keeps an opened owner vault's pins in the local state (not saved).
    void remember(const token::Vault& vault);
    // Verifies the vault's audit log from the head recorded for it and records the new head (not
    // saved); the only way callers change the recorded heads.
    [[nodiscard]] std::expected<vault::audit::AuditReport, error::Error> verify_audit(const token::Vault& vault,
                                                                                    std::uint64_t context);

    // Known paths.
    [[nodiscard]] std::expected<void, error::Error> require_known(const proto::path::EnvPath& path) const;

    // Opens the environment as its owner, keeping the vaults above it alive (not saved).
    [[nodiscard]] std::expected<env::Environment, error::Error> environment(const proto::path::EnvPath& path);

    // Project creation: nothing is sent or stored until the kit is confirmed stored.
    [[nodiscard]] std::expected<PendingInit, error::Error> begin_init(std::string_view name, std::string_view server);

    // Kits.
    [[nodiscard]] std::expected<kit::Kit, error::Error> export_kit(const proto::path::EnvPath& path);
    [[nodiscard]] std::expected<Discovery, error::Error> import(const kit::Kit& kit);

    // The environment tree.
    [[nodiscard]] std::expected<void, error::Error> env_add(const proto::path::EnvPath& path);
    // Deletes the environment's vault (with `recursive`, every vault below it first) and forgets it.
    [[nodiscard]] std::expected<Removal, error::Error> env_remove(const proto::path::EnvPath& path, bool recursive);
    // Re-creates an expired vault at its id and lists its known children again.
    [[nodiscard]] std::expected<Repair, error::Error> env_repair(const proto::path::EnvPath& path);
    // Rebuilds the known subtree below the path from the server. Nothing is saved.
    [[nodiscard]] std::expected<void, error::Error> refresh(const proto::path::EnvPath& path);

    // Rekey: moving a subtree to a fresh root key, resumably (owner/rekey.hpp).
    [[nodiscard]] std::expected<rekey::PendingRekey, error::Error> begin_rekey(const proto::path::EnvPath& path);
    // Refuses a change at or below the root of a recorded rekey; with `subtree`, the change reaches
    // everything below the path, so a rekey below it blocks it too.
    [[nodiscard]] std::expected<void, error::Error> rekey_blocks(const proto::path::EnvPath& path, bool subtree) const;
    [[nodiscard]] std::expected<rekey::RekeyOutcome, error::Error> rekey_resume(const std::optional<proto::path::EnvPath>& path);
    [[nodiscard]] std::expected<AbortedRekey, error::Error> rekey_abort(const std::optional<proto::path::EnvPath>& path);
    // Drops a recorded rekey whose parent, or the root above it, is gone from the server; returns
    // whether it did.
    [[nodiscard]] std::expected<bool, error::Error> drop_stranded_rekey();
    // With no rekey recorded: removes the rekey keys a cut finish or a failed start left behind
    // (and the old node keys a cut finish left below its root); returns the roots they were for.
    [[nodiscard]] std::expected<std::vector<std::string>, error::Error> tidy_rekey_keys();

    const state::LocalState& state() const noexcept { return state_; }

private:
    Owner(state::LocalState state, std::shared_ptr<const keystore::KeyStore> keys,
          std::shared_ptr<state::StateStore> store)
        : state_(std::move(state)), keys_(std::move(keys)), store_(std::move(store)) {}

    const keystore::KeyStore& keys() const noexcept { return *keys_; }
    const client::events::SharedEvents& events() const noexcept { return events_; }

    // The client for the exact server text, cached per text.
    [[nodiscard]] std::expected<client::api::Api, error::Error> api(std::string_view server);
    // The client for the server of the path's project.
    [[nodiscard]] std::expected<client::api::Api, error::Error> api_for(const proto::path::EnvPath& path);

    // The node key stored for exactly this path.
    [[nodiscard]] static std::expected<keys::node::NodeKey, error::Error> held_key(const keystore::KeyStore& keys,
                                                                     const proto::path::EnvPath& path);
    [[nodiscard]] static std::expected<void, error::Error> store_key(const keystore::KeyStore& keys, const proto::path::EnvPath& path,
                                                       const keys::node::NodeKey& key);

    // The children record of the node whose key and open handle are given, held to the pin this
    // machine keeps for it: no older version, no other child vault ids under the same version.
    // The pin rises with what was read (not saved).
    [[nodiscard]] std::expected<PinnedChildren, error::Error> pinned_children(const vault::Handle& handle,
                                                                const keys::node::NodeKey& key);
    // The same in one request, without opening the vault; none when the server does not know the vault.
    [[nodiscard]] std::expected<std::optional<PinnedChildren>, error::Error> read_children(const client::api::Api& api,
                                                                             const keys::node::NodeKey& key,
                                                                             const std::string& label);
    [[nodiscard]] std::expected<PinnedChildren, error::Error> pin_children(const proto::ids::VaultId& vault,
                                                             const std::string& label,
                                                             proto::children::ChildrenRecord record,
                                                             client::api::Pre pre, const keys::node::NodeKey& key);
    // Holds the handle's children record to the version pinned for its vault, so that a
    // read-modify-write through it never starts from an older list.
    void hold_pinned(const vault::Handle& handle) const;

    std::optional<proto::path::EnvPath> closest_known(const proto::path::EnvPath& path) const;

    // The key chain from the deepest held key down to the path.
    [[nodiscard]] std::expected<KeyChain, error::Error> chain(const client::api::Api& api, const proto::path::EnvPath& path);
    // The chain to a held key's own node: the key itself, or, when its vault is gone while a key
    // above is held too, the key the signed lists above lead to.
    [[nodiscard]] std::expected<KeyChain, error::Error> held_start(const client::api::Api& api,
                                                                   const state::ProjectState& project,
                                                                   const proto::path::EnvPath& root);
    // Extends the chain down to the path, a parent's children record at each step.
    [[nodiscard]] std::expected<KeyChain, error::Error> walk_down(const client::api::Api& api, KeyChain chain,
                                                                  const proto::path::EnvPath& path);
    // The client of the path's project and the node key its chain leads to.
    struct Reached {
        client::api::Api api;
        keys::node::NodeKey key;
    };
    [[nodiscard]] std::expected<Reached, error::Error> reach(const proto::path::EnvPath& path);
    // The owner handle of the vault at the path, opened with the key its chain leads to, and that key.
    struct Chained {
        vault::Handle handle;
        keys::node::NodeKey key;
    };
    [[nodiscard]] std::expected<Chained, error::Error> open_chained(const client::api::Api& api,
                                                                    const proto::path::EnvPath& path);
    // The child's key as the parent's children record gives it.
    [[nodiscard]] std::expected<keys::node::NodeKey, error::Error> listed_step(const client::api::Api& api,
                                                                 const proto::path::EnvPath& parent,
                                                                 const keys::node::NodeKey& parent_key,
                                                                 const proto::path::EnvPath& child);
    // Reopens each vault of the chain not touched within a day; failures become warnings.
    void keep_alive(const client::api::Api& api, const KeyChain& chain);

    // Whether the vault recorded at the path may give way to the one at `id`: it is gone, the
    // parent's record already leads to `id`, or it is an empty stand-in (which is deleted); a
    // project's root still standing only when the rekey that made `id` claimed it.
    [[nodiscard]] std::expected<bool, error::Error> replaceable(const client::api::Api& api, const proto::path::EnvPath& path,
                                                  const proto::ids::VaultId& id);
    // The parent's owner handle, key and children record; none for a project, or when no key at
    // or above the parent is held here.
    struct ParentRecord {
        vault::Handle handle;
        keys::node::NodeKey key;
        PinnedChildren listed;
    };
    [[nodiscard]] std::expected<std::optional<ParentRecord>, error::Error> parent_record(
        const client::api::Api& api, const proto::path::EnvPath& path);
    // Refuses to make a vault at the key's id unless the parent's children record (when a key at
    // or above the parent is held here) leads the path there.
    [[nodiscard]] std::expected<void, error::Error> parent_leads_here(const client::api::Api& api,
                                                        const proto::path::EnvPath& path,
                                                        const keys::node::NodeKey& key);
    // Seals the key into the parent's children record when a key above the parent is held here.
    [[nodiscard]] std::expected<void, error::Error> relink_in_parent(const client::api::Api& api, const proto::path::EnvPath& path,
                                                       const keys::node::NodeKey& key);

    // Discovery: rebuilds the known subtree below the start from the server; returns the paths
    // whose vaults did not open. Nothing is saved.
    [[nodiscard]] std::expected<std::vector<proto::path::EnvPath>, error::Error> discover_from(const client::api::Api& api,
                                                                                 const proto::path::EnvPath& root,
                                                                                 keys::node::NodeKey root_key);
    [[nodiscard]] std::expected<std::vector<proto::path::EnvPath>, error::Error> found_below(const proto::path::EnvPath& path) const;

    // The rekey's steps.
    [[nodiscard]] std::expected<state::RekeyPlan, error::Error> plan_for(const std::optional<proto::path::EnvPath>& path) const;
    [[nodiscard]] std::expected<rekey::RekeyOutcome, error::Error> run_rekey(state::RekeyPlan plan);
    [[nodiscard]] std::expected<void, error::Error> advance(state::RekeyPlan& plan, state::RekeyStep step);
    [[nodiscard]] static std::expected<rekey::OldKeys, error::Error> old_keys(const keystore::KeyStore& keys,
                                                                const client::api::Api& api,
                                                                const proto::path::EnvPath& root,
                                                                const state::RekeyPlan& plan);
    // Revokes every token of the plan's old vaults that still stand, naming each in the plan's
    // remint lines (saved with the next step): no token of a vault being replaced acts again,
    // however the rekey ends.
    [[nodiscard]] std::expected<void, error::Error> revoke_old_tokens(const client::api::Api& api,
                                                                      state::RekeyPlan& plan,
                                                                      const rekey::OldKeys& old,
                                                                      const std::vector<std::string>& labels);
    // Deletes one old vault after copying in what reached it since its migration (true: this call
    // deleted it). Only the owner's writes are copied; the plan's remint lines gain its tokens and
    // its left-behind lines the names its tokens wrote. With `saved`, the plan is the one in the
    // local state and is saved with them.
    [[nodiscard]] std::expected<bool, error::Error> retire(const client::api::Api& api, const proto::path::EnvPath& root,
                                             state::RekeyPlan& plan, std::size_t position,
                                             const keys::node::NodeKey& old_key, const keys::node::NodeKey& new_key,
                                             const std::string& label, bool saved = true);
    // The old vaults of a rekey of `root` whose relink stood, where they still stand: the vault of
    // `old_key` (found through owner-signed records only, and not `current`, the vault the parent
    // links now) and those below it are retired into `current`'s subtree. The remint lines of
    // their tokens are added to `remint`; how many vaults went.
    [[nodiscard]] std::expected<std::size_t, error::Error> retire_left(const client::api::Api& api,
                                                         const proto::path::EnvPath& root,
                                                         const keys::node::NodeKey& old_key,
                                                         const keys::node::NodeKey& current,
                                                         std::vector<std::string>& remint);
    // Finishes the retirement of the old vaults a rekey of `path` left standing, as a rekey of it
    // would: those its parent's key reaches (when held here), retired into `current`'s subtree.
    [[nodiscard]] std::expected<std::size_t, error::Error> finish_retirement(const client::api::Api& api,
                                                               const proto::path::EnvPath& path,
                                                               const keys::node::NodeKey& current);
    // The keys of the vaults earlier rekeys of `root` copied from, that still stand, newest first:
    // each rekey's new vault names its source, sealed to `parent`, the key of the root's parent.
    // Retires every old vault left standing for the node at `node`, whose parent's key is `parent`
    // and whose parent links `current`: the one at the key derived from the parent, and those the
    // chain of source records names. How many vaults went.
    [[nodiscard]] std::expected<std::size_t, error::Error> retire_all_left(const client::api::Api& api,
                                                             const proto::path::EnvPath& node,
                                                             const keys::node::NodeKey& parent,
                                                             const keys::node::NodeKey& current,
                                                             std::vector<std::string>& remint);
    [[nodiscard]] std::expected<std::vector<keys::node::NodeKey>, error::Error> sources_left(
        const client::api::Api& api, const proto::path::EnvPath& root, const keys::node::NodeKey& parent,
        const keys::node::NodeKey& current);
    // The root's key as its parent's children record gives it, when a key held here covers the
    // parent; none otherwise or when the record does not list the root.
    [[nodiscard]] std::expected<std::optional<keys::node::NodeKey>, error::Error> parent_link(
        const client::api::Api& api, const proto::path::EnvPath& root);
    // Whether a claim standing on the root's old vault still belongs to a rekey in progress: false
    // when its new root vault is verifiably gone (withdrawn, or written back after its rekey ended).
    [[nodiscard]] std::expected<bool, error::Error> claim_counts(const client::api::Api& api,
                                                   const proto::path::EnvPath& root, const rekey::Claim& claim,
                                                   const keys::owner::OwnerKeys& old_root);
    // The new root key a claim on the root's old vault seals, opened with the parent held here or
    // with the old root's own owner key; none when neither opens it to the claim's vault.
    [[nodiscard]] std::expected<std::optional<keys::node::NodeKey>, error::Error> claim_key(
        const client::api::Api& api, const proto::path::EnvPath& root, const rekey::Claim& claim,
        const keys::owner::OwnerKeys& old_root);
    // Deletes the plan's new vaults, deepest first, then forgets the plan and its keys.
    [[nodiscard]] std::expected<void, error::Error> drop_rekey(const client::api::Api& api, const proto::path::EnvPath& root,
                                                 const state::RekeyPlan& plan, const keys::node::NodeKey& new_key);
    // Whether the parent held here above the rekey root is gone from the server: another machine
    // rekeyed or removed it, so nothing of the plan can be linked any more.
    [[nodiscard]] std::expected<bool, error::Error> rekey_stranded(const client::api::Api& api,
                                                                   const proto::path::EnvPath& root);
    // The rekey root's old vault, none when it is gone.
    [[nodiscard]] std::expected<std::optional<vault::Handle>, error::Error> open_old_root(
        const client::api::Api& api, const proto::path::EnvPath& root);
    // Claims the root's old vault for this rekey (with `write`), or only looks: not held when
    // another rekey of the node claimed it first, or it is gone before this one claimed it. Only a
    // claim signed by the old root's owner counts; anything else under the name is replaced.
    [[nodiscard]] std::expected<rekey::ClaimOutcome, error::Error> claim_old_root(const client::api::Api& api,
                                                                   const proto::path::EnvPath& root,
                                                                   const state::RekeyPlan& plan, bool write);
    // This rekey's claim: the new root, the time, and the new key sealed to the parent held here,
    // or else to the old root's owner.
    [[nodiscard]] std::expected<std::string, error::Error> make_claim(const client::api::Api& api,
                                                        const proto::path::EnvPath& root,
                                                        const state::RekeyPlan& plan,
                                                        const keys::owner::OwnerKeys& old_root);
    // Deletes the vaults of a claim taken over, when its sealed key opens here.
    [[nodiscard]] std::expected<std::optional<std::size_t>, error::Error> retire_taken_over(
        const client::api::Api& api, const proto::path::EnvPath& root, const state::RekeyPlan& plan,
        const rekey::Claim& claim, const keys::owner::OwnerKeys& old_root);
    // Withdraws this rekey's claim on the root's old vault, where it stands.
    [[nodiscard]] std::expected<void, error::Error> release_old_root(const client::api::Api& api,
                                                       const proto::path::EnvPath& root,
                                                       const state::RekeyPlan& plan);
    // Whether the root's parent, held here, now links a vault that is neither the one the rekey
    // copies from nor its own: another machine rekeyed the node and won.
    [[nodiscard]] std::expected<bool, error::Error> linked_elsewhere(const client::api::Api& api,
                                                       const proto::path::EnvPath& root,
                                                       const state::RekeyPlan& plan);
    [[nodiscard]] std::expected<void, error::Error> link_parent(const client::api::Api& api, const proto::path::EnvPath& root,
                                                  const keys::node::NodeKey& new_key, state::RekeyPlan& plan);
    [[nodiscard]] std::expected<rekey::RekeyOutcome, error::Error> finish_rekey(const proto::path::EnvPath& root,
                                                                  const state::RekeyPlan& plan,
                                                                  const keys::node::NodeKey& new_key);
    [[nodiscard]] static std::expected<keys::node::NodeKey, error::Error> rekey_key(const keystore::KeyStore& keys,
                                                                      const keystore::KeyName& name);

    state::LocalState state_;
    std::shared_ptr<const keystore::KeyStore> keys_;
    std::shared_ptr<state::StateStore> store_;
    Connector connector_ = default_connector;
    client::events::SharedEvents events_ = std::make_shared<client::events::NoEvents>();
    std::unordered_map<std::string, client::api::Api> clients_;
    // Set by the claim step of a run that took another rekey's claim over; its outcome reports it.
    std::optional<rekey::TakenOver> taken_over_;
    // Old vaults an earlier rekey of the node left standing after its relink, retired by this one.
    std::size_t left_retired_ = 0;
    // The left-behind lines of those vaults' retirement, reported with this one's.
    std::vector<std::string> left_behind_;

    friend class PendingInit;
    friend class rekey::PendingRekey;
    // The owner tests reach the steps above through this one friend, which only they define.
    friend struct OwnerSteps;
};

class PendingInit {
public:
    PendingInit(PendingInit&&) noexcept = default;
    PendingInit& operator=(PendingInit&&) noexcept = default;

    proto::path::EnvPath path;
    std::string server;  // normalised
    kit::Kit kit;

    // Creates the root vault, stores the key, records and saves the project.
    [[nodiscard]] std::expected<ProjectInfo, InitFailure> confirm_kit_stored() &&;

private:
    friend class Owner;
    PendingInit(Owner& owner, proto::path::EnvPath path, std::string server, kit::Kit kit, keys::node::NodeKey root)
        : path(std::move(path)), server(std::move(server)), kit(std::move(kit)), root_key(std::move(root)),
          owner_(&owner) {}

    keys::node::NodeKey root_key;
    Owner* owner_;
};

}  // namespace zv::owner
