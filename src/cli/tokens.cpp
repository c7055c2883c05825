#include "cli/tokens.hpp"

#include <fstream>
#include <iterator>

#include "owner/mod.hpp"
#include "proto/codec.hpp"
#include "text.hpp"
#include "token.hpp"

namespace zv::cli::tokens {

namespace {

using Result = std::expected<void, ErrorChain>;

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The whole file, whatever its mode: a leaked token may sit anywhere.
std::expected<crypto::Secret, ErrorChain> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(ErrorChain::io(std::error_code(errno, std::generic_category())).context("reading " + path.string()));
    crypto::Secret bytes;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.append(std::string_view(chunk, static_cast<std::size_t>(in.gcount())));
        crypto::wipe(chunk, sizeof chunk);
    }
    if (in.bad()) return std::unexpected(ErrorChain::io(std::make_error_code(std::errc::io_error)).context("reading " + path.string()));
    return bytes;
}

}  // namespace

Result report(context::Context& ctx, const command_line::TokenCommand::Report& args) {
    auto input = args.file ? read_all(*args.file) : ctx.read_value("the leaked token");
    if (!input) return std::unexpected(std::move(input.error()));
    std::string_view text = input->str();
    const std::string prefix(proto::codec::k_token_prefix);
    if (!zv::text::is_utf8(text))
        return std::unexpected(ErrorChain(zv::text::fill("the input is not UTF-8 text, so it is not a {} token", {prefix})));
    while (!text.empty() && is_space(static_cast<std::uint8_t>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && is_space(static_cast<std::uint8_t>(text.back()))) text.remove_suffix(1);

    auto parsed = proto::codec::TokenString::parse(text);
    if (!parsed) {
        if (const auto* v = parsed.error().get_if<proto::codec::FormatError::UnknownVersion>())
            return std::unexpected(ErrorChain(
                zv::text::fill("that token carries version {}, which this build does not know", {std::string(1, v->version)})));
        return std::unexpected(
            ErrorChain(zv::text::fill("the input is not a valid {} token (its checksum does not match)", {prefix})));
    }

    const std::string server_var = std::string(ctx.brand.env_prefix) + "SERVER";
    std::string server;
    if (args.server) {
        server = *args.server;
    } else if (auto from_env = ctx.var("SERVER")) {
        server = *from_env;
    } else {
        if (!ctx.state) return std::unexpected(ctx.no_home());
        auto engine = ctx.owner_over(ctx.state);
        if (!engine) return std::unexpected(std::move(engine.error()));
        auto known = engine->state().server_for_vault(parsed->vault_id);
        if (!known)
            return std::unexpected(ErrorChain(
                zv::text::fill("no project here knows the token's vault; pass --server (or set {})", {server_var})));
        server = *known;
    }

    auto api = ctx.api(server);
    if (!api) return std::unexpected(ErrorChain(std::move(api.error())));
    auto reported = token::report_leaked_token(*api, text);
    if (!reported) return std::unexpected(ErrorChain(std::move(reported.error())));
    ctx.say(zv::text::fill(reported->revoked ? "reported token {}; {} revoked it."
                                         : "reported token {}; {} already had nothing to revoke.",
                       {reported->token_id, server}));
    ctx.say("its owner should still rotate the vault and change what the token could read.");
    return {};
}

}  // namespace zv::cli::tokens
