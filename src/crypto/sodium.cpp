/*
 * Puts libsodium's C calls, getentropy and zlib's CRC behind functions that take byte views and
 * return fixed arrays, Bytes or Secret. Where a wrapper runs init itself, its caller needs no
 * set-up step. Failures go two ways: rejected input, such as a bad tag or malformed text, comes
 * back as nullopt or false, while a failed random source or library set-up ends the process
 * through fatal. Decrypted data and shared keys that are returned by value travel in a Secret, so
 * early returns and callers wipe them without extra code.
 */
#include "crypto/sodium.hpp"

#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zv::crypto {

// The header reserves raw bytes for these states so that it need not include sodium.h. If a
// libsodium build has larger structs, compilation stops here instead of init writing past state_.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);
static_assert(sizeof(crypto_auth_hmacsha256_state) <= 256);

void wipe(void* data, std::size_t len) noexcept {
    // sodium_memzero is used because a plain memset before a release may be optimised away. An
    // empty buffer may have a null pointer, so it is skipped.
    if (len != 0) sodium_memzero(data, len);
}

bool Secret::operator==(const Secret& other) const noexcept {
    return ct_equal(view(), other.view());
}

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library was already initialised, so only negative values
        // count as failure. Threads arriving during the first call wait in call_once until it is
        // done.
        if (sodium_init() < 0) fatal("the cryptographic library failed to initialise");
    });
}

void fatal(std::string_view message) noexcept {
    // Text and newline are joined first so that they go out in a single write, not interleaved
    // with other output between two.
    std::string line(message);
    line.push_back('\n');
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    std::abort();
}

void random_bytes(std::span<std::uint8_t> out) {
    // getentropy serves at most 256 bytes a call.
    std::size_t done = 0;
    while (done < out.size()) {
        // A request for 600 bytes is served as 256, 256 and 88.
        std::size_t n = std::min<std::size_t>(256, out.size() - done);
        if (::getentropy(out.data() + done, n) != 0) fatal(k_random_failed);
        done += n;
    }
}

Secret random_secret(std::size_t len) {
    Secret s(len);
    random_bytes(s.span());
    return s;
}

std::uint64_t short_hash(ByteView data, const std::array<std::uint8_t, 16>& key) noexcept {
    static_assert(crypto_shorthash_BYTES == 8 && crypto_shorthash_KEYBYTES == 16);
    std::uint8_t out[8];
    crypto_shorthash(out, data.data(), data.size(), key.data());
    std::uint64_t v = 0;
    // The bytes are read in host order, so hosts of different endianness can get different numbers
    // for the same data and key.
    std::memcpy(&v, out, sizeof v);
    return v;
}

bool ct_equal(ByteView a, ByteView b) noexcept {
    // Only the contents are compared in constant time; a length mismatch returns at once, so
    // lengths are not hidden.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Key32 sha256(ByteView data) {
    init();
    Key32 out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

// No set-up of the library: SHA-256 needs none, and a forked child hashes with it.
Sha256::Sha256() {
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}
Sha256::~Sha256() { sodium_memzero(state_, sizeof state_); }
void Sha256::update(ByteView data) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), data.data(),
                              data.size());
}
// Finalising uses up the state. There is no reset, so another message needs a new object.
Key32 Sha256::finish() {
    Key32 out{};
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
    return out;
}

Key32 hmac_sha256(ByteView key, ByteView data) {
    HmacSha256 h(key);
    h.update(data);
    return h.finish();
}

// The key may have any length: HMAC itself hashes keys longer than its 64-byte block and zero-pads
// shorter ones.
HmacSha256::HmacSha256(ByteView key) {
    init();
    crypto_auth_hmacsha256_init(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_), key.data(),
                                key.size());
}
HmacSha256::~HmacSha256() { sodium_memzero(state_, sizeof state_); }
void HmacSha256::update(ByteView data) {
    crypto_auth_hmacsha256_update(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_),
                                  data.data(), data.size());
}
Key32 HmacSha256::finish() {
    Key32 out{};
    crypto_auth_hmacsha256_final(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_),
                                 out.data());
    return out;
}

// The length is part of BLAKE2b's parameters, so a 32-byte result is not the first half of the
// 64-byte one.
Bytes blake2b(ByteView data, std::size_t out_len) {
    init();
    Bytes out(out_len);
    crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
    return out;
}

// Deterministic: the same seed gives the same pair. The seed's size is not checked here, and
// libsodium reads 32 bytes from it.
Ed25519Pair ed25519_from_seed(ByteView seed32) {
    init();
    Ed25519Pair pair;
    pair.secret_key = Secret(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed32.data());
    return pair;
}

Sig64 ed25519_sign(const Secret& secret_key, ByteView message) {
    init();
    Sig64 sig{};
    // The null argument declines the signature length, which is fixed at 64. The key must be the
    // full 64-byte form, not the bare seed.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
    return sig;
}

bool ed25519_verify(const Key32& public_key, ByteView message, const Sig64& signature) {
    init();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

Key32 x25519_base(const Secret& secret32) {
    init();
    Key32 pub{};
    // libsodium clamps the scalar itself, so any 32 bytes will do as a secret.
    crypto_scalarmult_base(pub.data(), secret32.data());
    return pub;
}

std::optional<Secret> x25519(const Secret& secret32, const Key32& peer_public) {
    init();
    Secret shared(32);
    // What comes back is the raw shared point, not hashed. On failure the buffer is wiped by its
    // destructor.
    if (crypto_scalarmult(shared.data(), secret32.data(), peer_public.data()) != 0) return std::nullopt;
    return shared;
}

Bytes box_seal(const Key32& recipient_public, ByteView plaintext) {
    init();
    // The overhead is a 32-byte ephemeral public key plus a 16-byte tag. That key is new on each
    // call, so sealing the same plaintext twice gives different bytes.
    Bytes out(plaintext.size() + crypto_box_SEALBYTES);
    crypto_box_seal(out.data(), plaintext.data(), plaintext.size(), recipient_public.data());
    return out;
}

std::optional<Secret> box_seal_open(const Key32& recipient_public, const Secret& recipient_secret,
                                    ByteView sealed) {
    init();
    // Must come before the subtraction: 47 bytes would wrap to a huge unsigned size. Exactly 48
    // bytes is the sealed form of an empty plaintext.
    if (sealed.size() < crypto_box_SEALBYTES) return std::nullopt;
    Secret out(sealed.size() - crypto_box_SEALBYTES);
    if (crypto_box_seal_open(out.data(), sealed.data(), sealed.size(), recipient_public.data(),
                             recipient_secret.data()) != 0)
        return std::nullopt;
    return out;
}

// Key and nonce must be 32 and 24 bytes, which is not checked here. A nonce must not be used twice
// under one key, and decryption needs the same aad.
Bytes xchacha_encrypt(ByteView key32, ByteView nonce24, ByteView aad, ByteView plaintext) {
    init();
    Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long out_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                               plaintext.size(), aad.data(), aad.size(), nullptr,
                                               nonce24.data(), key32.data());
    out.resize(out_len);
    return out;
}

std::optional<Secret> xchacha_decrypt(ByteView key32, ByteView nonce24, ByteView aad,
                                      ByteView ciphertext) {
    init();
    // Guards the subtraction below from wrapping; input of just the tag length can still decrypt
    // to an empty Secret.
    if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
    Secret out(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long out_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(),
                                                   ciphertext.size(), aad.data(), aad.size(),
                                                   nonce24.data(), key32.data()) != 0)
        return std::nullopt;
    return out;
}

// The caller provides room for plaintext.size() + 16 bytes at out, since the tag follows the
// ciphertext. No associated data is bound.
void chacha_encrypt_into(ByteView key32, ByteView nonce12, ByteView plaintext, std::uint8_t* out) {
    init();
    unsigned long long out_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &out_len, plaintext.data(), plaintext.size(),
                                              nullptr, 0, nullptr, nonce12.data(), key32.data());
}

// Here out needs ciphertext.size() - 16 bytes. After false, its contents must not be used as
// plaintext.
bool chacha_decrypt_into(ByteView key32, ByteView nonce12, ByteView ciphertext, std::uint8_t* out) {
    init();
    if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return false;
    unsigned long long out_len = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, &out_len, nullptr, ciphertext.data(),
                                                     ciphertext.size(), nullptr, 0, nonce12.data(),
                                                     key32.data()) == 0;
}

std::string to_hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // High half first: 0xa7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text is valid and gives empty Bytes, which differs from nullopt.
std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "3F" gives 3 and 15, so 3 << 4 | 15 = 63. The sign check has to come first, as -1 would
        // corrupt the byte.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string to_base64url(ByteView data) {
    init();
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    // The encoded length from libsodium counts a terminating NUL, which must not stay in the
    // string. Four bytes end up as six characters.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<Bytes> from_base64url(std::string_view text) {
    init();
    // An upper bound on the decoded size: six characters hold four bytes and get seven. The real
    // length is set after decoding.
    Bytes out(text.size() * 3 / 4 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    // With an end pointer supplied, libsodium stops at the first foreign character and still
    // reports success, so this check is what refuses trailing junk and '=' padding.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    // libsodium accepts a final character with stray low bits; only the canonical text is ours.
    if (to_base64url(out) != text) return std::nullopt;
    return out;
}

std::uint32_t crc32(ByteView data) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    std::size_t off = 0;
    while (off < data.size()) {
        // zlib takes a 32-bit length, so larger inputs are fed in pieces of at most 1 GiB,
        // carrying c along; 2.5 GiB takes three calls. The leading :: is needed to reach zlib's
        // function instead of this one.
        uInt n = static_cast<uInt>(std::min<std::size_t>(data.size() - off, 1u << 30));
        c = ::crc32(c, data.data() + off, n);
        off += n;
    }
    return static_cast<std::uint32_t>(c);
}

// Standard-alphabet base64 without padding (age header lines), as strict as the base64url pair.
std::string to_base64(ByteView data) {
    init();
    const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<Bytes> from_base64(std::string_view text) {
    init();
    Bytes out(text.size() * 3 / 4 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return std::nullopt;
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    // Encoding again and comparing leaves one accepted spelling per byte string, so equal bytes
    // mean equal text.
    if (to_base64(out) != text) return std::nullopt;
    return out;
}

std::optional<Bytes> box_seal_checked(const Key32& recipient_public, ByteView plaintext) {
    init();
    Bytes out(plaintext.size() + crypto_box_SEALBYTES);
    // Sealing fails when the recipient key leads to an all-zero shared point; the buffer is then
    // dropped, not returned.
    if (crypto_box_seal(out.data(), plaintext.data(), plaintext.size(), recipient_public.data()) != 0)
        return std::nullopt;
    return out;
}

}  // namespace zv::crypto
