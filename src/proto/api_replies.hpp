#pragma once
// The small replies to creation, token, write, rotation and descriptor requests, and refusals.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

struct CreateVaultResponse {
    ids::VaultId vault_id;
    std::uint32_t generation = 0;
    std::optional<std::int64_t> expires_at;
    friend bool operator==(const CreateVaultResponse&, const CreateVaultResponse&) = default;
};

struct RegisterTokenResponse {
    ids::TokenId token_id;
    std::int64_t expires_at = 0;
    friend bool operator==(const RegisterTokenResponse&, const RegisterTokenResponse&) = default;
};

struct RevokeResponse {
    std::vector<ids::TokenId> revoked;
    friend bool operator==(const RevokeResponse&, const RevokeResponse&) = default;
};

// Also the answer to a delete.
struct PutSecretResponse {
    std::uint64_t version = 0;
    friend bool operator==(const PutSecretResponse&, const PutSecretResponse&) = default;
};

struct RotationResponse {
    std::uint32_t generation = 0;
    friend bool operator==(const RotationResponse&, const RotationResponse&) = default;
};

struct DescriptorList {
    std::vector<descriptor::SignedDescriptor> descriptors;
    friend bool operator==(const DescriptorList&, const DescriptorList&) = default;
};

// The body of a refusal: {"error": CODE, "message": TEXT}.
struct ErrorBody {
    std::string error;
    std::string message;
    friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// What a client takes from a refusal's body; each part is none when it does not read.
struct Refusal {
    std::optional<tolerant::Tolerant<ErrorCode>> code;
    std::optional<std::string> message;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

}  // namespace zv::proto::api
