#pragma once
// The small replies to creation, token, write, rotation and descriptor requests, and refusals.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/api_fields.hpp"
#include "proto/api_scope.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"
#include "proto/tolerant.hpp"

namespace zv::proto::api {

struct ChallengeResponse {
    std::string challenge;
    std::uint8_t difficulty = 0;
    std::int64_t expires_at = 0;
    friend bool operator==(const ChallengeResponse&, const ChallengeResponse&) = default;

    static void fields(auto& self, auto& f) {
        f("challenge", self.challenge);
        f("difficulty", self.difficulty);
        f("expires_at", self.expires_at);
    }
};

struct CreateVaultResponse {
    ids::VaultId vault_id;
    std::uint32_t generation = 0;
    std::optional<std::int64_t> expires_at;
    friend bool operator==(const CreateVaultResponse&, const CreateVaultResponse&) = default;

    static void fields(auto& self, auto& f) {
        f("vault_id", self.vault_id);
        f("generation", self.generation);
        f("expires_at", self.expires_at, fields::Optional);
    }
};

struct RegisterTokenResponse {
    ids::TokenId token_id;
    std::int64_t expires_at = 0;
    friend bool operator==(const RegisterTokenResponse&, const RegisterTokenResponse&) = default;

    static void fields(auto& self, auto& f) {
        f("token_id", self.token_id);
        f("expires_at", self.expires_at);
    }
};

struct RevokeResponse {
    std::vector<ids::TokenId> revoked;
    friend bool operator==(const RevokeResponse&, const RevokeResponse&) = default;

    static void fields(auto& self, auto& f) { f("revoked", self.revoked); }
};

// Also the answer to a delete.
struct PutSecretResponse {
    std::uint64_t version = 0;
    friend bool operator==(const PutSecretResponse&, const PutSecretResponse&) = default;

    static void fields(auto& self, auto& f) { f("version", self.version, fields::Required, fields::storable); }
};

struct RotationResponse {
    std::uint32_t generation = 0;
    friend bool operator==(const RotationResponse&, const RotationResponse&) = default;

    static void fields(auto& self, auto& f) { f("generation", self.generation); }
};

struct DescriptorList {
    std::vector<descriptor::SignedDescriptor> descriptors;
    friend bool operator==(const DescriptorList&, const DescriptorList&) = default;

    static void fields(auto& self, auto& f) { f("descriptors", self.descriptors); }
};

// The body of a refusal, as a server writes it.
struct ErrorBody {
    ErrorCode error = ErrorCode::Internal;
    std::string message;
    friend bool operator==(const ErrorBody&, const ErrorBody&) = default;

    static void fields(auto& self, auto& f) {
        f("error", self.error);
        f("message", self.message);
    }
};

// What a client takes from a refusal's body; each part is none when it does not read.
struct Refusal {
    std::optional<tolerant::Tolerant<ErrorCode>> code;
    std::optional<std::string> message;
    friend bool operator==(const Refusal&, const Refusal&) = default;

    // Never fails: a body that is not such a JSON object gives neither part.
    static Refusal read(std::string_view body);
};

}  // namespace zv::proto::api
