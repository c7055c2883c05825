/*
 * Declares the boundary between the endpoints and JSON: request bodies come in as text and leave
 * as typed records, and reply records leave as text. Status codes and headers are not dealt with
 * here; the endpoints add them around the returned string.
 */
#pragma once
// The JSON bodies zv-server reads and writes, through the protocol's own readers and writers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/api.hpp"
#include "proto/audit.hpp"
#include "proto/audit_chain.hpp"
#include "proto/children.hpp"
#include "proto/revoked.hpp"

namespace zv::server::wire {

// Holds either the parsed record or a readable reason for the failure, so test it before
// dereferencing. Parsing does not check signatures, which is left to the endpoints.
template <class T>
using Read = std::expected<T, std::string>;

Read<proto::api::ChallengeRequest> challenge_request(std::string_view body);
Read<proto::api::CreateVaultRequest> create_vault_request(std::string_view body);
Read<proto::api::RegisterTokenRequest> register_token_request(std::string_view body);
Read<proto::api::ReportTokenRequest> report_token_request(std::string_view body);
Read<proto::api::PutSecretRequest> put_request(std::string_view body);
Read<proto::api::DeleteRecordRequest> delete_request(std::string_view body);
Read<proto::api::RotationRequest> rotation_request(std::string_view body);
Read<proto::children::ChildrenBlob> children_blob(std::string_view body);
Read<proto::revoked::RevokedTokens> revoked_list(std::string_view body);

// The message need not be valid UTF-8; one that cannot be written is replaced by a general text
// under the same code.
std::string error_body(proto::api::ErrorCode code, std::string_view message);
// The argument's type picks the overload, and the result is a complete body with no failure to
// handle.
std::string write(const proto::api::Capabilities& v);
std::string write(const proto::api::ChallengeResponse& v);
std::string write(const proto::api::CreateVaultResponse& v);
std::string write(const proto::api::RegisterTokenResponse& v);
std::string write(const proto::api::RevokeResponse& v);
std::string write(const proto::api::PutSecretResponse& v);
std::string write(const proto::api::RotationResponse& v);
std::string write(const proto::api::DescriptorList& v);
std::string write(const proto::api::VaultStatus& v);
std::string write(const proto::api::TokenSelf& v);
std::string write(const proto::api::SecretList& v);
std::string write(const proto::api::SecretVersion& v);
std::string write(const proto::api::VersionList& v);
std::string write(const proto::children::ChildrenBlob& v);
std::string write(const proto::revoked::RevokedTokens& v);
std::string audit_page(const std::vector<proto::audit::AuditRow>& rows,
                       const std::optional<proto::audit::ChainHead>& head);

}  // namespace zv::server::wire
