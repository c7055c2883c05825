#pragma once
// Thin wrappers over libsodium: the only place that includes sodium.h.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"

namespace zv::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Sig64 = std::array<std::uint8_t, 64>;

inline constexpr const char* k_random_failed = "the operating system's random source failed";

// Initialises libsodium once per process; safe from any thread. Every wrapper calls it.
void init();
// A failing random source ends the process: message on stderr, then abort.
[[noreturn]] void fatal(std::string_view message) noexcept;
// Fills `out` from the operating system's random source (getentropy), or dies.
void random_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
    std::array<std::uint8_t, N> a{};
    random_bytes(a);
    return a;
}
Secret random_secret(std::size_t len);

bool ct_equal(ByteView a, ByteView b) noexcept;
// SipHash-2-4 of `data` under a 16-byte key: a hash for tables keyed by what others choose.
std::uint64_t short_hash(ByteView data, const std::array<std::uint8_t, 16>& key) noexcept;

// SHA-256 and HMAC-SHA256.
Key32 sha256(ByteView data);
// Takes no lock and allocates nothing: a signal handler or a forked child may use it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    Key32 finish();
private:
    alignas(16) unsigned char state_[128];
};
Key32 hmac_sha256(ByteView key, ByteView data);
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    void update(ByteView data);
    Key32 finish();
private:
    alignas(16) unsigned char state_[256];
};

// BLAKE2b with an output length of 1..64 bytes, unkeyed.
Bytes blake2b(ByteView data, std::size_t out_len);

// Ed25519. The secret key is libsodium's 64-byte form (seed || public key).
struct Ed25519Pair {
    Key32 public_key{};
    Secret secret_key;  // 64 bytes
};
Ed25519Pair ed25519_from_seed(ByteView seed32);
Sig64 ed25519_sign(const Secret& secret_key, ByteView message);
// Strict verification: small-order keys and R, non-canonical encodings and S are refused.
bool ed25519_verify(const Key32& public_key, ByteView message, const Sig64& signature);

// X25519.
Key32 x25519_base(const Secret& secret32);
// The same key as x25519_base, computed by the faster Edwards fixed-base multiplication.
Key32 x25519_base_edwards(const Secret& secret32);
// Returns nothing when the shared point is all zero (a small-order peer key).
std::optional<Secret> x25519(const Secret& secret32, const Key32& peer_public);

// Anonymous sealed boxes (X25519 + XSalsa20-Poly1305).
inline constexpr std::size_t k_seal_overhead = 48;
Bytes box_seal(const Key32& recipient_public, ByteView plaintext);
// Nothing when sealing fails (a small-order recipient key).
std::optional<Bytes> box_seal_checked(const Key32& recipient_public, ByteView plaintext);
std::optional<Secret> box_seal_open(const Key32& recipient_public, const Secret& recipient_secret,
                                    ByteView sealed);

// XChaCha20-Poly1305 (IETF) and ChaCha20-Poly1305 (IETF).
inline constexpr std::size_t k_aead_tag = 16;
Bytes xchacha_encrypt(ByteView key32, ByteView nonce24, ByteView aad, ByteView plaintext);
std::optional<Secret> xchacha_decrypt(ByteView key32, ByteView nonce24, ByteView aad,
                                      ByteView ciphertext);
void chacha_encrypt_into(ByteView key32, ByteView nonce12, ByteView plaintext, std::uint8_t* out);
bool chacha_decrypt_into(ByteView key32, ByteView nonce12, ByteView ciphertext, std::uint8_t* out);

// Text encodings.
std::string to_hex(ByteView data);
// Accepts upper or lower case; refuses odd lengths and any other character.
std::optional<Bytes> from_hex(std::string_view text);
std::string to_base64url(ByteView data);
// Unpadded base64url only; refuses '=' padding, other alphabets and non-canonical trailing bits.
std::optional<Bytes> from_base64url(std::string_view text);
// Standard alphabet, unpadded, with the same strictness.
std::string to_base64(ByteView data);
std::optional<Bytes> from_base64(std::string_view text);

std::uint32_t crc32(ByteView data);

}  // namespace zv::crypto
