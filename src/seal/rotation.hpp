#pragma once
// The plan of a rotation: new keys, a chained descriptor, every record version re-sealed, a new
// bundle for every kept token and a new owner bundle. Computed in memory; nothing is sent.
#include <cstdint>
#include <expected>
#include <span>

#include "keys/bundle.hpp"
#include "keys/owner.hpp"
#include "proto/api_records.hpp"
#include "proto/api_requests.hpp"
#include "proto/api_status.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"
#include "seal/seal_error.hpp"

namespace zv::seal::rotation {

struct Rotation {
    proto::api::RotationRequest request;
    ::zv::keys::bundle::FullBundle bundle;  // the new generation's, as the owner bundle carries it
    proto::descriptor::Descriptor descriptor;
};

// The first failure is returned and nothing is produced; the new keys are wiped with it.
[[nodiscard]] std::expected<Rotation, SealError> build_rotation(const ::zv::keys::owner::OwnerKeys& owner,
                                                  const proto::api::VaultStatus& status,
                                                  const proto::descriptor::Descriptor& descriptor,
                                                  const ::zv::keys::bundle::FullBundle& bundle,
                                                  std::span<const proto::api::SecretVersion> secrets,
                                                  std::span<const proto::api::SecretVersion> configs,
                                                  std::span<const proto::ids::TokenId> revoke, std::uint64_t created_at);

}  // namespace zv::seal::rotation
