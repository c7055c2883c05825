// Rotation: every stored version re-sealed under a new generation's keys, in one request, rebuilt
// from scratch when the vault changes underneath it.
#include "seal/rotation.hpp"
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
constexpr int k_attempts = 3;

}  // namespace

std::expected<std::uint32_t, error::Error> Handle::rotate(std::span<const proto::ids::TokenId> revoke) const {
    auto owner_keys = owner();
    if (!owner_keys) return std::unexpected(std::move(owner_keys.error()));
    const keys::owner::OwnerKeys& keys = *owner_keys;
    const ViewPtr snapshot = view();
    const auto* full = snapshot->bundle.get_if<keys::bundle::FullBundle>();
    if (full == nullptr) return std::unexpected(error::Error::Forbidden{label_ + ": this needs the owner key, not a token"});

    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        auto status = refresh_status();
        if (!status) return std::unexpected(std::move(status.error()));
        if (status->generation != snapshot->descriptor.generation)
            return std::unexpected(error::Error::StaleGeneration{
                label_, label_ + ": the vault moved to generation " + std::to_string(status->generation) +
                            " since it was opened; open it again"});
        auto secrets = all_versions(snapshot, RecordKind::Secret);
        if (!secrets) {
            if (secrets.error().is<error::Error::NotFound>()) continue;
            return std::unexpected(std::move(secrets.error()));
        }
        auto configs = all_versions(snapshot, RecordKind::Config);
        if (!configs) {
            if (configs.error().is<error::Error::NotFound>()) continue;
            return std::unexpected(std::move(configs.error()));
        }
        auto plan = seal::rotation::build_rotation(keys, *status, snapshot->descriptor, *full, *secrets, *configs,
                                                   revoke, now_secs());
        if (!plan) return std::unexpected(error::Error::seal(plan.error(), label_ + ": preparing the rotation"));
        auto reply = api_.rotate_as(client::api::Auth::owner(keys), plan->request);
        if (!reply) {
            if (reply.error().is(ErrorCode::Conflict)) continue;
            return std::unexpected(api_error(reply.error()));
        }
        notice(reply->expires_at);
        return reply->value.generation;
    }
    return std::unexpected(error::Error::Other{label_ + ": the vault kept changing during rotation; try again"});
}

}  // namespace zv::vault
