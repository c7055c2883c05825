#pragma once
// The typed client of the storage server's HTTP JSON API for one server: the one generic `call`
// every endpoint goes through, the cached capabilities, and the endpoint operations.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/api_error.hpp"
#include "client/events.hpp"
#include "client/transport.hpp"
#include "crypto/secret.hpp"
#include "keys/owner.hpp"
#include "keys/token.hpp"
#include "proto/api.hpp"
#include "proto/record.hpp"
#include "proto/sig.hpp"
#include "proto/children.hpp"
#include "proto/revoked.hpp"
#include "proto/ids.hpp"

namespace zv::client::api {

// A credential's request signing, borrowed for one call: anything with
// `sign_request(const proto::sig::RequestParts&, std::int64_t ts) -> proto::sig::SigParams`.
class Signer {
public:
    template <class Keys>
    explicit Signer(const Keys& keys) : keys_(&keys), sign_(&sign_with<Keys>) {}
    proto::sig::SigParams sign_request(const proto::sig::RequestParts& parts, std::int64_t ts) const {
        return sign_(keys_, parts, ts);
    }

private:
    template <class Keys>
    static proto::sig::SigParams sign_with(const void* keys, const proto::sig::RequestParts& parts,
                                           std::int64_t ts) {
        return static_cast<const Keys*>(keys)->sign_request(parts, ts);
    }
    const void* keys_;
    proto::sig::SigParams (*sign_)(const void*, const proto::sig::RequestParts&, std::int64_t);
};

// Who signs one call.
struct Auth {
    struct None {};
    struct Owner {
        Signer signer;
    };
    struct Token {
        Signer signer;
    };
    std::variant<None, Owner, Token> value;

    static Auth none() { return {None{}}; }
    template <class Keys>
    static Auth owner(const Keys& keys) {
        return {Owner{Signer(keys)}};
    }
    template <class Keys>
    static Auth token(const Keys& keys) {
        return {Token{Signer(keys)}};
    }
};

// The state a writer believes in; it becomes the write's precondition header.
struct Pre {
    struct Absent {};
    struct Deleted {
        std::uint64_t version = 0;
    };
    struct Live {
        std::uint64_t version = 0;
    };
    std::variant<Absent, Deleted, Live> value;

    static Pre absent() { return {Absent{}}; }
    static Pre deleted(std::uint64_t version) { return {Deleted{version}}; }
    static Pre live(std::uint64_t version) { return {Live{version}}; }

    // ("if-none-match", "*") or ("if-match", the version in decimal).
    std::pair<std::string_view, std::string> header() const;
};
// A conflict stated with the write's precondition: absent and deleted both mean "absent".
error::Error conflict_error(std::string name, const Pre& pre, std::optional<std::uint64_t> current, bool deletion);


template <class T>
struct Answer {
    T value;
    std::optional<std::int64_t> expires_at;
};

// Reads a reply body as a protocol record.
template <class T>
[[nodiscard]] json::Result<T> read_record(crypto::ByteView body) {
    return proto::api::read<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// A successful (2xx) reply.
struct Reply {
    std::optional<std::int64_t> expires_at;
    crypto::Bytes body;
    std::optional<std::string> etag;
    std::uint16_t status = 0;

    template <class T>
    [[nodiscard]] std::expected<Answer<T>, ApiError> json() && {
        auto record = read_record<T>(body);
        if (!record) return std::unexpected(ApiError{ApiError::Unexpected{std::move(record.error().message)}});
        return Answer<T>{std::move(*record), expires_at};
    }
};

// The "x-zv-expires-at" text as signed 64-bit seconds; nothing when it does not read as one.
std::optional<std::int64_t> parse_expiry(std::string_view text);

class Api {
public:
    // A client over the transport, with no event sink and nothing cached yet.
    static Api shared(transport::SharedTransport transport);

    // Copies are clones: they share the transport, the sink and the capabilities cell.
    transport::SharedTransport transport;
    events::SharedEvents events;

    // A `rate_limited` refusal naming a wait (retry-after) is waited out, a minute at most in all
    // and until Ctrl-C, and the request sent again signed afresh, when it is a read or a write with
    // a precondition; the first wait of a client and its clones is announced to its sink.
    [[nodiscard]] std::expected<Reply, ApiError> call(transport::Method method, std::string_view path,
                                        std::optional<crypto::ByteView> body, const Auth& auth,
                                        const std::optional<Pre>& pre) const;

    // Fetched at most once per client and its clones; a 404 is cached as "no document".
    [[nodiscard]] std::expected<std::optional<proto::api::Capabilities>, ApiError> capabilities() const;
    [[nodiscard]] std::expected<void, ApiError> require_protocol() const;

    // Endpoints: one request of the server's API each.
    [[nodiscard]] std::expected<Answer<proto::api::TokenSelf>, ApiError> token_self(const keys::token::TokenKeys& keys) const;
    [[nodiscard]] std::expected<Answer<proto::api::VaultStatus>, ApiError> status(const Auth& auth) const;
    [[nodiscard]] std::expected<Answer<proto::api::DescriptorList>, ApiError> descriptors(const Auth& auth,
                                                                           std::uint32_t after) const;
    [[nodiscard]] std::expected<Answer<proto::children::ChildrenBlob>, ApiError> children_get(
        const keys::owner::OwnerKeys& keys) const;
    // Only the reply's expiry: the body of a success is not read.
    [[nodiscard]] std::expected<std::optional<std::int64_t>, ApiError> children_put(const keys::owner::OwnerKeys& keys,
                                                                      const proto::children::ChildrenBlob& blob,
                                                                      const Pre& pre) const;
    [[nodiscard]] std::expected<Answer<proto::api::ChallengeResponse>, ApiError> challenge() const;
    [[nodiscard]] std::expected<Answer<proto::api::CreateVaultResponse>, ApiError> create_vault(
        const keys::owner::OwnerKeys& keys, const proto::api::CreateVaultRequest& request) const;
    [[nodiscard]] std::expected<Answer<proto::api::RegisterTokenResponse>, ApiError> register_token(
        const keys::owner::OwnerKeys& keys, const proto::api::RegisterTokenRequest& request) const;
    [[nodiscard]] std::expected<Answer<proto::api::RevokeResponse>, ApiError> report_token(
        const proto::api::ReportTokenRequest& request) const;
    // Deletes the vault; with a revision, only while the vault is still at it ("if-match"), so a
    // write since then refuses the deletion with "precondition_failed". Only the reply's expiry.
    [[nodiscard]] std::expected<std::optional<std::int64_t>, ApiError> delete_vault(
        const Auth& auth, std::optional<std::uint64_t> revision) const;
    [[nodiscard]] std::expected<Answer<proto::api::RevokeResponse>, ApiError> revoke(const Auth& auth,
                                                                      const proto::ids::TokenId& token) const;
    // One page of 500, continuing after the given name index.
    [[nodiscard]] std::expected<Answer<proto::api::SecretList>, ApiError> list(
        const Auth& auth, proto::record::RecordKind kind, const std::optional<proto::ids::NameHmac>& after) const;
    [[nodiscard]] std::expected<Answer<proto::api::VersionList>, ApiError> versions(const Auth& auth,
                                                                     proto::record::RecordKind kind,
                                                                     const proto::ids::NameHmac& name) const;
    // The latest version, or the one named.
    [[nodiscard]] std::expected<Answer<proto::api::SecretVersion>, ApiError> record(const Auth& auth,
                                                                     proto::record::RecordKind kind,
                                                                     const proto::ids::NameHmac& name,
                                                                     std::optional<std::uint64_t> version) const;
    [[nodiscard]] std::expected<Answer<proto::api::PutSecretResponse>, ApiError> put(const Auth& auth,
                                                                      proto::record::RecordKind kind,
                                                                      const proto::ids::NameHmac& name,
                                                                      const proto::api::PutSecretRequest& request,
                                                                      const Pre& pre) const;
    // `delete` itself is a keyword.
    [[nodiscard]] std::expected<Answer<proto::api::PutSecretResponse>, ApiError> delete_secret(
        const Auth& auth, proto::record::RecordKind kind, const proto::ids::NameHmac& name,
        const proto::api::DeleteRecordRequest& request, const Pre& pre) const;
    [[nodiscard]] std::expected<Answer<proto::api::RotationResponse>, ApiError> rotate(
        const keys::owner::OwnerKeys& keys, const proto::api::RotationRequest& request) const;
    // One page of up to 1000 rows after the given sequence number.
    [[nodiscard]] std::expected<Answer<proto::api::AuditPage>, ApiError> audit(const Auth& auth, std::uint64_t after) const;

    // The endpoints above that take one kind of keys, signed by whatever credential is given.
    [[nodiscard]] std::expected<Answer<proto::api::TokenSelf>, ApiError> token_self_as(const Auth& auth) const;
    [[nodiscard]] std::expected<Answer<proto::children::ChildrenBlob>, ApiError> children_get_as(const Auth& auth) const;
    [[nodiscard]] std::expected<std::optional<std::int64_t>, ApiError> children_put_as(const Auth& auth,
                                                                         const proto::children::ChildrenBlob& blob,
                                                                         const Pre& pre) const;
    // The owner's signed list of revoked tokens; `not_found` while it has none.
    [[nodiscard]] std::expected<Answer<proto::revoked::RevokedTokens>, ApiError> revoked_get_as(const Auth& auth) const;
    [[nodiscard]] std::expected<std::optional<std::int64_t>, ApiError> revoked_put_as(
        const Auth& auth, const proto::revoked::RevokedTokens& list, const Pre& pre) const;
    [[nodiscard]] std::expected<Answer<proto::api::CreateVaultResponse>, ApiError> create_vault_as(
        const Auth& auth, const proto::api::CreateVaultRequest& request) const;
    [[nodiscard]] std::expected<Answer<proto::api::RegisterTokenResponse>, ApiError> register_token_as(
        const Auth& auth, const proto::api::RegisterTokenRequest& request) const;
    [[nodiscard]] std::expected<Answer<proto::api::RotationResponse>, ApiError> rotate_as(
        const Auth& auth, const proto::api::RotationRequest& request) const;

private:
    // Only `shared` makes one, so every client has a transport and a capabilities cell.
    Api() = default;
    struct CapabilitiesCell;
    std::shared_ptr<CapabilitiesCell> capabilities_cell_;
    struct Waiting;
    std::shared_ptr<Waiting> waiting_;
};

}  // namespace zv::client::api
