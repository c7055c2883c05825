/*
 * Builds an open handle from a verified view and answers the small questions its operations share.
 * The factory puts the view, the first descriptor pin and the expiry state into one heap block,
 * which stays at its address when the handle moves. Accessors take the current view as a snapshot,
 * while expiry times from replies pass through a single notice that records them and warns at most
 * once per handle.
 */
#include "vault/handle.hpp"

#include <chrono>
#include <limits>

#include "client/http.hpp"
#include "seal/keys.hpp"
#include "vault/detail.hpp"

namespace zv::vault {

namespace {

// Stands for "nothing announced yet", since the atomic holds a plain integer; last_expiry() turns
// it back into an empty optional.
constexpr std::int64_t k_no_expiry = std::numeric_limits<std::int64_t>::min();

}  // namespace

bool expiry_due(std::int64_t at, std::int64_t now) noexcept {
    // A signed difference that cannot overflow: anything far in the past is due, far ahead is not.
    if (at < 0 && now > 0 && at < std::numeric_limits<std::int64_t>::min() + now) return true;
    if (at > 0 && now < 0 && at > std::numeric_limits<std::int64_t>::max() + now) return false;
    // The bound is strict: 1209599 seconds ahead is due, 1209600 is not.
    return at - now <= k_expiry_warning_secs - 1;
}

std::string short_index(const proto::ids::NameHmac& index) { return index.to_hex().substr(0, 8); }

std::string Handle::record_words(const View& view, RecordKind kind, const proto::ids::NameHmac& index,
                                 crypto::ByteView name_ct) const {
    // The name is opened under this view's own vault id and generation, so the ciphertext must
    // come from the same generation as the view.
    const auto& d = view.descriptor;
    const std::string word(kind_word(kind));
    if (auto name = view.bundle.name_key().open_name({d.vault_id, d.generation, kind}, index, name_ct))
        return word + " " + *name;
    return word + " #" + short_index(index);
}

std::string_view kind_word(RecordKind kind) noexcept { return proto::record::to_string(kind); }

std::uint64_t now_secs() noexcept { return client::now(); }

Handle Handle::make(const client::api::Api& api, Credential credential, std::string label, View view,
                    const proto::ids::Key32& owner_sign_pub) {
    auto shared = std::make_unique<Shared>();
    shared->pins.descriptor = DescriptorPin{view.descriptor.generation, view.descriptor.hash()};
    // Copied out here because the view is moved away below, before the constructor needs the id.
    const proto::ids::VaultId vault_id = view.descriptor.vault_id;
    const auto prepare = [](const crypto::Secret* key) -> std::optional<crypto::age::Identity> {
        if (key == nullptr) return std::nullopt;
        auto id = seal::keys::identity_of(key->view());
        if (!id) return std::nullopt;  // opening with the key itself then reports it
        return std::move(*id);
    };
    // Both identities must be set before the view is moved into its shared, const form.
    view.secret_identity = prepare(view.bundle.secret_key());
    view.config_identity = prepare(view.bundle.config_key());
    shared->view = std::make_shared<const View>(std::move(view));
    // A zero left here would read as an expiry announced for 1970.
    shared->last_expiry.store(k_no_expiry);
    return Handle(api, std::move(credential), std::move(label), vault_id, owner_sign_pub, std::move(shared));
}

ViewPtr Handle::view() const {
    // The lock covers only the pointer copy; the caller's snapshot stays alive and unchanged after
    // it is released.
    std::shared_lock lock(shared_->view_lock);
    return shared_->view;
}

std::expected<std::reference_wrapper<const keys::owner::OwnerKeys>, error::Error> Handle::owner() const {
    // The reference points into this handle, so it must not outlive the handle or a move of it.
    if (const auto* keys = std::get_if<keys::owner::OwnerKeys>(&credential_.value)) return std::cref(*keys);
    return std::unexpected(error::Error::Forbidden{label_ + ": this needs the owner key, not a token"});
}

std::optional<proto::api::Scope> Handle::scope() const { return view()->scope; }

proto::ids::NameHmac Handle::hmac(std::string_view name) const {
    // The index is computed for the secret kind, not for configs.
    return view()->bundle.name_key().index(RecordKind::Secret, crypto::as_bytes(name));
}

std::optional<proto::api::VaultStatus> Handle::status() const { return view()->status; }

std::optional<std::int64_t> Handle::token_expires_at() const { return view()->token_expires_at; }

std::optional<std::int64_t> Handle::last_expiry() const noexcept {
    const std::int64_t at = shared_->last_expiry.load();
    if (at == k_no_expiry) return std::nullopt;
    return at;
}

void Handle::notice(std::optional<std::int64_t> expires_at) const {
    if (!expires_at) return;
    shared_->last_expiry.store(*expires_at);
    const auto now = static_cast<std::int64_t>(now_secs());
    if (!expiry_due(*expires_at, now)) return;
    // The exchange lets one thread alone raise the event; later expiries are still recorded above,
    // but silently.
    if (!shared_->expiry_warned.exchange(true)) api_.events->expiry(label_, *expires_at);
}

client::api::Auth Handle::auth() const {
    if (const auto* owner = std::get_if<keys::owner::OwnerKeys>(&credential_.value))
        return client::api::Auth::owner(*owner);
    return client::api::Auth::token(std::get<keys::token::TokenKeys>(credential_.value));
}

error::Error Handle::api_error(const client::api::ApiError& e) const { return client::api::to_error(e, label_); }

}  // namespace zv::vault
