// Trust on first use: the pinned descriptor may only be followed by descriptors that chain from
// it, and no record may be served below the highest version seen.
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::integrity::IntegrityError;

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
    return {};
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
    if (version < known)
        return std::unexpected(error::Error::integrity(label_, IntegrityError::VersionRollback{known, version}));
    std::lock_guard lock(shared_->pins_lock);
    auto& map = kind == RecordKind::Secret ? shared_->pins.secrets : shared_->pins.configs;
    auto [it, added] = map.emplace(index, version);
    // Pins only ever rise, whichever of several concurrent replies is checked first.
    if (!added && version > it->second) it->second = version;
    return {};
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
