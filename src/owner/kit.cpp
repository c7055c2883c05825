/*
 * Converts a node key to a small TOML text and back. Going out, the key bytes become a checksummed
 * text held in a Kit, which is then rendered as comment lines followed by five TOML entries.
 * Coming in, one function parses and tests the text, stopping at the first fault, and a wrapper
 * turns that fault into a library error. The Kit carries the key as text throughout; the key
 * itself is decoded on request.
 */
#include "owner/kit.hpp"

#include <limits>
#include <optional>

#include <toml++/toml.h>

#include "proto/url.hpp"

namespace zv::owner::kit {

namespace {

constexpr std::string_view k_not_a_kit = "not a valid kit file";
constexpr std::string_view k_damaged_key = "the kit's key is damaged (its checksum does not match)";

// The body's five keys, in their order.
constexpr std::string_view k_keys[] = {"v", "kind", "path", "server", "key"};

// The match is exact, so "Recovery" gives nothing and the kit counts as malformed. These words
// must stay the same as those from `word`, or a rendered kit could not be read back.
std::optional<KitKind> kind_of(std::string_view text) {
    if (text == "recovery") return KitKind::Recovery;
    if (text == "delegation") return KitKind::Delegation;
    return std::nullopt;
}

// The key text lives in the parsed document too; wipe it there before the document goes.
void wipe_key(toml::table& table) {
    // Null when the entry is missing or not a string, so a table that fails the shape tests can be
    // passed here too.
    if (auto* key = table.get_as<std::string>("key")) {
        std::string& text = key->get();
        crypto::wipe(text.data(), text.size());
    }
}

// A TOML basic string. Kit values never need escapes, but a server text given to `make`
// is not checked, so escape what TOML requires rather than write a broken file.
void append_toml_string(crypto::Secret& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    out.append("\"");
    for (const char c : text) {
        // Where plain char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under
        // the 0x20 test; as unsigned it is copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', c};
            out.append(std::string_view(escaped, 2));
        } else if (u < 0x20 || u == 0x7F) {
            const char escaped[6] = {'\\', 'u', '0', '0', k_hex[u >> 4], k_hex[u & 0xF]};
            out.append(std::string_view(escaped, 6));
        } else {
            out.append(std::string_view(&c, 1));
        }
    }
    out.append("\"");
}

error::Error invalid(std::string_view code, std::string message) {
    return error::Error::Invalid{std::string(code), std::move(message)};
}

// Only an unknown version gets its own message; other format errors are all reported as a damaged
// key.
error::Error key_error(const proto::codec::FormatError& e) {
    if (const auto* v = e.get_if<proto::codec::FormatError::UnknownVersion>())
        return invalid("invalid_kit", "the kit's key carries version " + std::string(1, v->version) +
                                          ", which this build does not know");
    return invalid("invalid_kit", std::string(k_damaged_key));
}

}  // namespace

std::string_view word(KitKind kind) noexcept { return kind == KitKind::Recovery ? "recovery" : "delegation"; }

Kit Kit::make(KitKind kind, proto::path::EnvPath path, std::string_view server, crypto::ByteView node_key) {
    return Kit{k_version, kind, std::move(path), std::string(server),
               proto::codec::encode_checked(proto::codec::k_key_prefix, node_key)};
}

// The order decides which fault is reported: shape, kind word and path come before the version,
// then server, key and depth. A text with v = 2 and a sixth entry is therefore Malformed, not
// Version.
std::expected<Kit, KitFault> Kit::check(std::string_view text) {
    toml::table table;
    try {
        table = toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::unexpected(KitFault::Malformed{});
    }
    // Declared after the table, so it is destroyed first and wipes the key on every return below.
    struct Wipe {
        toml::table& t;
        ~Wipe() { wipe_key(t); }
    } wipe{table};

    // The record: exactly the five keys, each of its type.
    if (table.size() != std::size(k_keys)) return std::unexpected(KitFault::Malformed{});
    // TOML keys are unique, so a table of five entries that holds all five names has no room for
    // another.
    for (const auto key : k_keys)
        if (!table.contains(key)) return std::unexpected(KitFault::Malformed{});
    const auto* v = table.get_as<std::int64_t>("v");
    const auto* kind_text = table.get_as<std::string>("kind");
    const auto* path_text = table.get_as<std::string>("path");
    const auto* server = table.get_as<std::string>("server");
    const auto* key = table.get_as<std::string>("key");
    if (v == nullptr || kind_text == nullptr || path_text == nullptr || server == nullptr || key == nullptr)
        return std::unexpected(KitFault::Malformed{});
    // Tested before the narrowing cast: 4294967297 would otherwise be cut to 1 and pass as a
    // supported version.
    if (v->get() < 0 || v->get() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(KitFault::Malformed{});
    const auto kind = kind_of(kind_text->get());
    if (!kind) return std::unexpected(KitFault::Malformed{});
    auto path = proto::path::EnvPath::parse(path_text->get());
    if (!path) return std::unexpected(KitFault::Malformed{});

    const auto version = static_cast<std::uint32_t>(v->get());
    if (version != k_version) return std::unexpected(KitFault::Version{version});
    // The rule's normal form is not kept: the kit keeps the server as written.
    if (auto url = proto::url::validate_server_url(server->get()); !url)
        return std::unexpected(KitFault::Server{std::string(proto::url::message(url.error()))});
    // Decoded only to prove that the text is readable; the kit keeps the text, and `key` decodes
    // it again.
    if (auto bytes = keys::node::decode_node_key(key->get()); !bytes)
        return std::unexpected(KitFault::Key{std::move(bytes.error())});
    // A one-segment path is a project. A recovery kit for "shop/prod" is refused, while a
    // delegation kit may have either depth.
    if (*kind == KitKind::Recovery && path->depth() > 1) return std::unexpected(KitFault::Kind{path->to_string()});
    // The returned kit is built before the wipe runs, so the key text is still whole when it is
    // read here.
    return Kit{version, *kind, std::move(*path), server->get(), crypto::Secret::from_string(key->get())};
}

std::expected<Kit, error::Error> Kit::parse(std::string_view text) {
    auto kit = check(text);
    if (kit) return std::move(*kit);
    const KitFault& fault = kit.error();
    if (fault.get_if<KitFault::Malformed>()) return std::unexpected(invalid("invalid_kit", std::string(k_not_a_kit)));
    if (const auto* v = fault.get_if<KitFault::Version>())
        return std::unexpected(invalid("invalid_kit", "kit version " + std::to_string(v->v) + " is not supported"));
    if (const auto* s = fault.get_if<KitFault::Server>()) return std::unexpected(invalid("invalid_server", s->message));
    if (const auto* k = fault.get_if<KitFault::Key>()) return std::unexpected(key_error(k->error));
    // The four other cases have returned by now. A case added to the variant needs its own branch
    // above, or this get throws.
    const auto& kind = std::get<KitFault::Kind>(fault.variant());
    return std::unexpected(invalid("invalid_kit", "a recovery kit is for a project, not " + kind.path));
}

// Can still fail for a kit that did not come from `check`, since `make` tests nothing and the
// fields are public.
std::expected<keys::node::NodeKey, error::Error> Kit::key() const {
    auto key = keys::node::decode_node_key(key_text.str());
    if (!key) return std::unexpected(key_error(key.error()));
    return std::move(*key);
}

std::expected<crypto::Secret, error::Error> Kit::render_with_header(std::string_view product) const {
    const std::string path_text = path.to_string();
    const std::string owner = kind == KitKind::Recovery
                                  ? "the project \"" + path_text + "\" and every environment in it"
                                  : path_text + " and everything beneath it";
    crypto::Secret out;
    // The product name goes into the comment line as given, so it must hold no line break: what
    // followed would be read as TOML. The "v1" is fixed text, separate from the `v` entry that
    // `check` reads.
    out.append("# " + std::string(product) + " " + std::string(word(kind)) + " kit (v1)\n");
    out.append("#\n");
    out.append("# Whoever holds this file owns " + owner + ".\n");
    out.append("# There is no account and no reset: lose every copy of this key and\n");
    out.append("# the secrets are gone. Keep it offline or in a password manager,\n");
    out.append("# and never commit it.\n");
    out.append("v = " + std::to_string(v) + "\n");
    out.append("kind = \"" + std::string(word(kind)) + "\"\n");
    out.append("path = \"" + path_text + "\"\n");
    out.append("server = ");
    append_toml_string(out, server);
    out.append("\nkey = ");
    append_toml_string(out, key_text.str());
    out.append("\n");
    return out;
}

// The slashes go because they would read as directories: "shop/prod" with a delegation kit gives
// "shop-prod-delegation.zvkit".
std::string default_file_name(const proto::path::EnvPath& path, KitKind kind) {
    std::string name = path.to_string();
    for (char& c : name)
        if (c == '/') c = '-';
    return name + "-" + std::string(word(kind)) + std::string(k_extension);
}

}  // namespace zv::owner::kit
