/*
 * Puts a binary header naming the owning record in front of a value, encrypts both with age, and
 * on opening refuses a plaintext whose header disagrees with what the caller expects. Sealing goes
 * from seal_value or seal_config through seal, which builds the header with encode_head. Opening
 * goes from open_value or open_config through open_checked, which calls decrypt and then compares
 * field by field. decode_head parses the header for both decrypt and decode_envelope, so its
 * offsets must stay in step with encode_head.
 */
#include "seal/envelope.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "seal/keys.hpp"
#include "util/text.hpp"

namespace zv::seal::envelope {
namespace {

// The sum is 16 + 4 + 8 + 8 + 2 bytes. encode_head and decode_head both place these fields at
// offsets 0, 16, 20, 28 and 36 after the leading bytes, so a new field means changing this, both
// functions and k_max_header together.
constexpr std::size_t k_fixed = 38;  // vault id, generation, version, write time, name length

// Big-endian, filled from the last byte backwards: 258 in width 2 gives the bytes 1, 2. Bits above
// the width are dropped silently, so the caller checks the range first, as encode_head does for
// the name length.
void put_be(std::uint8_t* out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of put_be: the bytes 1, 2 give 1 * 256 + 2 = 258. A width over 8 would shift the leading
// bytes out of the result.
std::uint64_t get_be(const std::uint8_t* in, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | in[i];
    return v;
}

// Everything of the envelope but the value, read from its first bytes (`head` holds at least
// min(total, k_max_header) of them) and the plaintext's total length.
struct Head {
    RecordKind kind = RecordKind::Secret;
    // decode_head sets this exactly when the kind is Config, which as_config relies on.
    std::optional<ConfigFormat> format;
    proto::ids::VaultId vault_id;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::uint64_t written_at = 0;
    std::string name;
    // Counted from the start of the plaintext; equals the plaintext's length when the value is
    // empty.
    std::size_t value_offset = 0;
};

// Lengths are checked against `total`, not head.size(), because both callers pass only the front
// of a plaintext that may be longer.
[[nodiscard]] std::expected<Head, EnvelopeFault> decode_head(crypto::ByteView head, std::size_t total) {
    using F = EnvelopeFault;
    if (total == 0) return std::unexpected(F::Truncated{});
    // The version is judged before any further length check, since another version may have
    // another layout: a lone byte 9 gives VersionNotKnown, a lone byte 1 gives Truncated.
    if (head[0] != k_envelope_version) return std::unexpected(F::VersionNotKnown{head[0]});
    if (total == 1) return std::unexpected(F::Truncated{});
    Head h;
    std::size_t at = 2;
    if (head[1] == proto::record::kind_code(RecordKind::Secret)) {
        h.kind = RecordKind::Secret;
    } else if (head[1] == proto::record::kind_code(RecordKind::Config)) {
        h.kind = RecordKind::Config;
        if (total <= 2) return std::unexpected(F::Truncated{});
        h.format = ConfigFormat::from_code(head[2]);
        if (!h.format) return std::unexpected(F::FormatNotKnown{head[2]});
        at = 3;
    } else {
        return std::unexpected(F::KindNotKnown{head[1]});
    }
    // `total` is at least `at` on both branches, so the unsigned subtraction cannot wrap.
    if (total - at < k_fixed) return std::unexpected(F::Truncated{});
    const std::uint8_t* p = head.data() + at;
    auto n = static_cast<std::uint16_t>(get_be(p + 36, 2));
    // The limit comes before the length is used. With n within it, at + k_fixed + n is at most
    // k_max_header, so once the next check passes the name lies wholly inside `head`.
    if (n > k_max_name_len) return std::unexpected(F::NameLength{n});
    if (total - at < k_fixed + n) return std::unexpected(F::Truncated{});
    h.name.assign(reinterpret_cast<const char*>(p + k_fixed), n);
    if (!util::text::is_utf8(h.name)) return std::unexpected(F::NameNotUtf8{});
    // The dereference relies on from_bytes accepting a view of exactly 16 bytes.
    h.vault_id = *proto::ids::VaultId::from_bytes(crypto::ByteView(p, 16));
    h.generation = static_cast<std::uint32_t>(get_be(p + 16, 4));
    h.version = get_be(p + 20, 8);
    h.written_at = get_be(p + 28, 8);
    // For a secret named "key" this is 2 + 38 + 3 = 43; for a config of the same name, 44.
    h.value_offset = at + k_fixed + n;
    return h;
}

// The format byte follows `format` here, while decode_head expects it by `kind`. Callers must
// therefore give a format for Config and none for Secret, or the fields are read back one byte
// off.
[[nodiscard]] std::expected<crypto::Secret, SealError> encode_head(RecordKind kind, std::optional<ConfigFormat> format,
                                                     const EnvelopeContext& c, crypto::ByteView name) {
    if (name.size() > k_max_name_len) return std::unexpected(SealError::NameTooLong{});
    std::size_t at = format ? 3 : 2;
    crypto::Secret out(at + k_fixed + name.size());
    out[0] = k_envelope_version;
    out[1] = proto::record::kind_code(kind);
    if (format) out[2] = format->code();
    std::uint8_t* p = out.data() + at;
    std::copy(c.vault_id.bytes().begin(), c.vault_id.bytes().end(), p);
    put_be(p + 16, c.generation, 4);
    put_be(p + 20, c.version, 8);
    put_be(p + 28, c.written_at, 8);
    put_be(p + 36, name.size(), 2);
    // An empty name may come with a null pointer, which memcpy does not allow even for zero bytes.
    if (!name.empty()) std::memcpy(p + k_fixed, name.data(), name.size());
    return out;
}

[[nodiscard]] std::expected<crypto::Bytes, SealError> seal(crypto::ByteView public_key, RecordKind kind,
                                              std::optional<ConfigFormat> format, const EnvelopeContext& context,
                                              std::string_view name, crypto::ByteView value) {
    // The header is built first, so a name that is too long is reported ahead of a bad public key.
    // `head` must live until encrypt returns, because `pieces` only points into it.
    auto head = encode_head(kind, format, context, crypto::as_bytes(name));
    if (!head) return std::unexpected(head.error());
    auto to = keys::recipient(public_key);
    if (!to) return std::unexpected(to.error());
    // Header and value go to the cipher as two pieces: the value is never copied.
    std::array<crypto::ByteView, 2> pieces{head->view(), value};
    auto file = crypto::age::encrypt(std::span<const crypto::age::Recipient>(&*to, 1), pieces);
    if (!file) return std::unexpected(SealError::Age{file.error()});
    return std::move(*file);
}

// Reads until `out` is full; false on a fault or an early end.
bool read_exact(crypto::age::Reader& reader, std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto n = reader.read(out.subspan(filled));
        // A read of zero bytes means the stream ended early; without this test the loop would
        // never finish. An empty `out` succeeds without touching the reader.
        if (!n || *n == 0) return false;
        filled += *n;
    }
    return true;
}

std::string_view kind_word(RecordKind kind) { return proto::record::to_string(kind); }

// The checks open_value and open_config share, in their order.
[[nodiscard]] std::expected<Decoded, SealError> open_checked(const crypto::age::Identity& id, RecordKind expected_kind,
                                               const EnvelopeContext& c, std::string_view name,
                                               crypto::ByteView ciphertext) {
    // Successful decryption shows only that the file was made for this key. The comparisons below
    // tie it to one record, so a ciphertext moved over from another version or name is refused.
    auto d = envelope::decrypt(id, ciphertext);
    if (!d) return std::unexpected(d.error());
    if (d->kind != expected_kind)
        return std::unexpected(
            SealError::KindSwapped{std::string(kind_word(d->kind)), std::string(kind_word(expected_kind))});
    if (d->vault_id != c.vault_id) return std::unexpected(SealError::EnvelopeMismatch{EnvelopeField::VaultId});
    if (d->generation != c.generation) return std::unexpected(SealError::EnvelopeMismatch{EnvelopeField::Generation});
    if (d->version != c.version) return std::unexpected(SealError::EnvelopeMismatch{EnvelopeField::Version});
    if (d->written_at != c.written_at) return std::unexpected(SealError::EnvelopeMismatch{EnvelopeField::WriteTime});
    if (d->name.size() != name.size() || d->name != name) return std::unexpected(SealError::NameSwapped{});
    return d;
}

[[nodiscard]] std::expected<Decoded, SealError> open_checked(crypto::ByteView key, RecordKind expected_kind,
                                               const EnvelopeContext& c, std::string_view name,
                                               crypto::ByteView ciphertext) {
    // The identity is derived again on each call through this overload.
    auto id = keys::identity_of(key);
    if (!id) return std::unexpected(id.error());
    return open_checked(*id, expected_kind, c, name, ciphertext);
}

[[nodiscard]] std::expected<OpenedValue, SealError> as_value(std::expected<Decoded, SealError>&& d) {
    if (!d) return std::unexpected(d.error());
    return OpenedValue{std::move(d->name), std::move(d->value), d->written_at};
}

[[nodiscard]] std::expected<OpenedConfig, SealError> as_config(std::expected<Decoded, SealError>&& d) {
    if (!d) return std::unexpected(d.error());
    // The format is present here: open_checked lets only the Config kind through, and decode_head
    // fails a Config without a known format.
    return OpenedConfig{std::move(d->name), std::move(d->value), d->written_at, *d->format};
}

}  // namespace

std::optional<ConfigFormat> ConfigFormat::parse(std::string_view text) noexcept {
    // The index doubles as the enum value, so k_texts must keep the order of Value and the bound
    // must match its length.
    for (std::uint8_t i = 0; i < 4; ++i)
        if (text == k_texts[i]) return ConfigFormat(static_cast<Value>(i));
    return std::nullopt;
}

std::optional<ConfigFormat> ConfigFormat::from_code(std::uint8_t code) noexcept {
    // Code 0 has to be refused before the subtraction; code 3 becomes value 2, Yaml.
    if (code < 1 || code > 4) return std::nullopt;
    return ConfigFormat(static_cast<Value>(code - 1));
}

[[nodiscard]] std::expected<crypto::Secret, SealError> encode_envelope(RecordKind kind, std::optional<ConfigFormat> format,
                                                         const EnvelopeContext& context, crypto::ByteView name,
                                                         crypto::ByteView value) {
    auto head = encode_head(kind, format, context, name);
    if (!head) return head;
    // Gives the whole plaintext in one buffer, unlike seal, which hands header and value to the
    // cipher separately.
    head->append(value);
    return head;
}

[[nodiscard]] std::expected<Decoded, SealError> decode_envelope(crypto::ByteView plaintext) {
    // Takes at most k_max_header bytes for parsing but passes the full size, so a long value is
    // not mistaken for a truncated one.
    auto h = decode_head(plaintext.first(std::min(plaintext.size(), k_max_header)), plaintext.size());
    if (!h) return std::unexpected(h.error());
    return Decoded{h->kind,       h->format,          h->vault_id,
                   h->generation, h->version,         h->written_at,
                   std::move(h->name), crypto::Secret(plaintext.subspan(h->value_offset))};
}

[[nodiscard]] std::expected<crypto::Bytes, SealError> seal_value(crypto::ByteView vault_pub, const EnvelopeContext& context,
                                                   std::string_view name, crypto::ByteView value) {
    return seal(vault_pub, RecordKind::Secret, std::nullopt, context, name, value);
}

[[nodiscard]] std::expected<crypto::Bytes, SealError> seal_config(crypto::ByteView config_pub, const EnvelopeContext& context,
                                                    std::string_view name, ConfigFormat format,
                                                    crypto::ByteView body) {
    return seal(config_pub, RecordKind::Config, format, context, name, body);
}

[[nodiscard]] std::expected<Decoded, SealError> decrypt(const crypto::age::Identity& identity, crypto::ByteView ciphertext) {
    using crypto::age::k_intro;
    // The size test must come first, or memcmp would read past a short input.
    if (ciphertext.size() < k_intro.size() ||
        std::memcmp(ciphertext.data(), k_intro.data(), k_intro.size()) != 0)
        return std::unexpected(SealError::NotAge{});
    auto reader = crypto::age::Reader::open(identity, ciphertext);
    if (!reader) return std::unexpected(SealError::Decrypt{});

    // The first chunk, envelope head included, is decrypted straight into the value's buffer;
    // the head is read off its front and the rest of that chunk moved down over it. Every byte
    // of the buffer is written before it is read. Nothing is decoded before the whole file has
    // authenticated.
    std::size_t total = reader->size_bound();
    crypto::Secret value = crypto::Secret::uninitialized(total);
    auto first = reader->read(value.span());
    // The first read must bring the whole header, or the whole plaintext when that is shorter.
    // This also keeps `*first - offset` below from wrapping.
    if (!first || *first < std::min(total, k_max_header)) return std::unexpected(SealError::Decrypt{});
    // A header fault is only held in `h` for now. The rest is still read, so a file that fails
    // authentication further on reports Decrypt and not an envelope fault.
    auto h = decode_head(value.view().first(std::min(total, k_max_header)), total);
    std::size_t offset = h ? h->value_offset : 0;
    std::size_t filled = *first - offset;
    // The ranges can overlap, hence memmove. With an offset of 43, a total of 100000 and a first
    // read of 65536, 65493 bytes move to the front and 34464 remain to be read, which makes 99957.
    if (offset) std::memmove(value.data(), value.data() + offset, filled);
    std::size_t size = total - offset;
    // The reader must supply exactly the bytes still due; fewer than size_bound promised is a
    // Decrypt error.
    if (!read_exact(*reader, value.span().subspan(filled, size - filled))) return std::unexpected(SealError::Decrypt{});
    // Whatever is left must be the clean end (an empty file's one empty chunk included).
    if (!reader->ended()) {
        auto n = reader->read({});
        if (!n || !reader->ended()) return std::unexpected(SealError::Decrypt{});
    }
    // An empty plaintext arrives here as Truncated, after its end has been confirmed.
    if (!h) return std::unexpected(h.error());
    // Drops the last `offset` bytes, which the move left outside the value.
    value.resize(size);
    return Decoded{h->kind,       h->format,          h->vault_id,
                   h->generation, h->version,         h->written_at,
                   std::move(h->name), std::move(value)};
}

// The kind is fixed by the function, so a config envelope that this key can open still fails with
// KindSwapped.
[[nodiscard]] std::expected<OpenedValue, SealError> open_value(crypto::ByteView secret_key, const EnvelopeContext& context,
                                                 std::string_view name, crypto::ByteView ciphertext) {
    return as_value(open_checked(secret_key, RecordKind::Secret, context, name, ciphertext));
}

[[nodiscard]] std::expected<OpenedValue, SealError> open_value(const crypto::age::Identity& identity, const EnvelopeContext& context,
                                                 std::string_view name, crypto::ByteView ciphertext) {
    return as_value(open_checked(identity, RecordKind::Secret, context, name, ciphertext));
}

[[nodiscard]] std::expected<OpenedConfig, SealError> open_config(crypto::ByteView config_key, const EnvelopeContext& context,
                                                   std::string_view name, crypto::ByteView ciphertext) {
    return as_config(open_checked(config_key, RecordKind::Config, context, name, ciphertext));
}

[[nodiscard]] std::expected<OpenedConfig, SealError> open_config(const crypto::age::Identity& identity,
                                                   const EnvelopeContext& context, std::string_view name,
                                                   crypto::ByteView ciphertext) {
    return as_config(open_checked(identity, RecordKind::Config, context, name, ciphertext));
}

}  // namespace zv::seal::envelope
