// Opening a vault as its owner or with a token: every part of the server's answer is checked
// against the credential in hand before any key from it is used.
#include "proto/path.hpp"
#include "vault/handle.hpp"
#include "vault/detail.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
using proto::integrity::IntegrityError;

constexpr std::string_view k_not_accepted = "the token was not accepted: it is unknown, revoked, or its vault has expired";
constexpr std::string_view k_expired = "the token has expired";
constexpr std::string_view k_no_owner_bundle = "the server sent no owner bundle";

error::Error foreign(const std::string& label, std::string_view what) {
    return error::Error::integrity(label, IntegrityError::ForeignVault{std::string(what)});
}

// A deleted vault also comes back as Unauthorized, so owner_deleted is asked first; the broader
// not-found text covers the rest of that code.
error::Error owner_error(const client::api::ApiError& e, const std::string& label) {
    if (e.is(ErrorCode::Unauthorized)) {
        if (detail::owner_deleted(e)) return detail::deleted_vault(label);
        return error::Error::VaultNotFound{
            label, label + ": the server does not know this vault (it expired, was deleted, or was re-rooted)"};
    }
    return client::api::to_error(e, label);
}

error::Error token_refused(const client::api::ApiError& e) {
    if (e.is(ErrorCode::Unauthorized)) return error::Error::Auth{"unauthorized", std::string(k_not_accepted)};
    if (e.is(ErrorCode::TokenExpired)) return error::Error::Auth{"token_expired", std::string(k_expired)};
    return client::api::to_error(e, std::nullopt);
}

// Compares the plain fields of the status with the keys in hand, then verifies the descriptor, and
// only then opens the bundle. Each step relies on values the earlier ones have tied to the owner,
// so the order must stay.
[[nodiscard]] std::expected<View, error::Error> owner_view(const keys::owner::OwnerKeys& owner, const proto::api::VaultStatus& status,
                                             const std::string& label) {
    if (status.vault_id != owner.vault()) return std::unexpected(foreign(label, "vault id"));
    if (status.owner_sign_pub != owner.sign_pub()) return std::unexpected(foreign(label, "owner signing key"));
    if (status.owner_box_pub != owner.box_pub()) return std::unexpected(foreign(label, "owner box key"));
    if (proto::ids::VaultId::from_owner_sign_pub(owner.sign_pub().bytes()) != owner.vault())
        return std::unexpected(foreign(label, "owner signing key"));
    auto descriptor = status.descriptor.verify(owner.sign_pub());
    if (!descriptor) return std::unexpected(error::Error::integrity(label, descriptor.error()));
    if (descriptor->vault_id != owner.vault()) return std::unexpected(foreign(label, "descriptor's vault id"));
    // The status states the generation a second time, outside the signed descriptor. Both end up
    // in the view, so they have to agree: 4 in the status against 5 in the descriptor is a
    // mismatch.
    if (descriptor->generation != status.generation)
        return std::unexpected(error::Error::integrity(label, IntegrityError::Mismatch{"generation"}));
    if (!status.owner_bundle) return std::unexpected(error::Error::Other{std::string(k_no_owner_bundle)});
    auto full = owner.open_own_bundle(*status.owner_bundle, descriptor->generation);
    if (!full) return std::unexpected(keys::to_error(full.error(), label + ": the owner bundle"));
    if (!full->matches(*descriptor)) return std::unexpected(foreign(label, "owner bundle"));
    // The fields go by position: token expiry, status, allow list, bundle, descriptor, scope. An
    // owner has no expiry, allow list or scope here, so those stay empty; token_view leaves the
    // status empty instead.
    return View{std::nullopt, status, std::nullopt, keys::bundle::Bundle(std::move(*full)), *descriptor, std::nullopt};
}

// For a token, the owner's signing key is learned from the server's reply and not from the
// credential, so it travels with the view until open_token hands it to make.
struct TokenView {
    View view;
    proto::ids::Key32 owner_sign_pub;
};

[[nodiscard]] std::expected<TokenView, error::Error> token_view(const keys::token::TokenKeys& keys, const proto::api::TokenSelf& self,
                                                  const std::string& label) {
    if (self.vault_id != keys.vault_id()) return std::unexpected(foreign(label, "vault id"));
    if (self.token_id != keys.token_id()) return std::unexpected(foreign(label, "token id"));
    // A null scope means a word this client has no value for, and unknown_word() is dereferenced
    // only in that case. The bundle below is opened for a known scope, so there is nothing to go
    // on with.
    const proto::api::Scope* scope = self.scope.get();
    if (scope == nullptr)
        return std::unexpected(error::Error::Invalid{
            "unsupported_by_client", label + ": this token has scope " + proto::path::quote(*self.scope.unknown_word()) +
                                         ", which this client does not know"});
    // The signing key arrives in the same reply as the things it signs, so it proves nothing until
    // the vault id derived from it equals the one the token carries. The descriptor and the bundle
    // are both checked with this key, so this test has to precede them.
    if (proto::ids::VaultId::from_owner_sign_pub(self.owner_sign_pub.bytes()) != keys.vault_id())
        return std::unexpected(foreign(label, "owner signing key"));
    auto descriptor = self.descriptor.verify(self.owner_sign_pub);
    if (!descriptor) return std::unexpected(error::Error::integrity(label, descriptor.error()));
    if (descriptor->vault_id != keys.vault_id()) return std::unexpected(foreign(label, "descriptor's vault id"));
    auto bundle = keys.open_bundle(self.bundle, self.owner_sign_pub, *scope, descriptor->generation);
    if (!bundle) return std::unexpected(keys::to_error(bundle.error(), label + ": the token's bundle"));
    if (!bundle->matches(*descriptor)) return std::unexpected(foreign(label, "token bundle"));
    return TokenView{View{self.expires_at, std::nullopt, self.allow_list, std::move(*bundle), *descriptor, *scope},
                     self.owner_sign_pub};
}

}  // namespace

std::expected<Handle, error::Error> Handle::open_owner(const client::api::Api& api, const keys::node::NodeKey& node,
                                                       std::string label) {
    if (auto ok = api.require_protocol(); !ok) return std::unexpected(client::api::to_error(ok.error(), label));
    keys::owner::OwnerKeys owner = node.owner();
    auto status = api.status(client::api::Auth::owner(owner));
    if (!status) return std::unexpected(owner_error(status.error(), label));
    auto view = owner_view(owner, status->value, label);
    if (!view) return std::unexpected(std::move(view.error()));
    // Copied out first: the owner keys are moved into the credential in the call below, and the
    // order in which arguments are evaluated is not fixed, so reading the key there could find a
    // moved-from object.
    const proto::ids::Key32 sign_pub = owner.sign_pub();
    Handle handle = make(api, Credential{std::move(owner)}, std::move(label), std::move(*view), sign_pub);
    handle.notice(status->expires_at);
    return handle;
}

// Takes the keys by value because the handle's credential keeps them. They are moved there only
// after the request and token_view have used them, so these steps may not be reordered.
std::expected<Handle, error::Error> Handle::open_token(const client::api::Api& api, keys::token::TokenKeys keys,
                                                       std::string label) {
    if (auto ok = api.require_protocol(); !ok) return std::unexpected(client::api::to_error(ok.error(), label));
    auto self = api.token_self_as(client::api::Auth::token(keys));
    if (!self) return std::unexpected(token_refused(self.error()));
    auto checked = token_view(keys, self->value, label);
    if (!checked) return std::unexpected(std::move(checked.error()));
    Handle handle =
        make(api, Credential{std::move(keys)}, std::move(label), std::move(checked->view), checked->owner_sign_pub);
    handle.notice(self->expires_at);
    return handle;
}

}  // namespace zv::vault
