#pragma once
// Moving an environment and everything beneath it to a fresh random node key. The work is a
// saved plan run step by step, so an interrupted rekey is finished or undone in a later run.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api.hpp"
#include "error/error.hpp"
#include "keys/node.hpp"
#include "owner/kit.hpp"
#include "owner/owner.hpp"
#include "proto/ids.hpp"
#include "proto/path.hpp"
#include "vault/handle.hpp"

namespace zv::owner::rekey {

// What a finished rekey did; the remint lines name the tokens that died with the old vaults.
struct RekeyOutcome {
    proto::path::EnvPath root;
    std::size_t moved = 0;
    std::string new_vault_id;
    std::filesystem::path kit_file;
    std::vector<std::string> remint_lines;
    // Another rekey's claim this one took over.
    std::optional<TakenOver> taken_over;
    // Old vaults an earlier rekey of the node left standing after its relink; this one retired them.
    std::size_t left_retired = 0;
    // One "{path}  {kind} {name}" line per name whose writes by the old vaults' tokens, made after
    // the copy, were not carried over.
    std::vector<std::string> left_behind_lines;
};

// Nodes are named relative to the rekey root: "" for the root, "eu", "eu/x" below it.
[[nodiscard]] std::expected<keys::node::NodeKey, error::Error> derive(const keys::node::NodeKey& root, std::string_view relative);
[[nodiscard]] std::expected<proto::path::EnvPath, error::Error> node_path(const proto::path::EnvPath& root, std::string_view relative);
[[nodiscard]] std::expected<proto::path::Segment, error::Error> last_segment(std::string_view relative);
// The parent's relative path: the text before the last "/", or the root.
std::string_view parent_text(std::string_view relative);
// The segments of the nodes whose parent is the node at `position`, in list order.
[[nodiscard]] std::expected<std::vector<proto::path::Segment>, error::Error> direct_children(const std::vector<std::string>& nodes,
                                                                               std::size_t position);

std::string write_claim(const keys::owner::OwnerKeys& old_root, const Claim& claim);
// None unless the text is a claim the owner of this very vault signed.
std::optional<Claim> read_claim(const keys::owner::OwnerKeys& old_root, std::string_view text);
std::string write_from(const keys::owner::OwnerKeys& new_root, const From& from);
// None unless the text is a record of what this very vault was copied from, signed by its owner.
std::optional<From> read_from(const keys::owner::OwnerKeys& new_root, std::string_view text);
// What a rekey's new root vault says it was copied from, when its owner wrote that.
[[nodiscard]] std::expected<std::optional<From>, error::Error> read_standing_from(const vault::Handle& new_root);
// The claim in a rekey root's old vault as read: the precondition that replaces it, and the claim
// when a live one was signed by the vault's owner. Whatever else stands there (a token can write
// any name) counts as no claim.
struct ClaimRead {
    client::api::Pre current;
    std::optional<Claim> claim;
};
[[nodiscard]] std::expected<ClaimRead, error::Error> read_standing_claim(const vault::Handle& old_vault);

// Whether an owner request failed because the server no longer has the vault.
bool vault_gone(const error::Error& failure);

// An owner handle on the key's vault, or none when the server does not have it.
[[nodiscard]] std::expected<std::optional<vault::Handle>, error::Error> open_if_exists(const client::api::Api& api,
                                                                         const keys::node::NodeKey& key,
                                                                         std::string label);

// Deletes the vaults a rekey of `root` made for the planned nodes under `key`, deepest first;
// how many there were (those already gone are passed over).
[[nodiscard]] std::expected<std::size_t, error::Error> delete_planned(const client::api::Api& api,
                                                                    const keys::node::NodeKey& key,
                                                                    const proto::path::EnvPath& root,
                                                                    const std::vector<std::string>& nodes);

// A planned rekey awaiting its kit. Nothing of it is stored or sent until `confirm_kit_stored`;
// planning only finishes what an earlier rekey of the node left after its relink stood.
class PendingRekey {
public:
    PendingRekey(PendingRekey&&) noexcept = default;
    PendingRekey& operator=(PendingRekey&&) noexcept = default;

    proto::path::EnvPath path;
    kit::Kit kit;
    std::vector<std::string> nodes;
    std::vector<proto::ids::VaultId> old_ids;
    std::vector<proto::ids::VaultId> new_ids;
    std::vector<std::string> remint;
    // Another rekey's claim standing on the root's old vault when this one was planned.
    std::optional<Claim> standing;
    // Set by the caller to take the standing claim over: its machine is gone.
    bool take_over = false;

    // Stores both root keys, saves the plan and runs it to the end.
    [[nodiscard]] std::expected<RekeyOutcome, error::Error> confirm_kit_stored(const std::filesystem::path& kit_file) &&;

private:
    friend class zv::owner::Owner;
    PendingRekey(Owner& owner, proto::path::EnvPath path, kit::Kit kit, keys::node::NodeKey old_key,
                 keys::node::NodeKey new_key)
        : path(std::move(path)), kit(std::move(kit)), old_key_(std::move(old_key)), new_key_(std::move(new_key)),
          owner_(&owner) {}

    keys::node::NodeKey old_key_;
    keys::node::NodeKey new_key_;
    Owner* owner_;
};

}  // namespace zv::owner::rekey
