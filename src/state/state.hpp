#pragma once
// The owner's local state: which projects exist and where, which environments are known under
// which vaults, which node keys are held here, and what the system must remember between runs.
// It lives in two files of the home directory, config.toml and state.toml.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "proto/audit_chain.hpp"
#include "proto/ids.hpp"
#include "proto/path.hpp"
#include "state/store_error.hpp"
#include "vault/pins.hpp"

namespace zv::state {

// Every map and set here is ordered by the bytes of its key text.

struct TreeNode {
    proto::ids::VaultId vault_id{};
    // The node's key is a random key sealed in the parent's children record, not derived.
    bool sealed = false;
    friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

struct ProjectState {
    // The base URL of the server that holds every vault of the project.
    std::string server;
    // Paths whose node keys the key store holds, in the order they were added.
    std::vector<std::string> held;
    // Every known environment, by its full path text.
    std::map<std::string, TreeNode> tree;

    // Whether the path's text is a key of the tree.
    bool knows(const proto::path::EnvPath& path) const;
    // The deepest held path at or above `path`.
    std::optional<proto::path::EnvPath> held_root_for(const proto::path::EnvPath& path) const;
    // The known paths strictly below `path`, deepest first; equal depths keep the tree's order.
    std::vector<proto::path::EnvPath> descendants(const proto::path::EnvPath& path) const;
    // The known paths exactly one segment below `path`, in the tree's order.
    std::vector<proto::path::EnvPath> children_of(const proto::path::EnvPath& path) const;

    friend bool operator==(const ProjectState&, const ProjectState&) = default;
};

// How far an unfinished rekey got; later steps compare greater.
enum class RekeyStep : std::uint8_t { Planned = 0, Created = 1, Migrated = 2, Linked = 3, Retired = 4 };
// "planned", "created", "migrated", "linked", "retired".
std::string_view word(RekeyStep step);

// The record that makes a rekey resumable.
struct RekeyPlan {
    // The rekeyed node's path text.
    std::string path;
    // Where the kit of the new key was written.
    std::filesystem::path kit;
    // Every node of the moved subtree relative to `path`, breadth first, "" for the node itself.
    std::vector<std::string> nodes;
    // Vault ids before and after, index-aligned with `nodes`.
    std::vector<proto::ids::VaultId> old_ids;
    std::vector<proto::ids::VaultId> new_ids;
    // One "{path}  {scope}  {token id}" line per token that dies with the old vaults.
    std::vector<std::string> remint;
    RekeyStep step = RekeyStep::Planned;
    // Set once the parent's children record points at the new key.
    bool linked = false;
    // The new root vault id (hex) of another rekey's claim this one was told to take over.
    std::optional<std::string> takeover;
    // One "{path}  {kind} {name}" line per name whose writes by the old vaults' tokens, made
    // after the copy, were left behind.
    std::vector<std::string> left_behind;
    friend bool operator==(const RekeyPlan&, const RekeyPlan&) = default;
};

struct LocalState {
    // config.toml
    std::map<std::string, ProjectState> projects;
    // state.toml, each keyed by the vault id's 32 lowercase hexadecimal characters.
    std::map<std::string, std::int64_t> touched;
    std::map<std::string, proto::audit::ChainHead> audit;
    std::set<std::string> no_expiry;
    std::map<std::string, vault::Pins> pins;
    std::optional<RekeyPlan> rekey;

    // The project named by the path's first segment, or Invalid "unknown_project".
    [[nodiscard]] std::expected<const ProjectState*, error::Error> project(const proto::path::EnvPath& path) const;
    [[nodiscard]] std::expected<ProjectState*, error::Error> project_mut(const proto::path::EnvPath& path);
    // The server of the first project, in name order, whose tree holds the vault.
    std::optional<std::string> server_for_vault(const proto::ids::VaultId& vault) const;
    // Every tree key of every project, projects in name order.
    std::vector<std::string> known_paths() const;

    friend bool operator==(const LocalState&, const LocalState&) = default;
};

// ---------------------------------------------------------------------------------------------
// The two files' records and their TOML forms. A reader's fault is shown with render_fault and
// the file's text; a writer's error is a message.

// In state/toml.hpp, which readers of these results include.
struct Fault;
struct WriteError;

struct ConfigFile {
    std::optional<std::uint32_t> version;
    std::map<std::string, ProjectState> projects;
    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

struct StateFile {
    std::map<std::string, std::int64_t> touched;
    std::map<std::string, proto::audit::ChainHead> audit;
    std::set<std::string> no_expiry;
    std::map<std::string, vault::Pins> pins;
    std::optional<RekeyPlan> rekey;
    friend bool operator==(const StateFile&, const StateFile&) = default;
};

[[nodiscard]] std::expected<ConfigFile, Fault> read_config(std::string_view text);
[[nodiscard]] std::expected<std::string, WriteError> write_config(const ConfigFile& config);
[[nodiscard]] std::expected<StateFile, Fault> read_state(std::string_view text);
// Fails only for what TOML cannot hold: integers above 2^63 - 1 and texts that are not UTF-8.
[[nodiscard]] std::expected<std::string, WriteError> write_state(const StateFile& state);

// The only format version of config.toml this build reads.
inline constexpr std::uint32_t k_format_version = 1;

// ---------------------------------------------------------------------------------------------
// Loading and saving

class StateStore {
public:
    virtual ~StateStore() = default;
    [[nodiscard]] virtual std::expected<LocalState, state::StoreError> load() = 0;
    [[nodiscard]] virtual std::expected<void, state::StoreError> save(const LocalState& state) = 0;
};

// The two files in one directory. Loads and saves are serialised across processes by a lock on
// the sibling file "state.lock". A save merges this process's changes since its last load or save
// into whatever another process saved meanwhile, so neither loses the other's entries.
class FileStateStore final : public StateStore {
public:
    explicit FileStateStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path config_path() const { return dir_ / "config.toml"; }
    std::filesystem::path state_path() const { return dir_ / "state.toml"; }
    std::filesystem::path lock_path() const { return dir_ / "state.lock"; }

    [[nodiscard]] std::expected<LocalState, state::StoreError> load() override;
    [[nodiscard]] std::expected<void, state::StoreError> save(const LocalState& state) override;

private:
    [[nodiscard]] std::expected<LocalState, state::StoreError> read_files() const;
    [[nodiscard]] std::expected<void, state::StoreError> write_files(const LocalState& state) const;

    std::filesystem::path dir_;
    std::mutex mutex_;
    // The state this store last loaded or was last handed to save: what the caller changes next.
    std::optional<LocalState> base_;
};

// Replaces a file atomically with one of mode 0600 (parents created, stale ".tmp" sibling removed,
// data and directory synced).
[[nodiscard]] std::expected<void, state::StoreError> write_private(const std::filesystem::path& target, crypto::ByteView bytes);

// Merges the changes from `base` to `ours` into `theirs`: entries this side added, changed or
// removed win; everything else is as `theirs` has it.
LocalState merge(const LocalState& base, const LocalState& ours, const LocalState& theirs);

}  // namespace zv::state
