/*
 * Turns request bodies into protocol records and reply records into JSON text, keeping no state of
 * its own. Requests go through one private template that reduces a parse failure to its message,
 * which the endpoints quote in their refusals. Replies go through another that hands back a string
 * even when writing fails. Error bodies take a path of their own, because their message may quote
 * what the client sent.
 */
#include "server/wire.hpp"

#include "proto/api.hpp"

namespace zv::server::wire {

namespace {

// Keeps only the message of a parse error, so callers depend on a plain string and not on the
// protocol's error type.
template <class R>
Read<R> read(std::string_view body) {
    auto r = proto::api::read<R>(body);
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

// Every text the server writes is UTF-8 (identifiers, base64url, its own messages), so writing
// cannot fail; should it ever, the client gets a refusal rather than a broken body.
template <class R>
std::string write_record(const R& record) {
    auto r = proto::api::write(record);
    if (r) return std::move(*r);
    // Fixed text, since running the writer again on the same record could fail the same way.
    return R"({"error":"internal","message":"the server could not write its reply"})";
}

}  // namespace

// Each body type gets a plain named function, so the templates stay private here. A new request
// type needs a line here and one in the header.
Read<proto::api::ChallengeRequest> challenge_request(std::string_view b) { return read<proto::api::ChallengeRequest>(b); }
Read<proto::api::CreateVaultRequest> create_vault_request(std::string_view b) {
    return read<proto::api::CreateVaultRequest>(b);
}
Read<proto::api::RegisterTokenRequest> register_token_request(std::string_view b) {
    return read<proto::api::RegisterTokenRequest>(b);
}
Read<proto::api::ReportTokenRequest> report_token_request(std::string_view b) {
    return read<proto::api::ReportTokenRequest>(b);
}
Read<proto::api::PutSecretRequest> put_request(std::string_view b) { return read<proto::api::PutSecretRequest>(b); }
Read<proto::api::DeleteRecordRequest> delete_request(std::string_view b) {
    return read<proto::api::DeleteRecordRequest>(b);
}
Read<proto::api::RotationRequest> rotation_request(std::string_view b) { return read<proto::api::RotationRequest>(b); }
Read<proto::children::ChildrenBlob> children_blob(std::string_view b) { return read<proto::children::ChildrenBlob>(b); }
Read<proto::revoked::RevokedTokens> revoked_list(std::string_view b) { return read<proto::revoked::RevokedTokens>(b); }

// Tries the given message first and falls back to a fixed one, keeping the error code in both
// cases so the client still learns why it was refused.
std::string error_body(proto::api::ErrorCode code, std::string_view message) {
    proto::api::ErrorBody body;
    body.error = code;
    body.message = std::string(message);
    // Calls the protocol writer directly, because write_record would replace a failed body with
    // its own "internal" error and lose the code.
    auto r = proto::api::write(body);
    if (r) return std::move(*r);
    // A message that is not UTF-8 (it may quote the request) is dropped rather than sent broken.
    body.message = "the request was refused";
    return write_record(body);
}

// The overloads differ only in type; a record without one here cannot be sent through write.
std::string write(const proto::api::Capabilities& v) { return write_record(v); }
std::string write(const proto::api::ChallengeResponse& v) { return write_record(v); }
std::string write(const proto::api::CreateVaultResponse& v) { return write_record(v); }
std::string write(const proto::api::RegisterTokenResponse& v) { return write_record(v); }
std::string write(const proto::api::RevokeResponse& v) { return write_record(v); }
std::string write(const proto::api::PutSecretResponse& v) { return write_record(v); }
std::string write(const proto::api::RotationResponse& v) { return write_record(v); }
std::string write(const proto::api::DescriptorList& v) { return write_record(v); }
std::string write(const proto::api::VaultStatus& v) { return write_record(v); }
std::string write(const proto::api::TokenSelf& v) { return write_record(v); }
std::string write(const proto::api::SecretList& v) { return write_record(v); }
std::string write(const proto::api::SecretVersion& v) { return write_record(v); }
std::string write(const proto::api::VersionList& v) { return write_record(v); }
std::string write(const proto::children::ChildrenBlob& v) { return write_record(v); }
std::string write(const proto::revoked::RevokedTokens& v) { return write_record(v); }

std::string audit_page(const std::vector<proto::audit::AuditRow>& rows,
                       const std::optional<proto::audit::ChainHead>& head) {
    // Rows keep the order the caller gave them, and an empty head is passed on as empty.
    proto::api::AuditPage page;
    page.rows = rows;
    page.head = head;
    return write_record(page);
}

}  // namespace zv::server::wire
