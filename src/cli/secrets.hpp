#pragma once
// The commands that act on one vault: where they act (a token's vault, or an environment opened
// by its owner), and the handlers of the secret, run/export and audit/status commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "proto/record.hpp"
#include "util/error_chain.hpp"
#include "client/api.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "owner/environment.hpp"
#include "owner/owner.hpp"
#include "proto/audit.hpp"
#include "proto/path.hpp"
#include "token/token.hpp"
#include "vault/value.hpp"

namespace zv::cli::secrets {

using Result = std::expected<void, util::ErrorChain>;

// An opened vault: a token's, or an environment opened with the owner's keys.
class Opened {
public:
    explicit Opened(token::Vault vault) : value_(std::move(vault)) {}
    explicit Opened(owner::env::Environment env) : value_(std::move(env)) {}

    const token::Vault& vault() const;
    // "the token's vault", or the environment path.
    std::string label() const;
    owner::env::Environment* environment() { return std::get_if<owner::env::Environment>(&value_); }

private:
    friend class Target;
    std::variant<token::Vault, owner::env::Environment> value_;
};

class Target {
public:
    [[nodiscard]] static std::expected<Target, util::ErrorChain> select(const context::Context& ctx, const std::optional<std::string>& env);

    [[nodiscard]] std::expected<Opened, util::ErrorChain> open();
    [[nodiscard]] std::expected<owner::env::Environment, util::ErrorChain> open_owner();
    Result owner_only(const context::Context& ctx, std::string_view action) const;
    // Refuses a change to a vault that a rekey recorded here is moving.
    Result changes(const context::Context& ctx) const;
    // After the vault work succeeded: in owner mode keeps the pins and saves the local state.
    Result done(Opened opened);
    Result done_owner(owner::env::Environment env);

    bool is_owner() const { return std::holds_alternative<OwnerMode>(mode_); }
    // Only in owner mode.
    owner::Owner* owner();

private:
    struct TokenMode {
        std::optional<crypto::Secret> token;  // taken when the vault is opened
        client::api::Api api;
        proto::ids::VaultId vault;
    };
    struct OwnerMode {
        proto::path::EnvPath path;
        owner::Owner owner;
    };
    explicit Target(TokenMode mode) : mode_(std::move(mode)) {}
    explicit Target(OwnerMode mode) : mode_(std::move(mode)) {}
    std::variant<TokenMode, OwnerMode> mode_;
};

// "owner", or "token " and the first 8 hex digits of its id.
std::string actor_text(const proto::audit::Actor& actor);
// Why an optimistic write lost.
std::string conflict_text(std::string_view name, const error::Expected& expected,
                          std::optional<std::uint64_t> current);

// An empty name, or one in the prefix kept for the tool's own records, is refused before anything
// else, so it never reaches a prompt or the vault.
Result check_name(const home::Brand& brand, std::string_view name);

// The lines of ls: names padded to the longest, then version, time written and "(deleted)".
Result out_entries(const context::Context& ctx, const std::vector<vault::Entry>& entries);
// The lines of history: version, time written, writer, then the size or "deleted".
Result out_versions(const context::Context& ctx, const std::vector<proto::api::VersionMeta>& versions);

// A letter or "_", then letters, digits or "_".
bool is_env_name(std::string_view name);
// Whether `run` leaves the name out: it, or the prefix it begins with, is one through which a
// variable steers programs, into running code of its choosing among others (the loader's and the C
// library's, interpreters' and shells' start-up and options, commands others start, PATH).
bool runs_code(std::string_view name);
// Every readable live secret, or exactly the names given.
[[nodiscard]] std::expected<vault::SecretSet, error::Error> readable(const Opened& opened, const std::vector<std::string>& only);

// The export text of a secret set, complete or not at all.
[[nodiscard]] std::expected<crypto::Secret, util::ErrorChain> export_text(const vault::SecretSet& set, command_line::Format format,
                                                      std::string_view label);

Result set(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name);
Result get(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name,
           std::optional<std::uint64_t> version);
Result ls(const context::Context& ctx, const std::optional<std::string>& env, bool all);
Result history(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name);
Result rm(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name);
// `rm` of a secret or a config: the name rule, the tombstone written against the live version,
// `done` whatever came of it, then the report.
Result remove_record(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name,
                     proto::record::RecordKind kind);

// Replaces the process on success.
Result run(const context::Context& ctx, const std::optional<std::string>& env,
           const std::vector<command_line::OsString>& command, const std::vector<std::string>& only);
Result export_secrets(const context::Context& ctx, const std::optional<std::string>& env, command_line::Format format,
               const std::optional<std::filesystem::path>& out, bool force, const std::vector<std::string>& only);

Result audit(const context::Context& ctx, const std::optional<std::string>& env);
Result status(const context::Context& ctx, const std::optional<std::string>& env);

}  // namespace zv::cli::secrets
