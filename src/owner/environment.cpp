// An environment opened by its owner: minting, revoking and listing its tokens.
#include "owner/environment.hpp"

#include <algorithm>
#include <cstdint>

#include "keys/bundle.hpp"
#include "keys/random.hpp"
#include "keys/token.hpp"
#include "owner/owner_error.hpp"
#include "proto/codec.hpp"

namespace zv::owner::env {

std::expected<Environment, error::Error> Environment::create(vault::Handle handle, proto::path::EnvPath path) {
    auto status = handle.status();
    if (!status) return std::unexpected(to_error(OwnerError::NotOwner{path.to_string()}));
    return Environment(std::make_shared<vault::Handle>(std::move(handle)), std::move(*status), std::move(path));
}

std::expected<MintedToken, error::Error> Environment::mint(proto::api::Scope scope, std::uint64_t ttl_secs,
                                                           const std::vector<std::string>& allow_list) const {
    const vault::Handle& handle = *handle_;
    if (!status.tokens) return std::unexpected(to_error(OwnerError::NoTokenList{path.to_string()}));
    for (const auto& token : *status.tokens) {
        if (const std::string* word = token.scope.unknown_word())
            return std::unexpected(error::Error::Invalid{
                "unsupported_by_client", path.to_string() + ": token " + token.token_id.to_hex() + " has scope " +
                                             proto::path::quote(*word) +
                                             ", which this client does not know; upgrade before minting"});
    }
    std::optional<std::vector<proto::ids::NameHmac>> indexes;
    if (!allow_list.empty()) {
        indexes.emplace();
        for (const auto& name : allow_list) indexes->push_back(handle.hmac(name));
    }
    auto owner = handle.owner();
    if (!owner) return std::unexpected(std::move(owner.error()));
    const vault::ViewPtr view = handle.view();
    const auto* full = view->bundle.get_if<keys::bundle::FullBundle>();
    if (full == nullptr)
        return std::unexpected(error::Error::Forbidden{
            handle.label() + ": this needs every key of the vault (the owner, or an admin token)"});

    const crypto::Secret id_bytes = keys::random::random_bytes<16>();
    const proto::ids::TokenId token_id = *proto::ids::TokenId::from_bytes(id_bytes.view());
    // Derived from the owner's keys, so that a rotation can later recognise this token as issued;
    // a list of names enters as the names, which every generation shares.
    const crypto::Secret secret = indexes ? owner->get().token_secret_named(token_id, scope.bundle_code(), allow_list)
                                          : owner->get().token_secret(token_id, scope.bundle_code(), indexes);
    const auto token_keys = keys::token::TokenKeys::from_parts(token_id, handle.vault_id(), secret);
    auto sealed = keys::bundle::seal_for_scope(owner->get(), token_keys.box_pub(), token_id, scope, *full);
    if (!sealed)
        return std::unexpected(keys::to_error(
            sealed.error(), handle.label() + ": minting a " + std::string(scope.word()) + " token"));

    proto::api::RegisterTokenRequest request;
    request.token_id = token_id;
    request.auth_pub = token_keys.auth_pub();
    request.box_pub = token_keys.box_pub();
    request.scope = scope;
    request.ttl_secs = ttl_secs;
    request.allow_list = std::move(indexes);
    request.generation = full->generation;
    request.bundle = std::move(*sealed);
    if (indexes) request.allow_names = proto::ids::B64(owner->get().seal_allow_names(allow_list));
    const auto minted_at = static_cast<std::int64_t>(vault::now_secs());
    auto reply = handle.register_token(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The owner's own bound on the token's life, so a server that later states a later expiry
    // still never gets a bundle sealed to it after this one.
    std::int64_t expires_at = reply->expires_at;
    if (ttl_secs != 0 && ttl_secs < static_cast<std::uint64_t>(INT64_MAX - minted_at))
        expires_at = std::min(expires_at, minted_at + static_cast<std::int64_t>(ttl_secs));
    handle.pin_token(token_id, expires_at, false);

    MintedToken minted;
    minted.token = proto::codec::TokenString::encode(token_id, handle.vault_id(), secret);
    minted.token_id = reply->token_id;
    minted.scope = scope;
    minted.expires_at = reply->expires_at;
    return minted;
}

std::expected<Revocation, error::Error> Environment::revoke(const proto::ids::TokenId& token_id, bool rotate) const {
    const vault::Handle& handle = *handle_;
    const proto::api::TokenSummary* found = nullptr;
    if (status.tokens) {
        for (const auto& token : *status.tokens) {
            if (token.token_id == token_id) {
                found = &token;
                break;
            }
        }
    }
    if (found == nullptr) {
        // Revoked here before and gone from the list: the revocation went through, its reply was lost.
        const auto pins = handle.pins();
        const auto pin = pins.tokens.find(token_id);
        if (!status.tokens || pin == pins.tokens.end() || !pin->second.revoked)
            return std::unexpected(error::Error::NotFound{path.to_string() + " has no token " + token_id.to_hex()});
        Revocation outcome{proto::api::TolerantScope::known(proto::api::Scope::Meta), std::nullopt, true};
        if (rotate) {
            // Whether the lost run rotated is unknown; one more rotation is harmless.
            auto generation = handle.rotate({});
            if (!generation) return std::unexpected(std::move(generation.error()));
            outcome.rotated_to = *generation;
        }
        return outcome;
    }
    Revocation outcome{found->scope, std::nullopt};
    // Recorded before anything is sent: whatever the server answers or lists later, this token
    // gets no key from this owner again.
    handle.pin_token(token_id, std::nullopt, true);
    // And where every other machine of the owner finds it before it seals keys to anyone.
    if (auto recorded = handle.record_revoked(token_id); !recorded) return std::unexpected(std::move(recorded.error()));
    if (rotate) {
        const proto::ids::TokenId ids[] = {token_id};
        auto generation = handle.rotate(ids);
        if (!generation) return std::unexpected(std::move(generation.error()));
        outcome.rotated_to = *generation;
        return outcome;
    }
    if (auto revoked = handle.revoke(token_id); !revoked) return std::unexpected(std::move(revoked.error()));
    const proto::api::Scope* known = outcome.scope.get();
    if (known == nullptr || known->value() != proto::api::Scope::Meta) {
        handle.api().events->warning({client::events::Warning::Revoked{
            path.to_string(), token_id.to_hex(), outcome.scope.to_string(), outcome.held_keys()}});
    }
    return outcome;
}

std::expected<std::vector<TokenInfo>, error::Error> Environment::tokens() const {
    const vault::Handle& handle = *handle_;
    if (!status.tokens) return std::unexpected(to_error(OwnerError::NoTokenList{path.to_string()}));
    const std::vector<proto::api::TokenSummary> summaries = *status.tokens;
    auto items = handle.list();
    if (!items) return std::unexpected(std::move(items.error()));
    const NameMap names = name_map(*items);
    std::vector<TokenInfo> out;
    out.reserve(summaries.size());
    for (const auto& summary : summaries) out.push_back(TokenInfo::from(summary, names));
    return out;
}

}  // namespace zv::owner::env
