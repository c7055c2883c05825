#pragma once
// Key names and stored keys as short texts, for comparing what a store holds.
#include <expected>
#include <optional>
#include <string>

#include "crypto/secret.hpp"
#include "keystore/key_store.hpp"
#include "proto/path.hpp"
#include "state/store_error.hpp"

namespace zv::testing {

inline keystore::KeyName node(const char* path) { return keystore::KeyName::Node{*proto::path::EnvPath::parse(path)}; }

// The key as text, "none", or "error: " and the store's message.
inline std::string value(const std::expected<std::optional<crypto::Secret>, state::StoreError>& got) {
    if (!got) return "error: " + got.error().message();
    if (!*got) return "none";
    return std::string((*got)->str());
}

}  // namespace zv::testing
