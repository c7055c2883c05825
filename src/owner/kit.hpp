#pragma once
// Kits: the backup of one node key as a small text file, a comment header and a TOML body.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/one_of.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "keys/node.hpp"
#include "proto/codec.hpp"
#include "proto/path.hpp"

namespace zv::owner::kit {

inline constexpr std::uint32_t k_version = 1;
inline constexpr std::string_view k_extension = ".zvkit";

// A recovery kit holds a project's root key; a delegation kit any environment's key.
enum class KitKind : std::uint8_t { Recovery, Delegation };
// "recovery" or "delegation".
std::string_view word(KitKind kind) noexcept;

// Why a text is not a usable kit.
struct KitFaultCases {
    struct Malformed {
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    struct Version {
        std::uint32_t v = 0;
        friend bool operator==(const Version&, const Version&) = default;
    };
    struct Server {
        std::string message;
        friend bool operator==(const Server&, const Server&) = default;
    };
    struct Key {
        proto::codec::FormatError error;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Kind {
        std::string path;
        friend bool operator==(const Kind&, const Kind&) = default;
    };
    using Variant = std::variant<Malformed, Version, Server, Key, Kind>;
};

class KitFault : public base::OneOf<KitFaultCases> {
public:
    using OneOf::OneOf;
};

class Kit {
public:
    std::uint32_t v = k_version;
    KitKind kind = KitKind::Recovery;
    proto::path::EnvPath path;
    std::string server;  // as written when the kit was made
    crypto::Secret key_text;  // the node-key text, the body's `key`

    // Checks nothing: the key becomes its node-key text.
    static Kit make(KitKind kind, proto::path::EnvPath path, std::string_view server, crypto::ByteView node_key);

    // Reads a kit file's text (the comment header may be there or not) and checks it.
    [[nodiscard]] static std::expected<Kit, KitFault> check(std::string_view text);
    // check, with a fault turned into the library error the command line shows.
    [[nodiscard]] static std::expected<Kit, error::Error> parse(std::string_view text);
    // The node key the kit holds.
    [[nodiscard]] std::expected<keys::node::NodeKey, error::Error> key() const;
    // The six comment lines, then the body. The text holds the key: the caller wipes it.
    [[nodiscard]] std::expected<crypto::Secret, error::Error> render_with_header(std::string_view product) const;
};

// The path with every "/" made "-", then "-recovery.zvkit" or "-delegation.zvkit".
std::string default_file_name(const proto::path::EnvPath& path, KitKind kind);

}  // namespace zv::owner::kit
