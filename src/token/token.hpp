#pragma once
// Tokens as users meet them: token texts and token files, leak reports, and the token-scoped
// vault through which the command line, the web UI and the Python binding read and write.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/audit_report.hpp"
#include "client/api.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "keys/token.hpp"
#include "vault/token_info.hpp"
#include "proto/api_scope.hpp"
#include "proto/audit_chain.hpp"
#include "proto/ids.hpp"
#include "vault/value.hpp"
#include "vault/handle.hpp"

namespace zv::token {

// The label of every handle this module opens.
inline constexpr std::string_view k_label = "the token's vault";

// Auth "invalid_token" for anything that is not a token text of this build.
[[nodiscard]] std::expected<keys::token::TokenKeys, error::Error> parse_token(std::string_view text);

// The one word a private (0600 or 0400) token file holds, not yet parsed.
[[nodiscard]] std::expected<crypto::Secret, error::Error> read_token_file(const std::filesystem::path& path);

struct LeakReport {
    std::string token_id;  // 32 lowercase hexadecimal characters
    bool revoked = false;  // the server named the token among those it revoked
};
[[nodiscard]] std::expected<LeakReport, error::Error> report_leaked_token(const client::api::Api& api, std::string_view text);

// Names beginning with this are the system's own records: never written, deleted or listed for users.
inline constexpr std::string_view k_reserved_prefix = "zv:";

// A name a write or a delete accepts: not empty, and not beginning with the reserved prefix.
bool acceptable_name(std::string_view name) noexcept;

// A listing as users see it: reserved names dropped, deleted records only when asked for.
std::vector<vault::Entry> entries(const std::vector<vault::Entry>& items, bool with_deleted);

// What a vault's expiry looks like from a handle: the token's own, and the vault's last announced.
struct Expiry {
    std::optional<std::int64_t> token;
    std::optional<std::int64_t> vault;
    friend bool operator==(const Expiry&, const Expiry&) = default;
};

class Vault {
public:
    // `new` itself is a keyword.
    [[nodiscard]] static std::expected<Vault, error::Error> connect(std::string_view token, std::string_view server);
    [[nodiscard]] static std::expected<Vault, error::Error> with_api(std::string_view token, const client::api::Api& api);
    // A vault over a handle opened elsewhere (the owner's environments).
    static Vault over(vault::Handle handle);
    // The same over a handle its opener keeps: the handle's writes are const, so whoever reaches
    // the handle may write, and a vault hands it to no one.
    static Vault over(std::shared_ptr<vault::Handle> handle);

    Vault(Vault&&) noexcept = default;
    Vault& operator=(Vault&&) noexcept = default;
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;
    ~Vault() = default;

    // An owner handle, which has no scope, acts as admin.
    proto::api::Scope scope() const noexcept { return scope_; }
    const std::string& label() const noexcept { return handle_->label(); }
    const proto::ids::VaultId& vault_id() const noexcept { return handle_->vault_id(); }
    vault::Pins pins() const { return handle_->pins(); }

    [[nodiscard]] std::expected<vault::SecretValue, error::Error> secret(std::string_view name) const;
    [[nodiscard]] std::expected<vault::SecretValue, error::Error> secret_version(std::string_view name, std::uint64_t version) const;
    [[nodiscard]] std::expected<vault::SecretValue, error::Error> read(std::string_view name,
                                                         std::optional<std::uint64_t> version) const;
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> list() const;
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> list_all() const;
    // The signed versions of one name, tombstones included.
    [[nodiscard]] std::expected<std::vector<proto::api::VersionMeta>, error::Error> history(std::string_view name) const;
    // Every readable secret, or those named (an empty list names none).
    [[nodiscard]] std::expected<vault::SecretSet, error::Error> readable(const std::optional<std::vector<std::string>>& names) const;
    // Writes and deletes expect the record as `expect` says; a delete cannot expect no record.
    [[nodiscard]] std::expected<std::uint64_t, error::Error> set_secret(std::string_view name, crypto::ByteView value,
                                                          vault::Expect expect = vault::Expect::any()) const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> delete_secret(std::string_view name,
                                                             vault::Expect expect = vault::Expect::any()) const;

    [[nodiscard]] std::expected<vault::ConfigDocument, error::Error> config(std::string_view name) const;
    [[nodiscard]] std::expected<vault::ConfigDocument, error::Error> config_version(std::string_view name,
                                                                      std::uint64_t version) const;
    [[nodiscard]] std::expected<vault::ConfigDocument, error::Error> read_config(std::string_view name,
                                                                   std::optional<std::uint64_t> version) const;
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> list_configs() const;
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> list_configs_all() const;
    [[nodiscard]] std::expected<std::vector<proto::api::VersionMeta>, error::Error> config_history(
        std::string_view name) const;
    // The body is wiped when this returns, whatever the outcome.
    [[nodiscard]] std::expected<std::uint64_t, error::Error> set_config(std::string_view name, vault::NewConfig config) const;
    [[nodiscard]] std::expected<std::uint64_t, error::Error> delete_config(std::string_view name,
                                                             vault::Expect expect = vault::Expect::any()) const;

    [[nodiscard]] std::expected<std::vector<vault::TokenInfo>, error::Error> tokens() const;
    [[nodiscard]] std::expected<vault::Revocation, error::Error> revoke(const proto::ids::TokenId& token) const;
    // Moves the vault to a new generation (owner only); returns it.
    [[nodiscard]] std::expected<std::uint32_t, error::Error> rotate() const;
    [[nodiscard]] std::expected<proto::api::VaultStatus, error::Error> refresh_status() const;
    // Verifies the rows after `known`, with up to `context` rows before it for display.
    [[nodiscard]] std::expected<vault::audit::AuditReport, error::Error> verify_audit(
        const std::optional<proto::audit::ChainHead>& known, std::uint64_t context = 0) const;
    // The same from the head `heads` keeps for this vault, keeping the new head there on success.
    [[nodiscard]] std::expected<vault::audit::AuditReport, error::Error> verify_recorded(vault::audit::Heads& heads,
                                                                    std::uint64_t context) const;

    Expiry expiry() const;

private:
    using Pre = client::api::Pre;
    // The listing of a kind as users see it.
    [[nodiscard]] std::expected<std::vector<vault::Entry>, error::Error> listed(proto::record::RecordKind kind,
                                                                              bool with_deleted) const;
    [[nodiscard]] std::expected<Pre, error::Error> current(proto::record::RecordKind kind, std::string_view name) const;
    // The state a write goes over, as the expectation says; a version is taken at its word.
    [[nodiscard]] std::expected<Pre, error::Error> write_over(proto::record::RecordKind kind, std::string_view name,
                                                const vault::Expect& expect) const;
    // The live version a delete goes over; none live is "not found".
    [[nodiscard]] std::expected<std::uint64_t, error::Error> delete_over(proto::record::RecordKind kind,
                                                           std::string_view name, const vault::Expect& expect) const;

    Vault(std::shared_ptr<vault::Handle> handle, proto::api::Scope scope) : handle_(std::move(handle)), scope_(scope) {}

    // The test tools change the handle through HandleAccess, which only they define.
    friend struct HandleAccess;

    std::shared_ptr<vault::Handle> handle_;
    proto::api::Scope scope_ = proto::api::Scope::Admin;
};

}  // namespace zv::token
