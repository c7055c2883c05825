#pragma once
// The bodies of the requests sent to the storage server.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/api_bundle.hpp"
#include "proto/api_scope.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"

namespace zv::proto::api {

// What a proof-of-work challenge is for; creating a vault is the only purpose.
enum class ChallengePurpose : std::uint8_t { CreateVault };
inline constexpr std::string_view k_create_vault_purpose = "create_vault";

struct ChallengeRequest {
    ChallengePurpose purpose = ChallengePurpose::CreateVault;
    friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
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
    friend bool operator==(const RegisterTokenRequest&, const RegisterTokenRequest&) = default;
};

struct ReportTokenRequest {
    ids::TokenId token_id;
    std::int64_t ts = 0;
    ids::Sig64 sig;
    friend bool operator==(const ReportTokenRequest&, const ReportTokenRequest&) = default;
};

struct PutSecretRequest {
    ids::B64 name_ct;
    ids::B64 value_ct;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    ids::Sig64 sig;
    friend bool operator==(const PutSecretRequest&, const PutSecretRequest&) = default;
};

// A tombstone: the members of a put without the value.
struct DeleteRecordRequest {
    ids::B64 name_ct;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    ids::Sig64 sig;
    friend bool operator==(const DeleteRecordRequest&, const DeleteRecordRequest&) = default;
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
};

struct ResealedBundle {
    ids::TokenId token_id;
    SignedBundle bundle;
    friend bool operator==(const ResealedBundle&, const ResealedBundle&) = default;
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
};

}  // namespace zv::proto::api
