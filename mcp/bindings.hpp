#pragma once
// The environments this server may look at, as mcp.toml binds them, and the vaults their meta
// tokens open. Token texts stay in wiped buffers and are never shown.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/api.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "proto/path.hpp"
#include "token/token.hpp"

namespace zv::mcp {

struct Binding {
    proto::path::EnvPath path;
    std::string server;
    crypto::Secret token;
};

class Bindings {
public:
    // Reads a private (0600 or 0400) mcp.toml; the refusal is a message for people.
    [[nodiscard]] static std::expected<Bindings, std::string> load(const std::filesystem::path& file);

    const std::vector<Binding>& all() const noexcept { return bindings_; }
    // The binding of exactly this path text, if any.
    const Binding* find(std::string_view path) const;
    // Opens the binding's vault with its token; a token of any scope but meta is refused, so no
    // handle this server holds could ever decrypt a value.
    [[nodiscard]] std::expected<token::Vault, std::string> open(const Binding& binding);

private:
    std::vector<Binding> bindings_;
    // One client per server text, so connections are reused between calls.
    std::map<std::string, client::api::Api> clients_;
};

}  // namespace zv::mcp
