#pragma once
// The one key derivation of the system and its labels.
#include <initializer_list>
#include <string_view>

#include "crypto/secret.hpp"

namespace zv::keys::kdf {

// A build constant: every derived key, so every vault reached through a stored node key or a
// token, depends on it.
inline constexpr std::string_view k_salt = "mirepoix.salt-7";

inline constexpr std::string_view k_child = "zv/v1/child";
inline constexpr std::string_view k_owner_sign = "zv/v1/owner-sign";
inline constexpr std::string_view k_owner_box = "zv/v1/owner-box";
// The owner's key for the secrets of the tokens it mints.
inline constexpr std::string_view k_owner_grant = "zv/v1/owner-grant";
inline constexpr std::string_view k_token_secret = "zv/v1/token-secret";
inline constexpr std::string_view k_token_auth = "zv/v1/token-auth";
inline constexpr std::string_view k_token_box = "zv/v1/token-box";
inline constexpr std::string_view k_name_index = "zv/v1/name-index";
inline constexpr std::string_view k_name_enc = "zv/v1/name-enc";

// HKDF-SHA256 with the fixed salt, 32 bytes out. `info` is a frame of one of the labels above.
crypto::Secret derive32(crypto::ByteView ikm, crypto::ByteView info);

// derive32 with the frame of `label` and `parts` as info.
crypto::Secret derive_labelled(crypto::ByteView ikm, std::string_view label,
                               std::initializer_list<crypto::ByteView> parts = {});

}  // namespace zv::keys::kdf
