/*
 * Writes a list of environment entries as TOML and reads it back, refusing a text that holds
 * anything unexpected. Reading parses the whole text first, then checks the top level and hands
 * the elements of `env` one by one to read_entry; the first refusal ends the read and no partial
 * list is returned. Refusals found after parsing go through refuse, which adds the position of the
 * offending node. Tokens pass in both directions, so the output is built in a Secret and the token
 * strings of the parsed tree are overwritten on the way out.
 */
#include "proto/mcp.hpp"

#include <cctype>
#include <cstdio>
#include <toml++/toml.h>

namespace zv::proto::mcp {

namespace {

// A TOML basic string: quotes, backslashes and control characters escaped, the rest as it is.
void append_toml_string(crypto::Secret& out, std::string_view text) {
    out.append("\"");
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the `< 0x20`
        // test below; as unsigned it is 195 and is copied through.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", u);
                    out.append(buf);
                } else {
                    out.append(std::string_view(&c, 1));
                }
        }
    }
    out.append("\"");
}

std::string at(const toml::source_region& src) {
    if (src.begin.line == 0) return "";
    return " (line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column) + ")";
}

McpError refuse(std::string what, const toml::node& node) { return McpError{std::move(what) + at(node.source())}; }

constexpr std::string_view k_keys[] = {"path", "server", "token"};

[[nodiscard]] std::expected<McpEntry, McpError> read_entry(const toml::node& node) {
    const toml::table* t = node.as_table();
    if (!t) return std::unexpected(refuse("an `env` entry must be a table with `path`, `server` and `token`", node));
    // Unknown keys are looked for before missing ones, so a misspelt `tokn` is reported by its own
    // name and position rather than as a missing `token`.
    for (const auto& [key, value] : *t) {
        const std::string_view k = key.str();
        if (k != k_keys[0] && k != k_keys[1] && k != k_keys[2])
            return std::unexpected(refuse("unknown key `" + std::string(k) +
                                              "` in an `env` entry, expected one of `path`, `server`, `token`",
                                          value));
    }
    for (const auto k : k_keys) {
        if (!t->contains(k)) return std::unexpected(refuse("missing key `" + std::string(k) + "` in an `env` entry", node));
    }
    // The loop above found all three keys, so none of these pointers is null.
    const toml::node& path_node = *t->get("path");
    const toml::node& server_node = *t->get("server");
    const toml::node& token_node = *t->get("token");
    // For a node of another type value<std::string_view>() is an empty optional, so all three are
    // checked before the dereferences below.
    for (const auto k : k_keys) {
        const toml::node& n = *t->get(k);
        if (!n.is_string()) return std::unexpected(refuse("`" + std::string(k) + "` must be a string", n));
    }
    auto path = path::EnvPath::parse(*path_node.value<std::string_view>());
    if (!path) return std::unexpected(refuse("invalid `path`: " + path.error().message(), path_node));
    std::string token_text(*token_node.value<std::string_view>());
    McpEntry entry{std::move(*path), std::string(*server_node.value<std::string_view>()), crypto::Secret::take(token_text)};
    return entry;
}

// The parsed document holds copies of the token texts: overwrite them before it is freed.
struct WipeTokens {
    toml::table& root;
    ~WipeTokens() {
        // This runs for refused documents too, so it takes no shape for granted: a missing `env`,
        // an element that is no table or a token that is no string is passed over.
        toml::array* list = root["env"].as_array();
        if (!list) return;
        for (toml::node& element : *list) {
            toml::table* t = element.as_table();
            if (!t) continue;
            if (auto* token = t->get_as<std::string>("token")) {
                std::string& s = token->get();
                crypto::wipe(s.data(), s.size());
            }
        }
    }
};

}  // namespace

crypto::Secret McpConfig::to_toml() const {
    crypto::Secret out;
    // The loop below would write nothing for an empty list; the explicit empty array is read back
    // by from_toml as no entries.
    if (env.empty()) {
        out.append("env = []\n");
        return out;
    }
    bool first = true;
    for (const auto& e : env) {
        if (!first) out.append("\n");
        first = false;
        out.append("[[env]]\npath = ");
        append_toml_string(out, e.path.to_string());
        out.append("\nserver = ");
        append_toml_string(out, e.server);
        out.append("\ntoken = ");
        append_toml_string(out, e.token.str());
        out.append("\n");
    }
    return out;
}

std::expected<McpConfig, McpError> McpConfig::from_toml(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::string message(e.description());
        // Lower case like every other message ("error while parsing ...").
        if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
            std::islower(static_cast<unsigned char>(message[1])))
            message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
        return std::unexpected(McpError{message + at(e.source())});
    }
    // Declared after root, so it is destroyed first, while the tree still exists, on every return
    // from here on.
    const WipeTokens wipe{root};
    McpConfig config;
    for (const auto& [key, value] : root) {
        if (key.str() != "env")
            return std::unexpected(refuse("unknown key `" + std::string(key.str()) + "`, expected `env`", value));
    }
    const toml::node* env = root.get("env");
    // A text without `env`, even an empty one, is a valid configuration with no entries.
    if (!env) return config;
    const toml::array* list = env->as_array();
    if (!list) return std::unexpected(refuse("`env` must be an array of tables", *env));
    // Entries keep the order of the text, and two with the same path are both kept.
    for (const toml::node& element : *list) {
        auto entry = read_entry(element);
        if (!entry) return std::unexpected(std::move(entry.error()));
        config.env.push_back(std::move(*entry));
    }
    return config;
}

}  // namespace zv::proto::mcp
