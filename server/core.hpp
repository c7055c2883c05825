#pragma once
// What every endpoint of zv-server shares: the settings, the store, the clock, refusals, the
// authenticated caller and its rights.
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "proto/api_scope.hpp"
#include "proto/audit.hpp"
#include "proto/ids.hpp"
#include "proto/sig.hpp"
#include "http/loop.hpp"
#include "server/options.hpp"
#include "server/replay.hpp"
#include "server/store.hpp"

namespace zv::server {

using proto::api::ErrorCode;

struct Refusal {
    ErrorCode code;
    std::string message;
    unsigned status = 0;            // 0: the code's own status
    std::string allow = {};         // for 405: the methods the path takes
    std::uint64_t retry_after = 0;  // seconds for the retry-after header; 0: none
};

unsigned status_of(ErrorCode code) noexcept;
// A `rate_limited` refusal, with the time to wait before trying again.
http::Response slow_down(std::string message);
http::Response refuse(ErrorCode code, std::string message);
http::Response refuse(const Refusal& r);
inline std::unexpected<Refusal> refusal(ErrorCode code, std::string message) {
    return std::unexpected(Refusal{code, std::move(message)});
}
http::Response reply(std::string body, unsigned status = 200);
// The HTTP front of the API: every reply is JSON that no cache keeps.
http::Front api_front(http::Settings settings, http::Admit admit, http::FaultReply fault);

// The request signature of an authorization header, only in the one spelling clients write it
// (lowercase hex, `ts` without sign or leading zeros, the parameters in order and without blanks),
// so that one signed request has exactly one header.
[[nodiscard]] std::optional<proto::sig::SigParams> signature(std::string_view header);

// Whether two signed times are at most `window` seconds apart, for any two 64-bit values.
inline bool within(std::int64_t a, std::int64_t b, std::int64_t window) {
    std::uint64_t d = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                             : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    return d <= static_cast<std::uint64_t>(window);
}

inline constexpr const char* k_store_failed = "the server could not reach its database; try again";
inline constexpr std::int64_t k_day = 86400;

// Writes of the last-activity time are spread out: once a minute per vault is plenty for an
// expiry counted in days, and keeps reads from becoming writes.
class Activity {
public:
    // Whether the vault's activity should be stored now; notes that it is about to be.
    bool due(const store::Id16& vault, std::int64_t now);
    void forget(const store::Id16& vault);

private:
    struct Hash {
        std::size_t operator()(const store::Id16& id) const noexcept {
            std::size_t v = 0;
            for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | id[i];
            return v;
        }
    };
    struct Shard {
        std::mutex mu;
        std::unordered_map<store::Id16, std::int64_t, Hash> noted;
    };
    Shard& shard(const store::Id16& vault) { return shards_[vault[15] % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

// How fast each client may go; each refusal is `rate_limited`.
struct Guards {
    explicit Guards(const Options& options);
    Buckets per_address;     // requests from one client address
    Buckets per_credential;  // signed requests of one owner or token
    Buckets creations;       // vaults created from one client address
    Buckets audit_rows;      // audit rows of one owner or token: a vault's log grows only so fast
    SignedFrom signed_from;      // the addresses each owner or token signed from lately
};

// The key of a credential's allowances: the vault, then the token id (zeros for the owner).
std::string credential_key(const store::Id16& vault, const std::optional<store::Id16>& token);

struct Env {
    const Options& options;
    store::Store& store;
    Clock& clock;
    ReplayWindow& replay;
    Activity& activity;
    Guards& guards;
    std::array<std::uint8_t, 32> challenge_key{};

    std::int64_t now() const { return clock.unix_seconds(); }
    std::int64_t idle_secs() const { return static_cast<std::int64_t>(options.idle_expiry_days) * k_day; }
    bool expired(const store::Vault& v, std::int64_t now) const {
        return options.idle_expiry_days != 0 && v.last_active_at + idle_secs() < now;
    }
};

// Who made an authenticated request.
struct Caller {
    store::Vault vault;
    std::optional<store::Token> token;  // none: the owner
    proto::sig::SigParams sig;
    bool read = false;  // a GET: its nonce need not outlive a restart (see Service::authenticate)

    bool is_owner() const { return !token.has_value(); }
    proto::ids::VaultId vault_id() const { return proto::ids::VaultId(vault.id); }
    proto::audit::Actor actor() const;
    std::optional<proto::api::Scope> scope() const;
    // The vault id and the nonce: the key of the replay window.
    NonceKey nonce_key() const;
    std::string credential() const;
};

enum class Right {
    List,          // listings, histories, descriptors, status, the audit log
    ReadSecrets,   // secret values
    ReadConfigs,   // config values
    WriteSecrets,  // secret writes and deletes
    WriteConfigs,  // config writes and deletes
    Tokens,        // the token list and revocation
    Owner,         // child lists, rotation, token registration, vault deletion
};

bool may(const Caller& caller, Right right);
std::string describe(const Caller& caller);

}  // namespace zv::server
