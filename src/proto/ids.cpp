/*
 * Converts the protocol's identifiers, keys, signatures and byte strings between bytes, text and
 * JSON. The fixed-size types share template helpers that decode text and report a
 * codec::FormatError; the JSON readers first take a string from the value, then call the type's
 * own text parser and turn its error into a json::Error with the field name. Writing goes the
 * other way through one overload per type. The vault id is also derived here, from the owner's
 * signing key.
 */
#include "proto/ids.hpp"

#include "crypto/sodium.hpp"
#include "proto/frame.hpp"

namespace zv::proto::ids {

namespace detail {

std::string hex(crypto::ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

namespace {
// Gives 0 to 15, or -1 for a character that is not a hexadecimal digit, so the caller must test
// the sign before shifting.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// The size test comes first and keeps both reads per byte in bounds. On a bad character the output
// may already be partly written, so callers must discard it when this returns false.
bool unhex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first character is the high half: "7f" gives (7 << 4) | 15 = 127.
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

}  // namespace detail

namespace {

// One error covers both a wrong length and a bad digit, and it carries the expected character
// count, not the one found.
template <class T>
[[nodiscard]] std::expected<T, codec::FormatError> from_hex_as(std::string_view text) {
    typename T::Array a{};
    if (!detail::unhex(text, a)) return std::unexpected(codec::FormatError::HexLength{T::hex_chars});
    return T(a);
}

template <class T>
[[nodiscard]] std::expected<T, codec::FormatError> from_base64url_as(std::string_view text) {
    auto bytes = crypto::from_base64url(text);
    if (!bytes) return std::unexpected(codec::FormatError::Base64{});
    auto value = T::from_bytes(*bytes);
    // Text that decodes but has the wrong size ends here. ByteCount carries the size the type
    // needs, 32 for Key32 and 64 for Sig64, not the size that was decoded.
    if (!value) return std::unexpected(codec::FormatError::ByteCount{T::size});
    return *value;
}

}  // namespace

std::expected<VaultId, codec::FormatError> VaultId::from_hex(std::string_view text) {
    return from_hex_as<VaultId>(text);
}
std::expected<TokenId, codec::FormatError> TokenId::from_hex(std::string_view text) {
    return from_hex_as<TokenId>(text);
}
std::expected<NameHmac, codec::FormatError> NameHmac::from_hex(std::string_view text) {
    return from_hex_as<NameHmac>(text);
}
std::expected<Hash32, codec::FormatError> Hash32::from_hex(std::string_view text) {
    return from_hex_as<Hash32>(text);
}

VaultId VaultId::from_owner_sign_pub(const std::array<std::uint8_t, 32>& owner_sign_pub) {
    const auto digest = crypto::sha256(frame::frame("zv/v1/vault-id", {crypto::ByteView(owner_sign_pub)}));
    Array a{};
    // Copies 16 of the 32 digest bytes, as the size of the id array sets the count.
    // SignedDescriptor::verify_for compares this result with the expected id, so another label or
    // cut would make existing ids stop matching.
    std::copy_n(digest.begin(), a.size(), a.begin());
    return VaultId(a);
}

// No length is enforced here, unlike for keys and signatures; a field with a fixed size must be
// checked by its user, as Descriptor::decode does.
std::expected<B64, codec::FormatError> B64::from_base64url(std::string_view text) {
    auto bytes = crypto::from_base64url(text);
    if (!bytes) return std::unexpected(codec::FormatError::Base64{});
    return B64(std::move(*bytes));
}
std::string B64::to_base64url() const { return crypto::to_base64url(view()); }

std::expected<Key32, codec::FormatError> Key32::from_base64url(std::string_view text) {
    return from_base64url_as<Key32>(text);
}
std::string Key32::to_base64url() const { return crypto::to_base64url(view()); }

std::expected<Sig64, codec::FormatError> Sig64::from_base64url(std::string_view text) {
    return from_base64url_as<Sig64>(text);
}
std::string Sig64::to_base64url() const { return crypto::to_base64url(view()); }

namespace {

json::Result<std::string> json_text(const json::Value& value, std::string_view name) {
    return json::get<std::string>(value, name);
}

// Text that is a JSON string but not a valid identifier is reported under wrong_type too, so only
// the message tells the two apart.
std::unexpected<json::Error> conversion(std::string_view name, const std::string& message) {
    return json::fail(json::Code::wrong_type, name.empty() ? message : "field \"" + std::string(name) + "\": " + message);
}

template <class T>
json::Result<T> hex_from_json(const json::Value& value, std::string_view name) {
    auto text = json_text(value, name);
    if (!text) return std::unexpected(std::move(text.error()));
    auto v = T::from_hex(*text);
    if (!v) return conversion(name, v.error().message());
    return *v;
}

template <class T>
json::Result<T> b64_from_json(const json::Value& value, std::string_view name) {
    auto text = json_text(value, name);
    if (!text) return std::unexpected(std::move(text.error()));
    auto v = T::from_base64url(*text);
    if (!v) return conversion(name, v.error().message());
    // The move hands over the buffer of a B64 instead of copying it; for the array-based types it
    // is a plain copy.
    return std::move(*v);
}

}  // namespace

// Defined in this source file, so other files can link only against the instantiations listed
// below. A new type needs a branch here and a line there; a type without a branch stops at the
// static_assert.
template <class T>
json::Result<T> from_json(const json::Value& value, std::string_view name) {
    if constexpr (std::is_same_v<T, VaultId> || std::is_same_v<T, TokenId> || std::is_same_v<T, NameHmac> ||
                  std::is_same_v<T, Hash32>) {
        return hex_from_json<T>(value, name);
    } else if constexpr (std::is_same_v<T, Key32> || std::is_same_v<T, Sig64> || std::is_same_v<T, B64>) {
        return b64_from_json<T>(value, name);
    } else {
        static_assert(std::is_same_v<T, std::vector<NameHmac>>);
        auto items = json::get<json::Array>(value, name);
        if (!items) return std::unexpected(std::move(items.error()));
        std::vector<NameHmac> out;
        out.reserve(items->size());
        // The first bad element fails the whole list, and its name with the index goes into the
        // error. Order and duplicates are kept as read, and an empty array gives an empty vector.
        for (std::size_t i = 0; i < items->size(); ++i) {
            auto item = hex_from_json<NameHmac>((*items)[i], json::element_name(name, i));
            if (!item) return std::unexpected(std::move(item.error()));
            out.push_back(*item);
        }
        return out;
    }
}

template json::Result<VaultId> from_json<VaultId>(const json::Value&, std::string_view);
template json::Result<TokenId> from_json<TokenId>(const json::Value&, std::string_view);
template json::Result<NameHmac> from_json<NameHmac>(const json::Value&, std::string_view);
template json::Result<Hash32> from_json<Hash32>(const json::Value&, std::string_view);
template json::Result<Key32> from_json<Key32>(const json::Value&, std::string_view);
template json::Result<Sig64> from_json<Sig64>(const json::Value&, std::string_view);
template json::Result<B64> from_json<B64>(const json::Value&, std::string_view);
template json::Result<std::vector<NameHmac>> from_json<std::vector<NameHmac>>(const json::Value&, std::string_view);

void write(json::Writer& w, const VaultId& v) { w.value(v.to_hex()); }
void write(json::Writer& w, const TokenId& v) { w.value(v.to_hex()); }
void write(json::Writer& w, const NameHmac& v) { w.value(v.to_hex()); }
void write(json::Writer& w, const Hash32& v) { w.value(v.to_hex()); }
void write(json::Writer& w, const Key32& v) { w.value(v.to_base64url()); }
void write(json::Writer& w, const Sig64& v) { w.value(v.to_base64url()); }
void write(json::Writer& w, const B64& v) { w.value(v.to_base64url()); }
// Elements are written in the vector's order, without sorting; an empty vector still writes an
// array, not null.
void write(json::Writer& w, const std::vector<NameHmac>& v) {
    w.begin_array();
    for (const auto& h : v) write(w, h);
    w.end_array();
}

}  // namespace zv::proto::ids
