// A token's life at the server: its registration by the owner, a revocation through a handle,
// and the report of a leaked token, which the token signs itself.
#include "vault/handle.hpp"

namespace zv::vault {

std::expected<proto::api::RegisterTokenResponse, error::Error> Handle::register_token(
    const proto::api::RegisterTokenRequest& request) const {
    auto keys = owner();
    if (!keys) return std::unexpected(std::move(keys.error()));
    auto reply = api_.register_token(keys->get(), request);
    if (!reply) return std::unexpected(api_error(reply.error()));
    notice(reply->expires_at);
    return std::move(reply->value);
}

std::expected<std::vector<proto::ids::TokenId>, error::Error> Handle::revoke(const proto::ids::TokenId& token) const {
    auto reply = api_.revoke(auth(), token);
    if (!reply) return std::unexpected(api_error(reply.error()));
    notice(reply->expires_at);
    return std::move(reply->value.revoked);
}

std::expected<std::vector<proto::ids::TokenId>, error::Error> Handle::report_token(const client::api::Api& api,
                                                                                  const keys::token::TokenKeys& keys) {
    const std::uint64_t ts = now_secs();
    const proto::api::ReportTokenRequest request{keys.token_id(), static_cast<std::int64_t>(ts), keys.sign_report(ts)};
    auto reply = api.report_token(request);
    if (!reply) return std::unexpected(client::api::to_error(reply.error(), std::nullopt));
    return std::move(reply->value.revoked);
}

}  // namespace zv::vault
