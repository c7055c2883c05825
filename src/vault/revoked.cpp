// The owner's signed list of revoked tokens, kept by the server: every machine of the owner reads
// it before a rotation, so a token revoked anywhere gets no key again, whatever the server lists.
#include "vault/detail.hpp"
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;
// Reads the owner's revoked-token list from the server, checks it, and folds it into the handle's
// shared pins. A read goes from fetch to signature check to pin_revoked, which refuses a list
// older than the pinned one, or a different one at the same version. Adding a token wraps that
// read in a loop that signs the next version and sends it with the precondition the read returned.
constexpr int k_attempts = 5;
constexpr std::string_view k_what = "revoked-token list";

}  // namespace

// Version 0 stands for no list at all, so a server that answers "not found" after version 3 was
// pinned fails here as a rollback, because 0 < 3.
std::expected<void, error::Error> Handle::pin_revoked(const proto::revoked::RevokedTokens& list) const {
    std::lock_guard lock(shared_->pins_lock);
    auto& pin = shared_->pins.revoked;
    if (pin && list.version < pin->version)
        return std::unexpected(error::Error::Integrity{
            error::IntegrityFailure::VersionRollback{pin->version, list.version},
            label_ + ": integrity check failed: " + std::string(k_what) + " rollback: this client saw version " +
                std::to_string(pin->version) + ", the server now shows " +
                (list.version == 0 ? std::string("none") : std::to_string(list.version))});
    const proto::ids::Hash32 hash = list.hash();
    // Two different lists can both carry version 4; the version test above lets them through, and
    // only the hash tells them apart.
    if (pin && list.version == pin->version && hash != pin->hash)
        return std::unexpected(error::Error::Integrity{
            error::IntegrityFailure::BindingMismatch{std::string(k_what)},
            label_ + ": integrity check failed: the " + std::string(k_what) + " at version " +
                std::to_string(list.version) + " names other tokens than it did when this machine last read it"});
    if (!pin || list.version > pin->version) pin = RevokedPin{list.version, hash};
    // Runs for an unchanged list too. The flag is only set here, never cleared, so a later list
    // cannot bring a token back.
    for (const auto& id : list.revoked) shared_->pins.tokens[id].revoked = true;
    return {};
}

std::expected<RevokedRead, error::Error> Handle::revoked_list() const {
    auto owner_keys = owner();
    if (!owner_keys) return std::unexpected(std::move(owner_keys.error()));
    auto reply = api_.revoked_get_as(client::api::Auth::owner(owner_keys->get()));
    proto::revoked::RevokedTokens list;
    // NotFound keeps this value and the empty list, which lets record_revoked create the first
    // list.
    Pre pre = Pre::absent();
    if (reply) {
        notice(reply->expires_at);
        list = std::move(reply->value);
        // Signed by the owner: the server can replay a list, not make or shorten one.
        if (auto ok = list.verify(vault_id_, owner_sign_pub_); !ok)
            return std::unexpected(error::Error::integrity(label_, ok.error()));
        pre = Pre::live(list.version);
    } else if (!reply.error().is(ErrorCode::NotFound)) {
        return std::unexpected(api_error(reply.error()));
    }
    if (auto ok = pin_revoked(list); !ok) return std::unexpected(std::move(ok.error()));
    return RevokedRead{std::move(list.revoked), pre};
}

std::expected<void, error::Error> Handle::record_revoked(const proto::ids::TokenId& token) const {
    auto owner_keys = owner();
    if (!owner_keys) return std::unexpected(std::move(owner_keys.error()));
    const keys::owner::OwnerKeys& keys = *owner_keys;
    // Each turn reads the list again, because a lost race means another writer's tokens must be
    // carried into the next version.
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        auto read = revoked_list();
        if (!read) return std::unexpected(std::move(read.error()));
        proto::revoked::RevokedTokens list{detail::next_version(read->pre), std::move(read->revoked), {}};
        // Also ends the loop when another machine has added the same token in the meantime.
        if (list.lists(token)) return {};
        list.revoked.push_back(token);
        // Signed after the push, since the signature covers the version and the complete list.
        list.sig = keys.sign(proto::revoked::revoked_signing_input(vault_id_, list.version, list.revoked));
        auto reply = api_.revoked_put_as(client::api::Auth::owner(keys), list, read->pre);
        if (reply) {
            notice(*reply);
            if (auto ok = pin_revoked(list); !ok) return std::unexpected(std::move(ok.error()));
            return {};
        }
        const auto& e = reply.error();
        if (!e.is(ErrorCode::PreconditionFailed) && !e.is(ErrorCode::VersionMismatch))
            return std::unexpected(api_error(e));
    }
    return std::unexpected(error::Error::Other{label_ + ": the " + std::string(k_what) + " kept changing; try again"});
}

}  // namespace zv::vault
