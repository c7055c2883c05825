/*
 * Hands the process to the MCP server program, or prepares that program's configuration. exec
 * looks for the program in a list of likely directories and replaces the current process with it.
 * setup goes from the cached project state through a refresh to the list of environments, mints a
 * meta token for each one that opens, revokes the token it replaces and writes the merged
 * mcp.toml. The existing file is read and parsed before the first token is minted, so a file that
 * cannot be used stops setup before any old token is revoked.
 */
#include "cli/mcp.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "util/private_files.hpp"
#include "cli/display.hpp"
#include "json/writer.hpp"
#include "keys/token.hpp"
#include "owner/owner.hpp"
#include "platform/exec.hpp"
#include "platform/files.hpp"
#include "proto/codec.hpp"
#include "proto/mcp.hpp"
#include "proto/path.hpp"
#include "util/text.hpp"

namespace zv::cli::mcp {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, util::ErrorChain>;
using proto::path::EnvPath;

// Links are followed, and the regular-file test keeps out directories, which may carry the execute
// bit too. A failed status call, as for a missing file, counts as not runnable.
bool runnable(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

// A bare command name as PATH finds it; none when it is not there.
std::optional<fs::path> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty PATH entry stands for the current directory, so "/a::/b" tries "/a", "." and
        // "/b" in that order.
        const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        if (runnable(candidate)) return candidate;
        // No colon left means the entry just tried was the last.
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// The command as it was started, made absolute without resolving links (a link such as
// ~/.local/bin/zv is the stable name); none when it cannot be told.
std::optional<fs::path> invoked(const fs::path& program) {
    if (program.empty()) return std::nullopt;
    std::error_code ec;
    // A name without a directory is searched for in PATH, as a shell does; one with a directory is
    // taken relative to the current directory.
    if (!program.has_parent_path()) {
        auto found = on_path(program.string());
        if (!found) return std::nullopt;
        return fs::absolute(*found, ec).lexically_normal();
    }
    const fs::path absolute = fs::absolute(program, ec);
    if (ec) return std::nullopt;
    return absolute.lexically_normal();
}

// The interpreter's path as it was started (a virtualenv's bin/python, not the base Python it
// links to); none when it was started by a bare name.
std::optional<fs::path> interpreter() {
    auto cmdline = platform::files::read_file("/proc/self/cmdline");
    if (!cmdline) return std::nullopt;
    const std::string_view all = cmdline->str();
    // The arguments are separated by NUL bytes, so the text up to the first one is the program as
    // it was started.
    const fs::path first(std::string(all.substr(0, all.find('\0'))));
    if (!first.has_parent_path()) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = fs::absolute(first, ec);
    if (ec) return std::nullopt;
    return absolute.lexically_normal();
}

// The MCP server program: beside the `zv` that was started (as given, then with its links
// resolved), beside the interpreter as started (the virtualenv's bin), beside the running
// executable; else the bare name for a PATH lookup.
std::string program(const fs::path& started, std::string_view name) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    if (auto self = invoked(started)) {
        dirs.push_back(self->parent_path());
        // Resolving links can fail; then only the directory as given is searched for this program.
        const fs::path real = fs::canonical(*self, ec);
        if (!ec) dirs.push_back(real.parent_path());
    }
    if (auto python = interpreter()) dirs.push_back(python->parent_path());
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path());
    // The first match wins, so the order in which dirs was filled is the order of preference. A
    // directory listed twice only repeats a failed test.
    for (const auto& dir : dirs)
        if (runnable(dir / name)) return (dir / name).string();
    return std::string(name);
}

// The command an MCP client should be configured with: this `zv` by its absolute path when it
// was started by its own name, else the bare name.
std::string configured_command(const context::Context& ctx) {
    // Only the file name is compared. With the brand name zv, a start as "/opt/bin/zv" gives that
    // path, while a start under another file name gives the bare name.
    if (ctx.program.filename() == ctx.brand.name)
        if (auto self = invoked(ctx.program)) return self->string();
    return std::string(ctx.brand.name);
}

}  // namespace

Result exec(context::Context& ctx, const std::optional<fs::path>& config) {
    const std::string tried = program(ctx.program, ctx.brand.mcp_name);
    std::vector<std::string> argv{tried};
    if (config) {
        argv.emplace_back("--config");
        argv.push_back(config->string());
    }
    // replace comes back only when the program could not be started, so what follows is the error
    // path alone.
    const std::error_code failed = platform::exec::replace(argv, {});
    return std::unexpected(util::ErrorChain::io(failed).context(util::text::fill(
        "could not run {} (install {} next to {} or on PATH)", {tried, ctx.brand.mcp_name, ctx.brand.name})));
}

Result setup(context::Context& ctx, const std::string& project, const std::optional<std::string>& ttl) {
    auto segment = proto::path::Segment::make(project);
    if (!segment)
        return std::unexpected(util::ErrorChain(
            util::text::fill("{} is not a project name: {}", {proto::path::quote(project), segment.error().message()})));
    // Zero stands for no --ttl given; parse_token_ttl refuses a typed zero, so the two cannot be
    // confused.
    std::uint64_t lifetime = 0;
    if (ttl) {
        auto parsed = display::parse_token_ttl(*ttl);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        lifetime = *parsed;
    }

    if (!ctx.home || !ctx.state) return std::unexpected(ctx.no_home());
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));

    auto root = EnvPath::from_segments({*segment});
    if (!root) return std::unexpected(util::ErrorChain(root.error().message()));
    auto known = engine->state().project(*root);
    if (!known) return std::unexpected(util::ErrorChain(std::move(known.error())));
    // A copy, so it does not depend on what the refresh below does to the state.
    const std::string server = (*known)->server;
    // Setup mints and revokes tokens in every environment of the project.
    if (auto blocked = engine->rekey_blocks(*root, true); !blocked)
        return std::unexpected(util::ErrorChain(std::move(blocked.error())));

    // A failed refresh is only a warning: setup goes on with the environments last cached.
    if (auto fresh = engine->refresh(*root); !fresh)
        ctx.say(util::text::fill("warning: using the cached tree for {}: {}",
                           {project, context::describe(fresh.error(), ctx.brand)}));

    const fs::path file = *ctx.home / "mcp.toml";
    proto::mcp::McpConfig existing;
    std::error_code status_error;
    (void)fs::status(file, status_error);
    // A missing file sets the error, which leaves existing empty for a first setup.
    if (!status_error) {
        // The mode is checked on the descriptor that is then read.
        auto text = util::private_files::read_private(file);
        if (!text) return std::unexpected(std::move(text.error()));
        auto parsed = proto::mcp::McpConfig::from_toml(text->str());
        if (!parsed)
            return std::unexpected(util::ErrorChain(util::text::fill(
                "{} is not a valid MCP server configuration; move it aside and run setup again", {file.string()})));
        existing = std::move(*parsed);
    }

    // The project's tree, re-read after the refresh.
    std::vector<EnvPath> paths;
    if (auto current = engine->state().project(*root)) {
        for (const auto& [key, node] : (*current)->tree) {
            (void)node;
            if (auto path = EnvPath::parse(key)) paths.push_back(std::move(*path));
        }
    }
    std::sort(paths.begin(), paths.end());

    std::vector<proto::mcp::McpEntry> fresh;
    for (const auto& path : paths) {
        const std::string text_path = path.to_string();
        auto env = engine->environment(path);
        // An environment that cannot be opened is passed over, so the others still get their
        // tokens.
        if (!env) {
            ctx.say(util::text::fill("warning: skipping {}: {}", {text_path, context::describe(env.error(), ctx.brand)}));
            continue;
        }
        // Minting comes before revoking: if it fails, setup returns with this environment's old
        // token not yet revoked.
        auto minted = env->mint(proto::api::Scope::Meta, lifetime, {});
        if (!minted) return std::unexpected(util::ErrorChain(std::move(minted.error())));

        const auto old = std::find_if(existing.env.begin(), existing.env.end(),
                                      [&](const proto::mcp::McpEntry& e) { return e.path == path; });
        if (old != existing.env.end()) {
            if (auto parts = proto::codec::TokenString::parse(old->token.str())) {
                // The id to revoke is derived from the parts of the old token. A failed revocation
                // gives only a note, as the new token has already been minted.
                const auto keys = keys::token::TokenKeys::from_parts(parts->token_id, parts->vault_id,
                                                                     parts->secret.view());
                if (auto revoked = env->revoke(keys.token_id(), false); !revoked)
                    ctx.say(util::text::fill("note: {}: could not revoke the previous meta token {}",
                                       {text_path, keys.token_id().to_hex()}));
            }
        }

        ctx.say(util::text::fill("{}: meta token {} (expires {})",
                           {text_path, minted->token_id.to_hex(), display::fmt_time(minted->expires_at)}));
        fresh.push_back(proto::mcp::McpEntry{path, server, std::move(minted->token)});
    }
    if (fresh.empty())
        return std::unexpected(
            util::ErrorChain(util::text::fill("no environment of {} could be opened; nothing was written", {project})));

    // The project's old entries go as a whole, those of environments no longer in its tree
    // included, and the fresh ones take their place; other projects keep theirs. Whole first
    // segments are compared, so project "web" does not drop the entries of "website".
    std::erase_if(existing.env, [&](const proto::mcp::McpEntry& e) { return e.path.segments().front() == *segment; });
    for (auto& entry : fresh) existing.env.push_back(std::move(entry));
    std::stable_sort(existing.env.begin(), existing.env.end(),
                     [](const proto::mcp::McpEntry& a, const proto::mcp::McpEntry& b) { return a.path < b.path; });

    // The body holds live tokens, so it is built in a Secret and not in an ordinary string.
    crypto::Secret body;
    body.append(util::text::fill("# {} configuration, written by `{} mcp setup`. Mode 0600.\n",
                           {ctx.brand.mcp_name, ctx.brand.name}));
    body.append("# Each entry is a meta token: it lists one environment's names and audit\n");
    body.append("# log, and cannot decrypt any value.\n\n");
    body.append(existing.to_toml().view());
    if (auto written = util::private_files::write_private(file, body.view()); !written) return written;

    // The state is saved only once the configuration is written; a failed write returns before
    // this.
    if (auto saved = engine->save(); !saved) return std::unexpected(util::ErrorChain(std::move(saved.error())));

    ctx.say(util::text::fill("wrote {} (mode 0600).", {file.string()}));
    std::string command;
    // The bare name is used when the path cannot be written as a JSON string.
    if (!json::append_string(command, configured_command(ctx))) json::append_string(command, ctx.brand.name);
    ctx.say(util::text::fill("point your MCP client at: {\"command\": {}, \"args\": [\"mcp\"]}", {command}));
    return {};
}

}  // namespace zv::cli::mcp
