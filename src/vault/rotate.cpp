// Rotation: every stored version re-sealed under a new generation's keys, in one request, rebuilt
// from scratch when the vault changes underneath it.
#include <algorithm>
#include <set>

#include "seal/rotation.hpp"
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
using proto::integrity::IntegrityError;
// Moves the vault to a new generation and returns that generation's number. The view is taken
// once, while each attempt fetches the status, the revoked list and all secret and config versions
// anew, then builds one plan and sends it. The revoked list has to be read before dead_tokens is
// asked, because reading it marks the shared pins. Records that vanish during the read, or a
// Conflict reply, lead to the next attempt; other failures return at once.
constexpr int k_attempts = 3;

// Insertion fails for an id already in the set, so the first repeat in list order is returned: A,
// B, B, A gives B. An empty list gives nullopt.
std::optional<proto::ids::TokenId> listed_twice(const std::vector<proto::api::TokenSummary>& tokens) {
    std::set<proto::ids::TokenId> seen;
    for (const auto& t : tokens)
        if (!seen.insert(t.token_id).second) return t.token_id;
    return std::nullopt;
}

}  // namespace

std::expected<std::uint32_t, error::Error> Handle::rotate(std::span<const proto::ids::TokenId> revoke) const {
    auto owner_keys = owner();
    if (!owner_keys) return std::unexpected(std::move(owner_keys.error()));
    const keys::owner::OwnerKeys& keys = *owner_keys;
    // Held for the whole call, so that every attempt works from the same descriptor and bundle.
    const ViewPtr snapshot = view();
    const auto* full = snapshot->bundle.get_if<keys::bundle::FullBundle>();
    if (full == nullptr) return std::unexpected(error::Error::Forbidden{label_ + ": this needs the owner key, not a token"});
    if (auto ok = check_not_retired(*snapshot); !ok) return std::unexpected(std::move(ok.error()));

    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        auto status = refresh_status();
        if (!status) return std::unexpected(std::move(status.error()));
        // The snapshot's keys belong to one generation, so another attempt could not help once the
        // vault has moved. This is also where an attempt ends up when a different rotation won the
        // race.
        if (status->generation != snapshot->descriptor.generation)
            return std::unexpected(error::Error::StaleGeneration{
                label_, label_ + ": the vault moved to generation " + std::to_string(status->generation) +
                            " since it was opened; open it again"});
        if (!status->tokens)
            return std::unexpected(seal::to_error(seal::SealError::NoTokenList{}, label_ + ": preparing the rotation"));
        if (auto twice = listed_twice(*status->tokens))
            return std::unexpected(error::Error::Integrity{
                error::IntegrityFailure::BindingMismatch{"token list"},
                label_ + ": integrity check failed: the token list holds token " + twice->to_hex() + " twice"});
        // The owner's signed list pins every token revoked on any of its machines as revoked here.
        if (auto revoked = revoked_list(); !revoked) return std::unexpected(std::move(revoked.error()));
        // A token revoked or expired is left out and revoked again, whatever the server lists.
        std::vector<proto::ids::TokenId> dropping(revoke.begin(), revoke.end());
        // The search keeps a dead token from being added twice: revoke {A} with dead {A, B} gives
        // {A, B}.
        for (const auto& id : dead_tokens(*status->tokens, static_cast<std::int64_t>(now_secs())))
            if (std::find(dropping.begin(), dropping.end(), id) == dropping.end()) dropping.push_back(id);
        auto secrets = all_versions(snapshot, RecordKind::Secret);
        if (!secrets) {
            // A record listed but gone when fetched means the vault changed during the read, so
            // the attempt is spent and everything is read again.
            if (secrets.error().is<error::Error::NotFound>()) continue;
            return std::unexpected(std::move(secrets.error()));
        }
        auto configs = all_versions(snapshot, RecordKind::Config);
        if (!configs) {
            if (configs.error().is<error::Error::NotFound>()) continue;
            return std::unexpected(std::move(configs.error()));
        }
        auto plan = seal::rotation::build_rotation(keys, *status, snapshot->descriptor, *full, *secrets, *configs,
                                                   dropping, now_secs());
        if (!plan) return std::unexpected(seal::to_error(plan.error(), label_ + ": preparing the rotation"));
        auto reply = api_.rotate_as(client::api::Auth::owner(keys), plan->request);
        if (!reply) {
            if (reply.error().is(ErrorCode::Conflict)) continue;
            return std::unexpected(api_error(reply.error()));
        }
        notice(reply->expires_at);
        // Pinned as soon as the server took it: from here on the old generation is a rollback.
        pin_descriptor(plan->descriptor);
        // Checked after pinning, so a reply naming another generation is an error to the caller
        // while the new descriptor stays pinned.
        if (reply->value.generation != plan->descriptor.generation)
            return std::unexpected(error::Error::integrity(label_, IntegrityError::Mismatch{"generation"}));
        return reply->value.generation;
    }
    return std::unexpected(error::Error::Other{label_ + ": the vault kept changing during rotation; try again"});
}

}  // namespace zv::vault
