// The endpoint operations: one request of the server's API each, through Api::call.
#include "client/api.hpp"

namespace zv::client::api {

namespace {

using transport::Method;

// The page sizes are text rather than numbers because they are pasted straight into the query
// string.
constexpr std::string_view k_list_limit = "500";
constexpr std::string_view k_audit_limit = "1000";

// Only Secret is tested, so every other kind goes to /v1/configs; a kind added to the enum would
// land there too unless it gets a case here.
std::string base_path(proto::record::RecordKind kind) {
    return kind == proto::record::RecordKind::Secret ? "/v1/secrets" : "/v1/configs";
}

// The name travels as the hex of its HMAC, whose digits need no URL escaping, so the path can be
// joined as plain text.
std::string name_path(proto::record::RecordKind kind, const proto::ids::NameHmac& name) {
    return base_path(kind) + "/" + name.to_hex();
}

// The request record as compact JSON; nothing is sent when it cannot be written.
template <class R>
[[nodiscard]] std::expected<std::string, ApiError> encode(const R& request) {
    auto body = proto::api::write(request);
    if (!body) return std::unexpected(ApiError{ApiError::Encode{std::move(body.error().message)}});
    // The explicit move hands the string over; returning *body alone would copy it.
    return std::move(*body);
}

// Takes the reply by value so that it can be used up here. A failed call passes through with its
// own error, and no parsing is tried.
template <class T>
[[nodiscard]] std::expected<Answer<T>, ApiError> decode(std::expected<Reply, ApiError> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(*reply).template json<T>();
}

// T comes before R because callers must name the answer type, as in send_record<T>(...), while R
// is deduced from the request.
template <class T, class R>
[[nodiscard]] std::expected<Answer<T>, ApiError> send_record(const Api& api, Method method, const std::string& path,
                                               const R& request, const Auth& auth,
                                               const std::optional<Pre>& pre = std::nullopt) {
    auto body = encode(request);
    if (!body) return std::unexpected(std::move(body.error()));
    // The encoded text stays in this frame until call returns, so bytes that only view it remain
    // valid for the whole request.
    return decode<T>(api.call(method, path, crypto::as_bytes(*body), auth, pre));
}

// An owner's record written whole (the child list, the revoked-token list): whatever the body of
// a success says, only its expiry counts.
template <class R>
[[nodiscard]] std::expected<std::optional<std::int64_t>, ApiError> put_whole(const Api& api, std::string_view path,
                                                                            const R& record, const Auth& auth,
                                                                            const Pre& pre) {
    // Unlike in send_record, the precondition has no default: a write that replaces a whole list
    // could otherwise drop entries another writer added since it was read.
    auto body = encode(record);
    if (!body) return std::unexpected(std::move(body.error()));
    auto reply = api.call(Method::Put, path, crypto::as_bytes(*body), auth, pre);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An empty optional is still a success, one whose reply gave no expiry; failure is only ever
    // the unexpected side.
    return reply->expires_at;
}

// Reads go out with neither a body nor a precondition.
template <class T>
[[nodiscard]] std::expected<Answer<T>, ApiError> get(const Api& api, const std::string& path, const Auth& auth) {
    return decode<T>(api.call(Method::Get, path, std::nullopt, auth, std::nullopt));
}

}  // namespace

std::expected<Answer<proto::api::VaultStatus>, ApiError> Api::status(const Auth& auth) const {
    return get<proto::api::VaultStatus>(*this, "/v1/vault", auth);
}

// The cursor is not optional here: with after 0 the path is still "/v1/vault/descriptors?after=0".
std::expected<Answer<proto::api::DescriptorList>, ApiError> Api::descriptors(const Auth& auth,
                                                                            std::uint32_t after) const {
    return get<proto::api::DescriptorList>(*this, "/v1/vault/descriptors?after=" + std::to_string(after), auth);
}

// The purpose is fixed to CreateVault and the request goes unsigned, so no keys are needed to ask
// for a challenge.
std::expected<Answer<proto::api::ChallengeResponse>, ApiError> Api::challenge() const {
    proto::api::ChallengeRequest request{proto::api::ChallengePurpose::CreateVault};
    return send_record<proto::api::ChallengeResponse>(*this, Method::Post, "/v1/challenges", request, Auth::none());
}

std::expected<Answer<proto::api::RevokeResponse>, ApiError> Api::report_token(
    const proto::api::ReportTokenRequest& request) const {
    // The report signs its own body; the request itself goes unsigned.
    return send_record<proto::api::RevokeResponse>(*this, Method::Post, "/v1/tokens/report", request,
                                                   Auth::none());
}

// Without a revision the precondition stays empty and the delete is unconditional; with revision 7
// it carries Pre::live(7). The two cases must stay apart, so a missing revision must not be turned
// into 0.
std::expected<std::optional<std::int64_t>, ApiError> Api::delete_vault(const Auth& auth,
                                                                    std::optional<std::uint64_t> revision) const {
    std::optional<Pre> pre;
    if (revision) pre = Pre::live(*revision);
    // Goes through call directly instead of decode because the body of a success is not read; only
    // the expiry is returned.
    auto reply = call(Method::Delete, "/v1/vault", std::nullopt, auth, pre);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->expires_at;
}

// The token is named in the path alone: there is no body and no precondition. The answer has the
// same type as that of report_token.
std::expected<Answer<proto::api::RevokeResponse>, ApiError> Api::revoke(const Auth& auth,
                                                                       const proto::ids::TokenId& token) const {
    return decode<proto::api::RevokeResponse>(
        call(Method::Delete, "/v1/tokens/" + token.to_hex(), std::nullopt, auth, std::nullopt));
}

// Returns one page. The first call leaves `after` empty; a later one names where to go on, giving
// "/v1/secrets?limit=500&after=" and the hex for secrets. The limit comes first, so the cursor can
// be joined with "&" in both cases.
std::expected<Answer<proto::api::SecretList>, ApiError> Api::list(
    const Auth& auth, proto::record::RecordKind kind, const std::optional<proto::ids::NameHmac>& after) const {
    std::string path = base_path(kind) + "?limit=" + std::string(k_list_limit);
    if (after) path += "&after=" + after->to_hex();
    return get<proto::api::SecretList>(*this, path, auth);
}

// Sends no limit or cursor, unlike list, so the caller gets what the server puts in one reply.
std::expected<Answer<proto::api::VersionList>, ApiError> Api::versions(const Auth& auth,
                                                                      proto::record::RecordKind kind,
                                                                      const proto::ids::NameHmac& name) const {
    return get<proto::api::VersionList>(*this, name_path(kind, name) + "/versions", auth);
}

// Without a version the path is the name's own; version 3 adds "/versions/3". Zero is not taken as
// absent: it asks for "/versions/0". Both forms are read as the same SecretVersion type.
std::expected<Answer<proto::api::SecretVersion>, ApiError> Api::record(const Auth& auth,
                                                                      proto::record::RecordKind kind,
                                                                      const proto::ids::NameHmac& name,
                                                                      std::optional<std::uint64_t> version) const {
    std::string path = name_path(kind, name);
    if (version) path += "/versions/" + std::to_string(*version);
    return get<proto::api::SecretVersion>(*this, path, auth);
}

// The caller has to state what it expects to find, since the precondition is required. The request
// is encoded before anything is sent, so an encoding failure leaves the stored record as it was.
std::expected<Answer<proto::api::PutSecretResponse>, ApiError> Api::put(const Auth& auth,
                                                                       proto::record::RecordKind kind,
                                                                       const proto::ids::NameHmac& name,
                                                                       const proto::api::PutSecretRequest& request,
                                                                       const Pre& pre) const {
    return send_record<proto::api::PutSecretResponse>(*this, Method::Put, name_path(kind, name), request, auth, pre);
}

// This DELETE carries a JSON body, unlike those of delete_vault and revoke, and its answer has the
// type that put returns. It serves configs as well as secrets, as the kind picks the path.
std::expected<Answer<proto::api::PutSecretResponse>, ApiError> Api::delete_secret(
    const Auth& auth, proto::record::RecordKind kind, const proto::ids::NameHmac& name,
    const proto::api::DeleteRecordRequest& request, const Pre& pre) const {
    return send_record<proto::api::PutSecretResponse>(*this, Method::Delete, name_path(kind, name), request, auth,
                                                      pre);
}

// Both parameters are sent on every call: after 42 gives "/v1/audit?after=42&limit=1000".
std::expected<Answer<proto::api::AuditPage>, ApiError> Api::audit(const Auth& auth, std::uint64_t after) const {
    return get<proto::api::AuditPage>(
        *this, "/v1/audit?after=" + std::to_string(after) + "&limit=" + std::string(k_audit_limit), auth);
}

// The owner's and the token's own endpoints, signed with the credential they name.

std::expected<Answer<proto::api::TokenSelf>, ApiError> Api::token_self_as(const Auth& auth) const {
    // The path says "self" and holds no token id, so the signature alone tells which token is
    // meant.
    return get<proto::api::TokenSelf>(*this, "/v1/tokens/self", auth);
}

std::expected<Answer<proto::children::ChildrenBlob>, ApiError> Api::children_get_as(const Auth& auth) const {
    return get<proto::children::ChildrenBlob>(*this, "/v1/vault/children", auth);
}

// The blob replaces the stored one, so it must hold every child that is to stay, not just the new
// ones.
std::expected<std::optional<std::int64_t>, ApiError> Api::children_put_as(
    const Auth& auth, const proto::children::ChildrenBlob& blob, const Pre& pre) const {
    return put_whole(*this, "/v1/vault/children", blob, auth, pre);
}

std::expected<Answer<proto::revoked::RevokedTokens>, ApiError> Api::revoked_get_as(const Auth& auth) const {
    return get<proto::revoked::RevokedTokens>(*this, "/v1/vault/revoked", auth);
}

// As with the child list, an entry left out of the list is gone from the stored record once the
// write succeeds.
std::expected<std::optional<std::int64_t>, ApiError> Api::revoked_put_as(
    const Auth& auth, const proto::revoked::RevokedTokens& list, const Pre& pre) const {
    return put_whole(*this, "/v1/vault/revoked", list, auth, pre);
}

// Posts to the plural "/v1/vaults"; the calls on an existing vault use "/v1/vault", with no id in
// the path.
std::expected<Answer<proto::api::CreateVaultResponse>, ApiError> Api::create_vault_as(
    const Auth& auth, const proto::api::CreateVaultRequest& request) const {
    return send_record<proto::api::CreateVaultResponse>(*this, Method::Post, "/v1/vaults", request, auth);
}

std::expected<Answer<proto::api::RegisterTokenResponse>, ApiError> Api::register_token_as(
    const Auth& auth, const proto::api::RegisterTokenRequest& request) const {
    return send_record<proto::api::RegisterTokenResponse>(*this, Method::Post, "/v1/tokens", request, auth);
}

// No precondition is passed, so the request goes out without one, as it does when registering a
// token.
std::expected<Answer<proto::api::RotationResponse>, ApiError> Api::rotate_as(
    const Auth& auth, const proto::api::RotationRequest& request) const {
    return send_record<proto::api::RotationResponse>(*this, Method::Post, "/v1/vault/rotations", request, auth);
}

}  // namespace zv::client::api
