// Trust on first use: the pinned descriptor may only be followed by descriptors that chain from
// it, and no record may be served below the highest version seen.
#include <algorithm>

#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::integrity::IntegrityError;

// The earlier known expiry wins (0 is none known); a revocation is never undone.
void merge_token(TokenPin& into, const TokenPin& from) {
    if (from.expires_at != 0 && (into.expires_at == 0 || from.expires_at < into.expires_at))
        into.expires_at = from.expires_at;
    into.revoked = into.revoked || from.revoked;
}

}  // namespace

Pins Handle::pins() const {
    std::lock_guard lock(shared_->pins_lock);
    return shared_->pins;
}

std::expected<void, error::Error> Handle::set_pins(Pins pins) {
    if (pins.descriptor) {
        const ViewPtr snapshot = view();
        if (auto ok = check_descriptor_pin(*pins.descriptor, snapshot->descriptor); !ok) return ok;
    }
    std::lock_guard lock(shared_->pins_lock);
    // The handle's own descriptor pin stays: after the check it is the newer or equal one.
    shared_->pins.secrets = std::move(pins.secrets);
    shared_->pins.configs = std::move(pins.configs);
    for (const auto& [id, token] : pins.tokens) merge_token(shared_->pins.tokens[id], token);
    auto& revoked = shared_->pins.revoked;
    if (pins.revoked && (!revoked || revoked->version < pins.revoked->version)) revoked = pins.revoked;
    return {};
}

void Handle::pin_token(const proto::ids::TokenId& token, std::optional<std::int64_t> expires_at, bool revoked) const {
    std::lock_guard lock(shared_->pins_lock);
    merge_token(shared_->pins.tokens[token], TokenPin{expires_at.value_or(0), revoked});
}

std::vector<proto::ids::TokenId> Handle::dead_tokens(const std::vector<proto::api::TokenSummary>& listed,
                                                     std::int64_t now) const {
    std::lock_guard lock(shared_->pins_lock);
    std::vector<proto::ids::TokenId> dead;
    for (const auto& t : listed) {
        // The server may state a later expiry than it registered, never move one this owner knows.
        std::int64_t expires_at = t.expires_at;
        bool revoked = false;
        if (auto it = shared_->pins.tokens.find(t.token_id); it != shared_->pins.tokens.end()) {
            if (it->second.expires_at != 0) expires_at = std::min(expires_at, it->second.expires_at);
            revoked = it->second.revoked;
        }
        if (revoked || expires_at <= now) dead.push_back(t.token_id);
    }
    return dead;
}

void Handle::pin_descriptor(const proto::descriptor::Descriptor& descriptor) const {
    std::lock_guard lock(shared_->pins_lock);
    auto& pin = shared_->pins.descriptor;
    if (!pin || pin->generation < descriptor.generation) pin = DescriptorPin{descriptor.generation, descriptor.hash()};
}

std::expected<void, error::Error> Handle::check_not_retired(const View& view, std::string_view writing) const {
    std::lock_guard lock(shared_->pins_lock);
    const auto& pin = shared_->pins.descriptor;
    if (!pin || pin->generation <= view.descriptor.generation) return {};
    // A record write says what the server would have said of it, had it been sent.
    if (!writing.empty()) return std::unexpected(stale_write(writing));
    return std::unexpected(error::Error::StaleGeneration{
        label_, label_ + ": the vault was rotated to generation " + std::to_string(pin->generation) +
                    " since this handle was opened, so its keys are retired; open it again"});
}

std::expected<void, error::Error> Handle::check_version(RecordKind kind, const proto::ids::NameHmac& index,
                                                        std::uint64_t version) const {
    return check_version(kind, index, version, pinned(kind, index));
}

std::uint64_t Handle::pinned(RecordKind kind, const proto::ids::NameHmac& index) const {
    std::lock_guard lock(shared_->pins_lock);
    const auto& map = kind == RecordKind::Secret ? shared_->pins.secrets : shared_->pins.configs;
    auto it = map.find(index);
    return it == map.end() ? 0 : it->second;
}

std::map<proto::ids::NameHmac, std::uint64_t> Handle::pinned_all(RecordKind kind) const {
    std::lock_guard lock(shared_->pins_lock);
    return kind == RecordKind::Secret ? shared_->pins.secrets : shared_->pins.configs;
}

std::expected<void, error::Error> Handle::check_version(RecordKind kind, const proto::ids::NameHmac& index,
                                                        std::uint64_t version, std::uint64_t known) const {
    // A write's own version: below a pin raised while it was in flight is no rollback.
    auto checked = check_reply(kind, index, version, known);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return {};
}

std::expected<bool, error::Error> Handle::check_reply(RecordKind kind, const proto::ids::NameHmac& index,
                                                      std::uint64_t version, std::uint64_t known) const {
    std::lock_guard lock(shared_->pins_lock);
    auto& map = kind == RecordKind::Secret ? shared_->pins.secrets : shared_->pins.configs;
    auto& pin = map[index];  // 0 when unseen: any version passes
    if (version < known)
        return std::unexpected(error::Error::integrity(label_, IntegrityError::VersionRollback{pin, version}));
    if (version < pin) return false;
    // Pins only ever rise, whichever of several concurrent replies is checked first.
    pin = version;
    return true;
}

std::expected<std::vector<proto::descriptor::SignedDescriptor>, error::Error> Handle::descriptors_after(
    std::uint32_t generation) const {
    auto reply = api_.descriptors(auth(), generation);
    if (!reply) return std::unexpected(api_error(reply.error()));
    notice(reply->expires_at);
    return std::move(reply->value.descriptors);
}

std::expected<void, error::Error> Handle::check_descriptor_pin(const DescriptorPin& pin,
                                                               const proto::descriptor::Descriptor& current) const {
    const std::uint32_t g = current.generation;
    const std::uint32_t p = pin.generation;
    if (g < p) return std::unexpected(error::Error::integrity(label_, IntegrityError::GenerationRollback{p, g}));
    if (g == p) {
        if (current.hash() == pin.hash) return {};
        return std::unexpected(error::Error::integrity(label_, IntegrityError::GenerationRollback{g, g}));
    }
    auto listed = descriptors_after(p);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Every listed descriptor must be the vault's own, the ones above g included.
    std::vector<proto::descriptor::Descriptor> chain;
    chain.reserve(listed->size());
    for (const auto& signed_descriptor : *listed) {
        auto d = signed_descriptor.verify_for(vault_id_, owner_sign_pub_);
        if (!d) return std::unexpected(error::Error::integrity(label_, d.error()));
        chain.push_back(std::move(*d));
    }
    const auto broken = [&] {
        return std::unexpected(error::Error::integrity(label_, IntegrityError::Mismatch{"descriptor chain"}));
    };
    proto::ids::Hash32 expected = pin.hash;
    std::uint32_t last = p;
    for (const auto& d : chain) {
        if (d.generation > g) break;
        if (d.generation != last + 1 || d.prev_hash != expected) return broken();
        expected = d.hash();
        last = d.generation;
    }
    if (last != g || expected != current.hash()) return broken();
    return {};
}

}  // namespace zv::vault
