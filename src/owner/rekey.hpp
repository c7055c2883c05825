#pragma once
// Moving an environment and everything beneath it to a fresh random node key. The work is a
// saved plan run step by step, so an interrupted rekey is finished or undone in a later run.
#include <cstddef>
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

// An owner handle on the key's vault, or none when the server does not have it.
[[nodiscard]] std::expected<std::optional<vault::Handle>, error::Error> open_if_exists(const client::api::Api& api,
                                                                         const keys::node::NodeKey& key,
                                                                         std::string label);

// A planned rekey awaiting its kit. Nothing is stored or sent until `confirm_kit_stored`.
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
