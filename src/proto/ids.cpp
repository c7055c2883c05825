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
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool unhex(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

}  // namespace detail

namespace {

template <class T>
std::expected<T, codec::FormatError> from_hex_as(std::string_view text) {
    typename T::Array a{};
    if (!detail::unhex(text, a)) return std::unexpected(codec::FormatError::HexLength{T::hex_chars});
    return T(a);
}

template <class T>
std::expected<T, std::string> from_base64url_as(std::string_view text, std::string_view wrong_size) {
    auto bytes = crypto::from_base64url(text);
    if (!bytes) return std::unexpected(codec::FormatError(codec::FormatError::Base64{}).message());
    auto value = T::from_bytes(*bytes);
    if (!value) return std::unexpected(std::string(wrong_size));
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
    std::copy_n(digest.begin(), a.size(), a.begin());
    return VaultId(a);
}

std::expected<B64, codec::FormatError> B64::from_base64url(std::string_view text) {
    auto bytes = crypto::from_base64url(text);
    if (!bytes) return std::unexpected(codec::FormatError::Base64{});
    return B64(std::move(*bytes));
}
std::string B64::to_base64url() const { return crypto::to_base64url(view()); }

std::expected<Key32, std::string> Key32::from_base64url(std::string_view text) {
    return from_base64url_as<Key32>(text, k_expected_32_bytes);
}
std::string Key32::to_base64url() const { return crypto::to_base64url(view()); }

std::expected<Sig64, std::string> Sig64::from_base64url(std::string_view text) {
    return from_base64url_as<Sig64>(text, k_expected_64_bytes);
}
std::string Sig64::to_base64url() const { return crypto::to_base64url(view()); }

}  // namespace zv::proto::ids
