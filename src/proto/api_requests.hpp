#pragma once
// The bodies of the requests sent to the storage server, each written in its fixed member order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/api_bundle.hpp"
#include "proto/api_fields.hpp"
#include "proto/api_scope.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"

namespace zv::proto::api {

// What a proof-of-work challenge is for; creating a vault is the only purpose.
class ChallengePurpose {
public:
    enum Value : std::uint8_t { CreateVault };
    static constexpr std::array<std::string_view, 1> k_words = {"create_vault"};

    constexpr ChallengePurpose(Value v = CreateVault) noexcept : v_(v) {}
    constexpr operator Value() const noexcept { return v_; }
    constexpr std::string_view word() const noexcept { return k_words[v_]; }
    static std::optional<ChallengePurpose> parse(std::string_view text) noexcept {
        if (text == k_words[0]) return ChallengePurpose(CreateVault);
        return std::nullopt;
    }
    static json::Result<ChallengePurpose> read_json(const json::Value& v, const std::string& name) {
        return fields::read_word<ChallengePurpose>(v, name);
    }
    void write_json(json::Writer& w) const { w.value(word()); }

private:
    Value v_;
};

// Always the same 26 bytes.
struct ChallengeRequest {
    ChallengePurpose purpose;
    friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
    static void fields(auto& self, auto& f) { f("purpose", self.purpose); }
};

struct CreateVaultRequest {
    // Filled together, and left out of the body together when no challenge was asked for.
    std::optional<std::string> challenge;
    std::optional<std::uint64_t> nonce;
    ids::VaultId vault_id;
    ids::Key32 owner_sign_pub;
    ids::Key32 owner_box_pub;
    descriptor::SignedDescriptor descriptor;
    SignedBundle owner_bundle;
    friend bool operator==(const CreateVaultRequest&, const CreateVaultRequest&) = default;

    static void fields(auto& self, auto& f) {
        f("challenge", self.challenge, fields::Omitted);
        f("nonce", self.nonce, fields::Omitted);
        f("vault_id", self.vault_id);
        f("owner_sign_pub", self.owner_sign_pub);
        f("owner_box_pub", self.owner_box_pub);
        f("descriptor", self.descriptor);
        f("owner_bundle", self.owner_bundle);
    }
};

struct RegisterTokenRequest {
    ids::TokenId token_id;
    ids::Key32 auth_pub;
    ids::Key32 box_pub;
    Scope scope = Scope::Meta;
    std::uint64_t ttl_secs = 0;
    // None when the token is not limited to a list; written as null then.
    std::optional<std::vector<ids::NameHmac>> allow_list;
    std::uint32_t generation = 0;
    SignedBundle bundle;
    // The allow-list's names sealed to the owner, kept by the server and listed back to the owner,
    // so a rotation can carry the list over to the new name key; left out when none.
    std::optional<ids::B64> allow_names;
    friend bool operator==(const RegisterTokenRequest&, const RegisterTokenRequest&) = default;

    static void fields(auto& self, auto& f) {
        f("token_id", self.token_id);
        f("auth_pub", self.auth_pub);
        f("box_pub", self.box_pub);
        f("scope", self.scope);
        f("ttl_secs", self.ttl_secs);
        f("allow_list", self.allow_list, fields::Optional);
        f("generation", self.generation);
        f("bundle", self.bundle);
        f("allow_names", self.allow_names, fields::Omitted);
    }
};

struct ReportTokenRequest {
    ids::TokenId token_id;
    std::int64_t ts = 0;
    ids::Sig64 sig;
    friend bool operator==(const ReportTokenRequest&, const ReportTokenRequest&) = default;

    static void fields(auto& self, auto& f) {
        f("token_id", self.token_id);
        f("ts", self.ts);
        f("sig", self.sig);
    }
};

struct PutSecretRequest {
    ids::B64 name_ct;
    ids::B64 value_ct;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    ids::Sig64 sig;
    friend bool operator==(const PutSecretRequest&, const PutSecretRequest&) = default;

    static void fields(auto& self, auto& f) {
        f("name_ct", self.name_ct);
        f("value_ct", self.value_ct);
        f("generation", self.generation);
        f("version", self.version);
        f("written_at", self.written_at);
        f("sig", self.sig);
    }
};

// A tombstone: the members of a put without the value.
struct DeleteRecordRequest {
    ids::B64 name_ct;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    ids::Sig64 sig;
    friend bool operator==(const DeleteRecordRequest&, const DeleteRecordRequest&) = default;

    static void fields(auto& self, auto& f) {
        f("name_ct", self.name_ct);
        f("generation", self.generation);
        f("version", self.version);
        f("written_at", self.written_at);
        f("sig", self.sig);
    }
};

struct RotatedVersion {
    ids::NameHmac old_name_hmac;
    std::uint64_t version = 0;
    ids::NameHmac name_hmac;
    ids::B64 name_ct;
    // None for a tombstone; written as null then.
    std::optional<ids::B64> value_ct;
    std::int64_t written_at = 0;
    ids::Sig64 sig;
    friend bool operator==(const RotatedVersion&, const RotatedVersion&) = default;

    static void fields(auto& self, auto& f) {
        f("old_name_hmac", self.old_name_hmac);
        f("version", self.version);
        f("name_hmac", self.name_hmac);
        f("name_ct", self.name_ct);
        f("value_ct", self.value_ct, fields::Optional);
        f("written_at", self.written_at);
        f("sig", self.sig);
    }
};

struct ResealedBundle {
    ids::TokenId token_id;
    SignedBundle bundle;
    // The token's allow-list under the new name key; left out to keep the stored one.
    std::optional<std::vector<ids::NameHmac>> allow_list;
    friend bool operator==(const ResealedBundle&, const ResealedBundle&) = default;

    static void fields(auto& self, auto& f) {
        f("token_id", self.token_id);
        f("bundle", self.bundle);
        f("allow_list", self.allow_list, fields::Omitted);
    }
};

struct RotationRequest {
    std::uint32_t from_generation = 0;
    std::uint64_t from_revision = 0;
    descriptor::SignedDescriptor descriptor;
    SignedBundle owner_bundle;
    std::vector<RotatedVersion> secrets;
    std::vector<RotatedVersion> configs;
    std::vector<ResealedBundle> tokens;
    std::vector<ids::TokenId> revoke;
    friend bool operator==(const RotationRequest&, const RotationRequest&) = default;

    static void fields(auto& self, auto& f) {
        f("from_generation", self.from_generation);
        f("from_revision", self.from_revision);
        f("descriptor", self.descriptor);
        f("owner_bundle", self.owner_bundle);
        f("secrets", self.secrets);
        f("configs", self.configs);
        f("tokens", self.tokens);
        f("revoke", self.revoke);
    }
};

}  // namespace zv::proto::api
