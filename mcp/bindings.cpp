#include "bindings.hpp"

#include "util/fsutil.hpp"
#include "client/http.hpp"
#include "proto/mcp.hpp"

namespace zv::mcp {

std::expected<Bindings, std::string> Bindings::load(const std::filesystem::path& file) {
    // The mode is checked on the descriptor that is then read.
    auto text = cli::fsutil::read_private(file);
    if (!text) return std::unexpected(text.error().text());
    auto config = proto::mcp::McpConfig::from_toml(text->str());
    if (!config) return std::unexpected(file.string() + " is not a valid MCP server configuration: " + config.error().message);
    Bindings out;
    for (auto& entry : config->env) out.bindings_.push_back(Binding{entry.path, entry.server, std::move(entry.token)});
    return out;
}

const Binding* Bindings::find(std::string_view path) const {
    auto parsed = proto::path::EnvPath::parse(path);
    if (!parsed) return nullptr;
    for (const auto& b : bindings_)
        if (b.path == *parsed) return &b;
    return nullptr;
}

std::expected<token::Vault, std::string> Bindings::open(const Binding& binding) {
    const std::string where = binding.path.to_string();
    auto found = clients_.find(binding.server);
    if (found == clients_.end()) {
        auto transport = client::http::ClientBuilder(binding.server).build_transport();
        if (!transport) return std::unexpected(where + ": " + error::Error::build(transport.error()).message());
        auto api = client::api::Api::shared(std::make_shared<const client::http::HttpTransport>(std::move(*transport)));
        found = clients_.emplace(binding.server, std::move(api)).first;
    }
    auto vault = token::Vault::with_api(binding.token.str(), found->second);
    if (!vault) return std::unexpected(where + ": " + vault.error().message());
    if (vault->scope != proto::api::Scope::Meta)
        return std::unexpected(where + ": the configured token has scope " + vault->scope.to_string() +
                               "; this server uses meta tokens only (run `zv mcp setup` again)");
    return std::move(*vault);
}

}  // namespace zv::mcp
