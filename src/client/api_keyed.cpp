// The endpoints that take one kind of keys: the signature names the owner or the token.
#include "client/api.hpp"
#include "keys/owner.hpp"
#include "keys/token.hpp"

namespace zv::client::api {

// The parameter type decides the signer: owner keys do not fit here, so a wrong credential fails
// to compile. Callers of token_self_as have no such check.
std::expected<Answer<proto::api::TokenSelf>, ApiError> Api::token_self(const keys::token::TokenKeys& keys) const {
    return token_self_as(Auth::token(keys));
}

// Reads the list that children_put replaces, signed with the same kind of keys.
std::expected<Answer<proto::children::ChildrenBlob>, ApiError> Api::children_get(
    const keys::owner::OwnerKeys& keys) const {
    return children_get_as(Auth::owner(keys));
}

// The precondition is passed on unchanged, so a conflict comes back as an error and is not retried
// here.
std::expected<std::optional<std::int64_t>, ApiError> Api::children_put(const keys::owner::OwnerKeys& keys,
                                                                       const proto::children::ChildrenBlob& blob,
                                                                       const Pre& pre) const {
    return children_put_as(Auth::owner(keys), blob, pre);
}

// The owner's keys sign even this first request, before the vault exists.
std::expected<Answer<proto::api::CreateVaultResponse>, ApiError> Api::create_vault(
    const keys::owner::OwnerKeys& keys, const proto::api::CreateVaultRequest& request) const {
    return create_vault_as(Auth::owner(keys), request);
}

// The owner signs, not the token being registered.
std::expected<Answer<proto::api::RegisterTokenResponse>, ApiError> Api::register_token(
    const keys::owner::OwnerKeys& keys, const proto::api::RegisterTokenRequest& request) const {
    return register_token_as(Auth::owner(keys), request);
}

std::expected<Answer<proto::api::RotationResponse>, ApiError> Api::rotate(
    const keys::owner::OwnerKeys& keys, const proto::api::RotationRequest& request) const {
    return rotate_as(Auth::owner(keys), request);
}

}  // namespace zv::client::api
