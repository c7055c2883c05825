#pragma once
// The fixed-size identifiers and byte strings the protocol carries, with their text forms.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zv::proto::codec {
class FormatError;
}

namespace zv::proto::ids {

namespace detail {

// Lowercase hexadecimal of any bytes.
std::string hex(crypto::ByteView bytes);
// Exactly 2 * out.size() hexadecimal characters of either case; no trimming.
bool unhex(std::string_view text, std::span<std::uint8_t> out);

// A value that owns exactly N bytes, compared byte by byte.
template <class Derived, std::size_t N>
class Fixed {
public:
    static constexpr std::size_t size = N;
    using Array = std::array<std::uint8_t, N>;

    Fixed() = default;
    explicit Fixed(const Array& bytes) : bytes_(bytes) {}

    // Exactly N bytes, else nothing.
    static std::optional<Derived> from_bytes(crypto::ByteView bytes) {
        if (bytes.size() != N) return std::nullopt;
        Array a{};
        std::copy(bytes.begin(), bytes.end(), a.begin());
        return Derived(a);
    }

    const Array& bytes() const noexcept { return bytes_; }
    crypto::ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }

    friend bool operator==(const Derived& a, const Derived& b) noexcept { return a.bytes_ == b.bytes_; }
    friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) noexcept {
        return a.bytes_ <=> b.bytes_;
    }

protected:
    Array bytes_{};
};

// The four identifiers written as hexadecimal text.
template <class Derived, std::size_t N>
class Hex : public Fixed<Derived, N> {
public:
    using Fixed<Derived, N>::Fixed;
    static constexpr std::size_t hex_chars = 2 * N;
    std::string to_hex() const { return hex(this->view()); }
};

}  // namespace detail

class VaultId : public detail::Hex<VaultId, 16> {
public:
    using Hex::Hex;
    // Fails with HexLength carrying 32 for a wrong length or a non-hexadecimal character.
    [[nodiscard]] static std::expected<VaultId, codec::FormatError> from_hex(std::string_view text);
    // The first 16 bytes of SHA-256 over the frame of "zv/v1/vault-id" and the key.
    static VaultId from_owner_sign_pub(const std::array<std::uint8_t, 32>& owner_sign_pub);
    // Display form: the 32 lowercase characters.
    std::string to_string() const { return to_hex(); }
    // Debug form: VaultId(<hex>).
    std::string debug() const { return "VaultId(" + to_hex() + ")"; }
};

class TokenId : public detail::Hex<TokenId, 16> {
public:
    using Hex::Hex;
    // Fails with HexLength carrying 32 for a wrong length or a non-hexadecimal character.
    [[nodiscard]] static std::expected<TokenId, codec::FormatError> from_hex(std::string_view text);
    std::string to_string() const { return to_hex(); }
};

// The keyed index of a record name. Its order is the byte order (also that of its text).
class NameHmac : public detail::Hex<NameHmac, 32> {
public:
    using Hex::Hex;
    // Fails with HexLength carrying 64 for a wrong length or a non-hexadecimal character.
    [[nodiscard]] static std::expected<NameHmac, codec::FormatError> from_hex(std::string_view text);
};

class Hash32 : public detail::Hex<Hash32, 32> {
public:
    using Hex::Hex;
    // Fails with HexLength carrying 64 for a wrong length or a non-hexadecimal character.
    [[nodiscard]] static std::expected<Hash32, codec::FormatError> from_hex(std::string_view text);
};

// Any byte string, written as unpadded base64url.
class B64 {
public:
    B64() = default;
    explicit B64(crypto::Bytes bytes) : bytes_(std::move(bytes)) {}
    explicit B64(crypto::ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

    [[nodiscard]] static std::expected<B64, codec::FormatError> from_base64url(std::string_view text);
    std::string to_base64url() const;

    const crypto::Bytes& bytes() const noexcept { return bytes_; }
    crypto::ByteView view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    friend bool operator==(const B64&, const B64&) = default;

private:
    crypto::Bytes bytes_;
};

// A 32-byte public key (Ed25519 or X25519), written as 43 base64url characters.
class Key32 : public detail::Fixed<Key32, 32> {
public:
    using Fixed::Fixed;
    // Base64 or ByteCount.
    [[nodiscard]] static std::expected<Key32, codec::FormatError> from_base64url(std::string_view text);
    std::string to_base64url() const;
};

// A 64-byte Ed25519 signature, written as 86 base64url characters.
class Sig64 : public detail::Fixed<Sig64, 64> {
public:
    using Fixed::Fixed;
    // Base64 or ByteCount.
    [[nodiscard]] static std::expected<Sig64, codec::FormatError> from_base64url(std::string_view text);
    std::string to_base64url() const;
};

// JSON forms: each identifier is a JSON string holding its text form (hexadecimal or base64url).
// A conversion failure carries the text form's message, after the field's name when there is one.
// Read: VaultId, TokenId, NameHmac, Hash32, Key32, Sig64, B64 and std::vector<NameHmac>.
template <class T>
json::Result<T> from_json(const json::Value& value, std::string_view name = {});
// A required member of an object.
template <class T>
json::Result<T> read(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr) return json::fail(json::Code::missing, "missing field \"" + object.path(key) + "\"");
    return from_json<T>(*v, object.path(key));
}
// An optional member: absent or null gives nothing.
template <class T>
json::Result<std::optional<T>> read_optional(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = from_json<T>(*v, object.path(key));
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

void write(json::Writer& w, const VaultId& v);
void write(json::Writer& w, const TokenId& v);
void write(json::Writer& w, const NameHmac& v);
void write(json::Writer& w, const Hash32& v);
void write(json::Writer& w, const Key32& v);
void write(json::Writer& w, const Sig64& v);
void write(json::Writer& w, const B64& v);
void write(json::Writer& w, const std::vector<NameHmac>& v);
// An absent optional value is written as null.
template <class T>
void write(json::Writer& w, const std::optional<T>& v) {
    if (v)
        write(w, *v);
    else
        w.null();
}

}  // namespace zv::proto::ids

template <>
struct std::hash<zv::proto::ids::NameHmac> {
    std::size_t operator()(const zv::proto::ids::NameHmac& h) const noexcept {
        // The index is a keyed hash already: its first bytes are as good as any mix.
        std::size_t v = 0;
        for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | h.bytes()[i];
        return v;
    }
};

// FormatError is complete for every includer of this header.
#include "proto/codec.hpp"
