#pragma once
// Token scopes and the error codes of refused requests, with their wire words.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zv::proto::api {

// A small enumeration with its wire words; converts to its `Value` so it works in a switch.
class Scope {
public:
    // The position matters: a token bundle's signature uses the position plus one.
    enum Value : std::uint8_t { Meta, Append, Read, Admin, Config, ConfigWrite };
    static constexpr std::array<std::string_view, 6> k_words = {"meta",  "append", "read",
                                                                "admin", "config", "config-write"};

    constexpr Scope(Value v) noexcept : v_(v) {}
    constexpr operator Value() const noexcept { return v_; }
    constexpr Value value() const noexcept { return v_; }
    constexpr std::uint8_t position() const noexcept { return v_; }
    // The code byte of a token bundle of this scope; 0 belongs to the owner.
    constexpr std::uint8_t bundle_code() const noexcept { return static_cast<std::uint8_t>(v_ + 1); }
    constexpr std::string_view word() const noexcept { return k_words[v_]; }
    std::string to_string() const { return std::string(word()); }

    // Exact, case-sensitive match of the whole text.
    static std::optional<Scope> parse(std::string_view text) noexcept;
    static std::optional<Scope> from_position(std::size_t position) noexcept;

    // A JSON string holding one of the words; any other word is refused with the list of words.
    static json::Result<Scope> read_json(const json::Value& v, const std::string& name);
    void write_json(json::Writer& w) const { w.value(word()); }
    static bool knows_word(std::string_view word) noexcept { return parse(word).has_value(); }

private:
    Value v_;
};

class ErrorCode {
public:
    enum Value : std::uint8_t {
        Unauthorized,
        TokenExpired,
        Forbidden,
        NotFound,
        Conflict,
        StaleGeneration,
        ChallengeReused,
        PreconditionFailed,
        ValueTooLarge,
        InvalidRequest,
        CredentialInQuery,
        ChallengeExpired,
        InvalidProofOfWork,
        VaultIdMismatch,
        NotAgeCiphertext,
        IncompleteRotation,
        TtlTooLong,
        VaultQuotaExceeded,
        NameQuotaExceeded,
        TokenQuotaExceeded,
        ConfigTooLarge,
        ConfigQuotaExceeded,
        PreconditionRequired,
        RateLimited,
        Unavailable,
        Internal,
        BadSignature,
        VersionMismatch,
        KeyMismatch,
        VersionRollback,
        GenerationRollback,
    };
    static constexpr std::array<std::string_view, 31> k_words = {
        "unauthorized",          "token_expired",         "forbidden",
        "not_found",             "conflict",              "stale_generation",
        "challenge_reused",      "precondition_failed",   "value_too_large",
        "invalid_request",       "credential_in_query",   "challenge_expired",
        "invalid_proof_of_work", "vault_id_mismatch",     "not_age_ciphertext",
        "incomplete_rotation",   "ttl_too_long",          "vault_quota_exceeded",
        "name_quota_exceeded",   "token_quota_exceeded",  "config_too_large",
        "config_quota_exceeded", "precondition_required", "rate_limited",
        "unavailable",           "internal",              "bad_signature",
        "version_mismatch",      "key_mismatch",          "version_rollback",
        "generation_rollback"};

    constexpr ErrorCode(Value v) noexcept : v_(v) {}
    constexpr operator Value() const noexcept { return v_; }
    constexpr Value value() const noexcept { return v_; }
    constexpr std::uint8_t position() const noexcept { return v_; }
    constexpr std::string_view word() const noexcept { return k_words[v_]; }
    std::string to_string() const { return std::string(word()); }

    static std::optional<ErrorCode> parse(std::string_view text) noexcept;
    static std::optional<ErrorCode> from_position(std::size_t position) noexcept;

    // A JSON string holding one of the words; any other word is refused with the list of words.
    static json::Result<ErrorCode> read_json(const json::Value& v, const std::string& name);
    void write_json(json::Writer& w) const { w.value(word()); }
    static bool knows_word(std::string_view word) noexcept { return parse(word).has_value(); }

private:
    Value v_;
};

// The message of the refusals that tell an owner its vault id was deleted by its owner (and so
// never served again), where an expired or unknown vault's say only that the server does not know it:
// "unauthorized" to a request the deleted vault's owner key signed, "forbidden" to its re-creation.
inline constexpr std::string_view k_vault_deleted_message =
    "the owner deleted this vault; its id is never served again";

}  // namespace zv::proto::api
