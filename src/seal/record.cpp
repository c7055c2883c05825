/*
 * Builds signed records from names and values, and checks and opens the records that come back.
 * Writer::secret and Writer::config check the signing key, seal the value into an envelope and
 * pass it to finish, which encrypts the name and signs over everything. open_record goes the other
 * way: generation, tombstone flag, signature, name, then value, stopping at the first failure.
 * verify_listed checks the signature of a list entry without opening anything. Both directions
 * take vault id, generation and writer keys from the descriptor.
 */
#include "seal/record.hpp"

#include "crypto/sodium.hpp"

namespace zv::seal::record {

namespace {

// Secrets and configs have separate writer keys, so a signature by one kind's key does not verify
// for a record of the other. The result refers into `d` and must not outlive it.
const proto::ids::Key32& writer_pub(const proto::descriptor::Descriptor& d, RecordKind kind) {
    return kind == RecordKind::Secret ? d.secret_writer_pub : d.config_writer_pub;
}

// `Key` is the box key's bytes or the identity prepared from them.
template <class Key>
[[nodiscard]] std::expected<OpenedRecord, SealError> open_record(const proto::descriptor::Descriptor& d,
                                                   const ::zv::keys::name_key::NameKey& name_key,
                                                   const Key& box_key, RecordKind kind,
                                                   const proto::api::SecretVersion& r) {
    using proto::integrity::IntegrityError;
    // Comes first because the keys in the descriptor belong to its own generation; a record of
    // another would otherwise show up as a confusing signature or decryption error.
    if (r.generation != d.generation) return std::unexpected(SealError::Generation{d.generation, r.generation});
    // Exactly one of the two must hold: a tombstone has no value and a live record has one. Equal
    // flags mean either a tombstone with a value or a live record without one.
    if (r.tombstone == r.value_ct.has_value())
        return std::unexpected(SealError(IntegrityError(IntegrityError::Mismatch{"tombstone flag"})));

    // Stays empty for a tombstone. The view points into `r`, so it holds only while the record
    // does.
    std::optional<crypto::ByteView> value_ct;
    if (r.value_ct) value_ct = r.value_ct->view();
    // Vault id and kind come from the caller's side and not from the record, so a record signed
    // for another vault or kind fails to verify.
    auto context = proto::record::RecordContext::make(d.vault_id, r.generation, kind, r.name_hmac, r.version,
                                                      r.written_at, r.name_ct.view(), value_ct);
    // Nothing is decrypted until the signature holds.
    if (auto ok = context.verify(writer_pub(d, kind), r.sig); !ok) return std::unexpected(SealError(ok.error()));

    auto name = name_key.open_name({d.vault_id, r.generation, kind}, r.name_hmac, r.name_ct.view());
    if (!name) return std::unexpected(SealError(name.error()));

    // The record holds the time signed and the envelope unsigned. Writer::finish casts the other
    // way, so the bits survive the round trip.
    auto written_at = static_cast<std::uint64_t>(r.written_at);
    OpenedRecord out{std::move(*name), std::nullopt, r.version, written_at, std::nullopt};
    // A verified tombstone ends here with its name, version and time, but no value or format.
    if (!value_ct) return out;
    // The same fields that the signature covered are compared again with the header inside the
    // ciphertext.
    envelope::EnvelopeContext ec{d.vault_id, r.generation, r.version, written_at};
    if (kind == RecordKind::Secret) {
        // Passes the name just decrypted, so the name ciphertext and the envelope must agree: "a"
        // outside and "b" inside gives NameSwapped. `*name` has been moved from by now, hence
        // out.name.
        auto v = envelope::open_value(box_key, ec, out.name, *value_ct);
        if (!v) return std::unexpected(v.error());
        out.value = std::move(v->value);
    } else {
        auto c = envelope::open_config(box_key, ec, out.name, *value_ct);
        if (!c) return std::unexpected(c.error());
        out.value = std::move(c->body);
        out.format = c->format;
    }
    return out;
}

}  // namespace

// A record without a value has no put request. The signature covers the generation, version and
// time, so they are passed on unchanged.
std::optional<proto::api::PutSecretRequest> WrittenRecord::put_request() const {
    if (!value_ct) return std::nullopt;
    return proto::api::PutSecretRequest{proto::ids::B64(name_ct), proto::ids::B64(*value_ct), generation, version,
                                        static_cast<std::int64_t>(written_at), sig};
}

// Catches a wrong signing key before any sealing; open_record and verify_listed would refuse the
// finished record, since they verify against the same descriptor key.
std::expected<void, SealError> Writer::check_writer(RecordKind kind) const {
    if (writer.public_key() != writer_pub(descriptor, kind))
        return std::unexpected(SealError(proto::integrity::IntegrityError(
            proto::integrity::IntegrityError::ForeignVault{"writer key"})));
    return {};
}

std::expected<WrittenRecord, SealError> Writer::secret(std::string_view name, crypto::ByteView value,
                                                       std::uint64_t version, std::uint64_t written_at) const {
    if (auto ok = check_writer(RecordKind::Secret); !ok) return std::unexpected(ok.error());
    // The value is sealed before finish runs because the signature covers its ciphertext. The
    // version and time given here must be the ones given to finish, or open_value would report a
    // mismatch.
    auto ct = envelope::seal_value(descriptor.vault_pub.view(),
                                   {descriptor.vault_id, descriptor.generation, version, written_at}, name, value);
    if (!ct) return std::unexpected(ct.error());
    return finish(RecordKind::Secret, name, std::move(*ct), version, written_at);
}

std::expected<WrittenRecord, SealError> Writer::config(std::string_view name, envelope::ConfigFormat format,
                                                       crypto::ByteView body, std::uint64_t version,
                                                       std::uint64_t written_at) const {
    if (auto ok = check_writer(RecordKind::Config); !ok) return std::unexpected(ok.error());
    auto ct = envelope::seal_config(descriptor.config_pub.view(),
                                    {descriptor.vault_id, descriptor.generation, version, written_at}, name, format,
                                    body);
    if (!ct) return std::unexpected(ct.error());
    return finish(RecordKind::Config, name, std::move(*ct), version, written_at);
}

// Steps run in dependency order: name index and name ciphertext first, then the context over them
// and the value ciphertext, then the signature. An empty `value_ct` is signed as a record without
// a value.
std::expected<WrittenRecord, SealError> Writer::finish(RecordKind kind, std::string_view name,
                                                       std::optional<crypto::Bytes> value_ct, std::uint64_t version,
                                                       std::uint64_t written_at) const {
    WrittenRecord w;
    w.name_hmac = name_key.index(kind, crypto::as_bytes(name));
    auto name_ct = name_key.encrypt_name({descriptor.vault_id, descriptor.generation, kind}, name);
    if (!name_ct) return std::unexpected(SealError(name_ct.error()));
    w.name_ct = std::move(*name_ct);
    std::optional<crypto::ByteView> value_view;
    if (value_ct) value_view = crypto::ByteView(*value_ct);
    // Built like the context in open_record; a field that differs between the two makes every
    // signature fail on opening.
    auto context = proto::record::RecordContext::make(descriptor.vault_id, descriptor.generation, kind, w.name_hmac,
                                                      version, static_cast<std::int64_t>(written_at), w.name_ct,
                                                      value_view);
    w.sig = writer.sign(context);
    // Moved only after signing, because value_view refers to it.
    w.value_ct = std::move(value_ct);
    w.version = version;
    w.written_at = written_at;
    w.generation = descriptor.generation;
    w.kind = kind;
    return w;
}

[[nodiscard]] std::expected<OpenedRecord, SealError> open_secret(const proto::descriptor::Descriptor& descriptor,
                                                   const ::zv::keys::name_key::NameKey& name_key,
                                                   crypto::ByteView secret_key,
                                                   const proto::api::SecretVersion& record) {
    // The kind picks both the writer key and the envelope function. A raw key selects the envelope
    // overload that derives an identity on each open, while the overloads taking an identity skip
    // that work.
    return open_record(descriptor, name_key, secret_key, RecordKind::Secret, record);
}

[[nodiscard]] std::expected<OpenedRecord, SealError> open_config_record(const proto::descriptor::Descriptor& descriptor,
                                                          const ::zv::keys::name_key::NameKey& name_key,
                                                          crypto::ByteView config_key,
                                                          const proto::api::SecretVersion& record) {
    return open_record(descriptor, name_key, config_key, RecordKind::Config, record);
}

[[nodiscard]] std::expected<OpenedRecord, SealError> open_secret(const proto::descriptor::Descriptor& descriptor,
                                                   const ::zv::keys::name_key::NameKey& name_key,
                                                   const crypto::age::Identity& secret_identity,
                                                   const proto::api::SecretVersion& record) {
    return open_record(descriptor, name_key, secret_identity, RecordKind::Secret, record);
}

[[nodiscard]] std::expected<OpenedRecord, SealError> open_config_record(const proto::descriptor::Descriptor& descriptor,
                                                          const ::zv::keys::name_key::NameKey& name_key,
                                                          const crypto::age::Identity& config_identity,
                                                          const proto::api::SecretVersion& record) {
    return open_record(descriptor, name_key, config_identity, RecordKind::Config, record);
}

// Proves that the writer signed this entry, not that the stored value matches it: the value itself
// is not part of the item.
[[nodiscard]] std::expected<void, SealError> verify_listed(const proto::descriptor::Descriptor& descriptor, RecordKind kind,
                                             const proto::api::SecretListItem& item) {
    if (item.generation != descriptor.generation)
        return std::unexpected(SealError::Generation{descriptor.generation, item.generation});
    // Filled field by field because RecordContext::make is given the value ciphertext, while a
    // list item carries only its hash.
    proto::record::RecordContext context;
    context.vault_id = descriptor.vault_id;
    context.generation = item.generation;
    context.kind = kind;
    context.name_hmac = item.name_hmac;
    context.version = item.version;
    context.written_at = item.written_at;
    context.deleted = item.tombstone;
    // Taken from the item as claimed. A changed hash breaks the signature, but a value fetched
    // later still has to go through open_record.
    context.value_hash = item.value_ct_hash.bytes();
    // The name ciphertext is present, so its hash is computed here and not taken on trust.
    context.name_hash = crypto::sha256(item.name_ct.view());
    if (auto ok = context.verify(writer_pub(descriptor, kind), item.sig); !ok) return std::unexpected(SealError(ok.error()));
    return {};
}

}  // namespace zv::seal::record
