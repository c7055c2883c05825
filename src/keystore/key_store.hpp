#pragma once
// The key store: named text entries that hold node keys on this machine, behind one interface
// whatever keeps them (the OS keychain or the private file credentials.toml).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/one_of.hpp"
#include "crypto/secret.hpp"
#include "proto/ids.hpp"
#include "proto/path.hpp"
#include "state/store_error.hpp"

namespace zv::keystore {

// The name of an entry. Its entry text is its whole identity in every back end.
struct KeyNameCases {
    // The node key of an environment held here: "node:{path}".
    struct Node {
        proto::path::EnvPath path;
        friend bool operator==(const Node&, const Node&) = default;
    };
    // A token's secret: "token:{vault id}:{token id}".
    struct Token {
        proto::ids::VaultId vault;
        proto::ids::TokenId token;
        friend bool operator==(const Token&, const Token&) = default;
    };
    // The old and the new key of the node an unfinished rekey replaces.
    struct RekeyOld {
        proto::path::EnvPath path;
        friend bool operator==(const RekeyOld&, const RekeyOld&) = default;
    };
    struct RekeyNew {
        proto::path::EnvPath path;
        friend bool operator==(const RekeyNew&, const RekeyNew&) = default;
    };
    using Variant = std::variant<Node, Token, RekeyOld, RekeyNew>;
};

class KeyName : public base::OneOf<KeyNameCases> {
public:
    using OneOf::OneOf;

    std::string entry() const;
    // Display form: the entry text.
    std::string to_string() const { return entry(); }
};

// Shared read-only: one store may serve several places and threads. Values are secret.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The entry's text, or none when the store has no such entry.
    [[nodiscard]] virtual std::expected<std::optional<crypto::Secret>, state::StoreError> get(const KeyName& name) const = 0;
    // Creates or replaces the entry.
    [[nodiscard]] virtual std::expected<void, state::StoreError> set(const KeyName& name, std::string_view text) const = 0;
    // Removes the entry; an entry that does not exist is no error. (`delete` is taken.)
    [[nodiscard]] virtual std::expected<void, state::StoreError> remove(const KeyName& name) const = 0;
};

}  // namespace zv::keystore
