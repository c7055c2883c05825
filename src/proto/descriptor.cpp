/*
 * Turns a vault descriptor into its fixed 189-byte encoding and back, and checks the owner's
 * signature over it. The same encoding feeds the hash and the framed signing input, so changing a
 * field's order or width changes both. A signed descriptor keeps its bytes as received: verify
 * decodes them, rebuilds the signing input from the fields and then checks the signature, and
 * verify_for adds the tie to one vault id.
 */
#include "proto/descriptor.hpp"

#include "crypto/sodium.hpp"
#include "proto/frame.hpp"

namespace zv::proto::descriptor {

namespace {

// Highest byte first: generation 258 in 4 bytes becomes 00 00 01 02. Bits above the given width
// are dropped.
void put_be(crypto::Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_be(crypto::ByteView in, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
    return v;
}

// Dereferences without a test: from_bytes yields a value only for exactly T::size bytes, so the
// caller must already know that the range lies inside the input.
template <class T>
T take(crypto::ByteView in, std::size_t at) {
    return *T::from_bytes(in.subspan(at, T::size));
}

}  // namespace

crypto::Bytes Descriptor::encode() const {
    crypto::Bytes out;
    out.reserve(k_encoded_size);
    out.push_back(k_format_version);
    out.insert(out.end(), vault_id.bytes().begin(), vault_id.bytes().end());
    put_be(out, generation, 4);
    // The order of the keys is part of the format; decode expects them at 21, 53, 85 and 117.
    for (const auto* key : {&vault_pub, &config_pub, &secret_writer_pub, &config_writer_pub})
        out.insert(out.end(), key->bytes().begin(), key->bytes().end());
    out.insert(out.end(), prev_hash.bytes().begin(), prev_hash.bytes().end());
    put_be(out, created_at, 8);
    return out;
}

std::expected<Descriptor, integrity::IntegrityError> Descriptor::decode(crypto::ByteView bytes) {
    using integrity::IntegrityError;
    // The version byte is judged before the length, so a foreign format is named as such.
    if (bytes.empty()) return std::unexpected(IntegrityError::Malformed{std::string(k_subject_length)});
    if (bytes[0] != k_format_version) return std::unexpected(IntegrityError::Malformed{std::string(k_subject_version)});
    // Keeps the fixed offsets below in bounds: the last read starts at 181 and takes 8 bytes,
    // ending at 189.
    if (bytes.size() != k_encoded_size) return std::unexpected(IntegrityError::Malformed{std::string(k_subject_length)});
    Descriptor d;
    d.vault_id = take<ids::VaultId>(bytes, 1);
    d.generation = static_cast<std::uint32_t>(get_be(bytes, 17, 4));
    d.vault_pub = take<ids::Key32>(bytes, 21);
    d.config_pub = take<ids::Key32>(bytes, 53);
    d.secret_writer_pub = take<ids::Key32>(bytes, 85);
    d.config_writer_pub = take<ids::Key32>(bytes, 117);
    d.prev_hash = take<ids::Hash32>(bytes, 149);
    d.created_at = get_be(bytes, 181, 8);
    return d;
}

ids::Hash32 Descriptor::hash() const { return ids::Hash32(crypto::sha256(encode())); }

crypto::Bytes Descriptor::signing_input() const { return frame::frame("zv/v1/descriptor", {encode()}); }

std::expected<Descriptor, integrity::IntegrityError> SignedDescriptor::verify(const ids::Key32& owner_sign_pub) const {
    // Until the signature check passes, these fields are only claims. Generation and prev_hash are
    // returned as signed, not compared with an earlier descriptor.
    auto d = Descriptor::decode(descriptor.view());
    if (!d) return d;
    auto ok = integrity::verify_ed25519(owner_sign_pub, d->signing_input(), sig, "descriptor");
    if (!ok) return std::unexpected(std::move(ok.error()));
    return d;
}

std::expected<Descriptor, integrity::IntegrityError> SignedDescriptor::verify_for(
    const ids::VaultId& vault_id, const ids::Key32& owner_sign_pub) const {
    using integrity::IntegrityError;
    // The vault id is derived from the owner key, so a key of another vault fails here, before its
    // signature is considered.
    if (ids::VaultId::from_owner_sign_pub(owner_sign_pub.bytes()) != vault_id)
        return std::unexpected(IntegrityError::ForeignVault{"owner signing key"});
    auto d = verify(owner_sign_pub);
    if (!d) return d;
    // A valid signature alone does not settle this: the owner key could have signed a descriptor
    // naming another id.
    if (d->vault_id != vault_id) return std::unexpected(IntegrityError::ForeignVault{std::string(k_subject_vault_id)});
    return d;
}

json::Result<SignedDescriptor> SignedDescriptor::from_json(const json::Value& value, std::string_view name) {
    auto object = json::Object::from(value, name);
    if (!object) return std::unexpected(std::move(object.error()));
    auto bytes = ids::read<ids::B64>(*object, "descriptor");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sig = ids::read<ids::Sig64>(*object, "sig");
    if (!sig) return std::unexpected(std::move(sig.error()));
    return SignedDescriptor{std::move(*bytes), *sig};
}

void SignedDescriptor::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("descriptor");
    ids::write(w, descriptor);
    w.key("sig");
    ids::write(w, sig);
    w.end_object();
}

}  // namespace zv::proto::descriptor
