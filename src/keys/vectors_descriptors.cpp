// The public-key descriptor of a vault generation: encoding and signing, verification, and the
// rule by which one generation's descriptor follows the one before.
#include <expected>
#include <limits>

#include "keys/vectors.hpp"
#include "proto/descriptor.hpp"
#include "proto/integrity.hpp"

namespace zv::keys::vectors {

namespace {

using proto::descriptor::Descriptor;
using proto::integrity::IntegrityError;
using proto::vectors::hex;
using proto::vectors::object;

// A descriptor given as input; a malformed one ends the case with its integrity message.
Read<Descriptor> decoded(const Inputs& in, std::string_view name) {
    ZV_VECTOR_READ(bytes, in.hex(name));
    auto d = Descriptor::decode(bytes->view());
    // A descriptor that cannot be decoded says nothing about the succession rule, so it is a
    // runner error and never a failure of "follows".
    if (!d) return std::unexpected(Outcome::runner_error(d.error().message()));
    return std::move(*d);
}

// Same vault, the next generation, linked by the previous one's hash; the first rule broken decides.
[[nodiscard]] std::expected<void, IntegrityError> follows(const Descriptor& next, const Descriptor& prev) {
    // Each broken rule gives the same kind of error and differs only in the subject it names.
    const auto mismatch = [](std::string_view subject) {
        return std::unexpected(IntegrityError(IntegrityError::Mismatch{std::string(subject)}));
    };
    if (next.vault_id != prev.vault_id) return mismatch(proto::descriptor::k_subject_vault_id);
    // The first test guards the addition: 4294967295 + 1 wraps to 0 in 32 bits, so without it a
    // descriptor of generation 0 would count as the successor of the last one. Otherwise the step
    // must be exactly one: after generation 4 only 5 passes, while 4 and 6 are refused.
    if (prev.generation == std::numeric_limits<std::uint32_t>::max() || next.generation != prev.generation + 1)
        return mismatch(proto::descriptor::k_subject_generation);
    // The hash is computed from the decoded previous descriptor. It is compared last, so a wrong
    // vault or generation is reported even when the link is broken as well.
    if (next.prev_hash != prev.hash()) return mismatch(proto::descriptor::k_subject_prev_hash);
    return {};
}

}  // namespace

json::Value descriptor_fields(const Descriptor& d) {
    json::Value out = object();
    out["generation"] = d.generation;
    out["vault_pub"] = hex(d.vault_pub.view());
    out["config_pub"] = hex(d.config_pub.view());
    out["secret_writer_pub"] = hex(d.secret_writer_pub.view());
    out["config_writer_pub"] = hex(d.config_writer_pub.view());
    out["prev_hash"] = d.prev_hash.to_hex();
    // Stored as its two's complement bits.
    out["created_at"] = static_cast<std::int64_t>(d.created_at);
    return out;
}

Outcome descriptors(std::string_view op, const Inputs& in) {
    if (op == "follows") {
        // "next" is decoded before "prev", so when both are malformed the message is about "next".
        ZV_VECTOR_READ(next, decoded(in, "next"));
        ZV_VECTOR_READ(prev, decoded(in, "prev"));
        // The rule yields no data, so success is an empty object.
        if (auto ok = follows(*next, *prev); !ok) return Outcome::failure(proto::vectors::integrity_failure(ok.error()));
        return Outcome::success(object());
    }
    if (op == "encode") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(generation, in.u32("generation"));
        ZV_VECTOR_READ(vault_pub, in.arr<32>("vault_pub"));
        ZV_VECTOR_READ(config_pub, in.arr<32>("config_pub"));
        ZV_VECTOR_READ(secret_writer_pub, in.arr<32>("secret_writer_pub"));
        ZV_VECTOR_READ(config_writer_pub, in.arr<32>("config_writer_pub"));
        ZV_VECTOR_READ(prev_hash, in.arr<32>("prev_hash"));
        ZV_VECTOR_READ(created_at, in.i64("created_at"));
        Descriptor d;
        // No vault id is read for this op: it is derived from the owner's node key and put out as
        // "vault_id" below.
        d.vault_id = owner->vault();
        d.generation = *generation;
        d.vault_pub = proto::ids::Key32(*vault_pub);
        d.config_pub = proto::ids::Key32(*config_pub);
        d.secret_writer_pub = proto::ids::Key32(*secret_writer_pub);
        d.config_writer_pub = proto::ids::Key32(*config_writer_pub);
        d.prev_hash = proto::ids::Hash32(*prev_hash);
        // The input is signed but the field is unsigned. The cast keeps the bits, so -1 is stored
        // as 18446744073709551615, and descriptor_fields casts it back to -1.
        d.created_at = static_cast<std::uint64_t>(*created_at);
        const auto signed_d = owner->sign_descriptor(d);
        // The descriptor names the owner's own vault, so signing cannot refuse it.
        if (!signed_d) return Outcome::runner_error(signed_d.error().message());
        json::Value out = object();
        out["vault_id"] = owner->vault().to_hex();
        // The encoding, hash and signing input all come from the same d that was passed to
        // sign_descriptor; only the signature is taken from the signed result.
        out["descriptor"] = hex(d.encode());
        out["hash"] = d.hash().to_hex();
        out["signing_input"] = hex(d.signing_input());
        out["sig"] = hex(signed_d->sig.view());
        return Outcome::success(std::move(out));
    }
    if (op == "verify") {
        // The bytes are passed on undecoded, unlike in "follows", so a malformed descriptor ends
        // as a failure from verify_for and not as a runner error.
        ZV_VECTOR_READ(bytes, in.hex("descriptor"));
        ZV_VECTOR_READ(sig, in.arr<64>("sig"));
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        ZV_VECTOR_READ(owner_sign_pub, in.arr<32>("owner_sign_pub"));
        const proto::descriptor::SignedDescriptor signed_d{proto::ids::B64(bytes->view()), proto::ids::Sig64(*sig)};
        // The expected vault and the owner's public key come from the case, not from the
        // descriptor being checked.
        const auto d = signed_d.verify_for(proto::ids::VaultId(*vault_id), proto::ids::Key32(*owner_sign_pub));
        if (!d) return Outcome::failure(proto::vectors::integrity_failure(d.error()));
        return Outcome::success(descriptor_fields(*d));
    }
    return proto::vectors::unknown_op("descriptors", op);
}

}  // namespace zv::keys::vectors
