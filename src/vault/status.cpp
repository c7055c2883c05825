// A fresh status, checked against what the handle pinned when it opened, and the question
// whether the vault has moved to another generation since.
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::integrity::IntegrityError;

}  // namespace

std::expected<proto::api::VaultStatus, error::Error> Handle::refresh_status() const {
    auto reply = api_.status(auth());
    if (!reply) return std::unexpected(api_error(reply.error()));
    notice(reply->expires_at);
    proto::api::VaultStatus& status = reply->value;
    const auto foreign = [&](std::string_view what) {
        return std::unexpected(error::Error::integrity(label_, IntegrityError::ForeignVault{std::string(what)}));
    };
    // A status naming another vault is reported under the owner key too: the key is the anchor.
    if (status.owner_sign_pub != owner_sign_pub_ || status.vault_id != vault_id_) return foreign("owner signing key");
    const auto derived = proto::ids::VaultId::from_owner_sign_pub(owner_sign_pub_.bytes());
    if (derived != vault_id_) return foreign("owner signing key");
    auto descriptor = status.descriptor.verify(owner_sign_pub_);
    if (!descriptor) return std::unexpected(error::Error::integrity(label_, descriptor.error()));
    if (descriptor->vault_id != derived) return foreign("descriptor's vault id");
    return std::move(status);
}

std::expected<void, error::Error> Handle::moved_on(std::uint32_t generation) const {
    auto status = refresh_status();
    // A status that cannot be had is no evidence of a move; the caller reports its own error.
    if (!status || status->generation == generation) return {};
    return std::unexpected(error::Error::StaleGeneration{
        label_, label_ + ": the vault moved to generation " + std::to_string(status->generation) +
                    " since this handle was opened, so its records are under new keys; refresh it"});
}

}  // namespace zv::vault
