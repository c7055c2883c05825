#pragma once
// HKDF-SHA256 (RFC 5869) over the HMAC wrapper.
#include <cstddef>
#include <optional>

#include "crypto/secret.hpp"

namespace zv::crypto::hkdf {

inline constexpr std::size_t k_hash_len = 32;
inline constexpr std::size_t k_max_output = 255 * k_hash_len;

// PRK = HMAC(salt, ikm); an empty salt is 32 zero bytes.
Secret extract(ByteView salt, ByteView ikm);
// Nothing when `length` exceeds 255 blocks.
std::optional<Secret> expand(ByteView prk, ByteView info, std::size_t length);
std::optional<Secret> derive(ByteView salt, ByteView ikm, ByteView info, std::size_t length);
// One block of output: never fails.
Secret derive32(ByteView salt, ByteView ikm, ByteView info);

}  // namespace zv::crypto::hkdf
