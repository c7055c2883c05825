#pragma once
// Audit rows as the server serves them, and the canonical bytes their hash chain is built on.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proto/api_fields.hpp"
#include "proto/ids.hpp"

namespace zv::proto::audit {

inline constexpr std::string_view k_row_hash_context = "bfpfry-ccdqb u3 oqnvu qux";
// The largest hash input a format-1 row produces (token actor, every optional value present).
inline constexpr std::size_t k_max_hash_input = 160;

// Who performed an operation: the owner, or a token by its id.
class Actor {
public:
    enum Kind : std::uint8_t { Owner, Token };
    static constexpr std::array<std::string_view, 2> k_words = {"owner", "token"};

    static Actor owner() noexcept { return Actor(); }
    static Actor token(const ids::TokenId& id) noexcept {
        Actor a;
        a.kind_ = Token;
        a.token_id_ = id;
        return a;
    }

    Kind kind() const noexcept { return kind_; }
    bool is_owner() const noexcept { return kind_ == Owner; }
    // Only meaningful for a token.
    const ids::TokenId& token_id() const noexcept { return token_id_; }
    std::string_view word() const noexcept { return k_words[kind_]; }
    // "owner", or "token " and the token id.
    std::string to_string() const;
    static bool knows_word(std::string_view word) noexcept;

    // {"kind":"owner"} or {"kind":"token","id":"<32 hex>"}; other keys are skipped.
    static json::Result<Actor> read_json(const json::Value& v, const std::string& name);
    void write_json(json::Writer& w) const;

    friend bool operator==(const Actor&, const Actor&) = default;

private:
    Actor() = default;
    Kind kind_ = Owner;
    ids::TokenId token_id_{};
};

class AuditAction {
public:
    enum Value : std::uint8_t {
        VaultCreate,
        VaultRotate,
        VaultDelete,
        VaultExpire,
        ChildrenWrite,
        TokenMint,
        TokenRevoke,
        TokenReport,
        TokenList,
        SecretPut,
        SecretDelete,
        SecretRead,
        ConfigWrite,
        ConfigDelete,
        ConfigRead,
    };
    static constexpr std::array<std::string_view, 15> k_words = {
        "vault_create",  "vault_rotate", "vault_delete", "vault_expire",  "children_write",
        "token_mint",    "token_revoke", "token_report", "token_list",    "secret_put",
        "secret_delete", "secret_read",  "config_write", "config_delete", "config_read"};
    // What the hash input carries; not consecutive, and no action has code 3.
    static constexpr std::array<std::uint16_t, 15> k_codes = {1,  2,  4,  5,  6,  10, 11, 12,
                                                              13, 20, 21, 22, 30, 31, 32};

    constexpr AuditAction(Value v) noexcept : v_(v) {}
    constexpr operator Value() const noexcept { return v_; }
    constexpr std::string_view word() const noexcept { return k_words[v_]; }
    constexpr std::uint16_t code() const noexcept { return k_codes[v_]; }
    std::string to_string() const { return std::string(word()); }
    static std::optional<AuditAction> parse(std::string_view text) noexcept;
    static json::Result<AuditAction> read_json(const json::Value& v, const std::string& name) {
        return api::fields::read_word<AuditAction>(v, name);
    }
    void write_json(json::Writer& w) const { w.value(word()); }

private:
    Value v_;
};

class AuditResult {
public:
    enum Value : std::uint8_t { Ok, Refused };
    static constexpr std::array<std::string_view, 2> k_words = {"ok", "refused"};

    constexpr AuditResult(Value v) noexcept : v_(v) {}
    constexpr operator Value() const noexcept { return v_; }
    constexpr std::string_view word() const noexcept { return k_words[v_]; }
    constexpr std::uint8_t code() const noexcept { return v_; }
    std::string to_string() const { return std::string(word()); }
    static std::optional<AuditResult> parse(std::string_view text) noexcept;
    static json::Result<AuditResult> read_json(const json::Value& v, const std::string& name) {
        return api::fields::read_word<AuditResult>(v, name);
    }
    void write_json(json::Writer& w) const { w.value(word()); }

private:
    Value v_;
};

struct AuditRow {
    std::uint8_t v = 1;
    std::uint64_t seq = 0;
    std::int64_t ts = 0;
    Actor actor = Actor::owner();
    AuditAction action = AuditAction::VaultCreate;
    std::optional<ids::NameHmac> name_hmac;
    std::optional<ids::TokenId> subject;
    AuditResult result = AuditResult::Ok;
    std::uint64_t version = 0;
    std::optional<ids::Hash32> ct_hash;
    ids::Hash32 prev{};
    ids::Hash32 hash{};

    friend bool operator==(const AuditRow&, const AuditRow&) = default;

    // The twelve keys in their JSON order; a row refuses any other key.
    static constexpr api::fields::Keys k_keys = api::fields::Keys::Refuse;
    static void fields(auto& self, auto& f) {
        namespace fl = api::fields;
        f("v", self.v);
        f("seq", self.seq, fl::Required);
        f("ts", self.ts);
        f("actor", self.actor);
        f("action", self.action);
        f("name_hmac", self.name_hmac, fl::Optional);
        f("subject", self.subject, fl::Optional);
        f("result", self.result);
        f("version", self.version, fl::Defaulted);
        f("ct_hash", self.ct_hash, fl::Optional);
        f("prev", self.prev);
        f("hash", self.hash);
    }
    static json::Result<AuditRow> read_json(const json::Value& v, const std::string& name) {
        return api::fields::read_record<AuditRow>(v, name);
    }
    void write_json(json::Writer& w) const { api::fields::write_record(w, *this); }

    // The canonical hash input; none for a row format other than 1.
    std::optional<crypto::Bytes> hash_input() const;
    // Appends everything after the format byte, in the hash's own order.
    void hash_fields(crypto::Bytes& out) const;
    // The hash the row must carry; none when there is no hash input.
    std::optional<ids::Hash32> expected_hash() const;
};

}  // namespace zv::proto::audit
