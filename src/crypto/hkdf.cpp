/*
 * Derives key material in two steps: extract condenses the input into one 32-byte key, and expand
 * stretches that key to the requested length. derive and derive32 chain them, so the intermediate
 * key is a temporary Secret, wiped when the statement ends.
 */
#include "crypto/hkdf.hpp"

#include <algorithm>

#include "crypto/sodium.hpp"

namespace zv::crypto::hkdf {

Secret extract(ByteView salt, ByteView ikm) {
    // An absent salt is HashLen zero bytes (and libsodium wants a non-null key).
    static constexpr Key32 k_zero_salt{};
    Key32 prk = hmac_sha256(salt.empty() ? ByteView(k_zero_salt) : salt, ikm);
    Secret out{ByteView(prk)};
    wipe(prk.data(), prk.size());
    return out;
}

std::optional<Secret> expand(ByteView prk, ByteView info, std::size_t length) {
    if (length > k_max_output) return std::nullopt;
    Secret out(length);
    Key32 block{};
    std::size_t done = 0;
    // Each block's MAC covers the previous block, so the blocks must be made in order. For length
    // 40 the second one supplies 8 bytes. The length cap lets the one-byte counter reach 255
    // without reusing a value.
    for (std::uint8_t counter = 1; done < length; ++counter) {
        HmacSha256 mac(prk);
        if (counter > 1) mac.update(block);
        mac.update(info);
        mac.update(ByteView(&counter, 1));
        block = mac.finish();
        std::size_t n = std::min(block.size(), length - done);
        std::copy_n(block.begin(), n, out.data() + done);
        done += n;
    }
    wipe(block.data(), block.size());
    return out;
}

std::optional<Secret> derive(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    return expand(extract(salt, ikm).view(), info, length);
}

Secret derive32(ByteView salt, ByteView ikm, ByteView info) {
    // Dereferencing is sound because k_hash_len is below the cap, expand's one reason to return
    // nothing.
    return *expand(extract(salt, ikm).view(), info, k_hash_len);
}

}  // namespace zv::crypto::hkdf
