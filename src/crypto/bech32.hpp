#pragma once
// Bech32 as BIP 173 defines it (checksum constant 1, not the later variant), with 8-bit payloads.
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"

namespace zv::crypto::bech32 {

inline constexpr std::size_t k_max_length = 90;

// Lower-case text of `hrp` and `data`; nothing when the hrp is empty, longer than 83 characters,
// holds a character outside 33..126 or an upper-case letter, or the text would pass 90 characters.
// The text is a Secret because identities are encoded with it.
std::optional<Secret> encode(std::string_view hrp, ByteView data);

struct Decoded {
    std::string hrp;  // as written, so callers can insist on a case
    Secret data;
};
// Refuses mixed case, a missing separator, characters outside the alphabet, a bad checksum,
// a text over 90 characters and padding bits that are not zero.
std::optional<Decoded> decode(std::string_view text);

}  // namespace zv::crypto::bech32
