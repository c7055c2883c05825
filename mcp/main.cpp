// zv-mcp: a metadata-only MCP server on stdio for the environments bound in mcp.toml.
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bindings.hpp"
#include "cli/brand.hpp"
#include "cli/home.hpp"
#include "platform/files.hpp"
#include "rpc.hpp"

namespace {

namespace fs = std::filesystem;

// A message longer than this is refused instead of read into memory.
constexpr std::size_t k_max_line = 4u << 20;

constexpr std::string_view k_usage =
    "usage: zv-mcp [--config PATH]\n"
    "A metadata-only MCP server on stdin and stdout. It reads its environments and their meta tokens\n"
    "from PATH, by default mcp.toml in the zv home directory; `zv mcp setup PROJECT` writes that file.\n";

void say(std::string_view message) {
    const std::string line = "zv-mcp: " + std::string(message) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool send(const std::string& message) {
    return zv::platform::files::write_all(STDOUT_FILENO, zv::crypto::as_bytes(message + "\n")).has_value();
}

// Reads stdin line by line until it ends; each complete line goes to the server.
int serve(zv::mcp::Server& server) {
    std::string pending;
    bool overflow = false;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            say("reading stdin failed");
            return 1;
        }
        if (n == 0) break;
        std::string_view data(chunk, static_cast<std::size_t>(n));
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view part = data.substr(0, nl);
            if (!overflow) {
                if (pending.size() + part.size() > k_max_line) {
                    overflow = true;
                    pending.clear();
                } else {
                    pending.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            data.remove_prefix(nl + 1);
            std::optional<std::string> out;
            if (overflow) {
                out = zv::mcp::Server::too_large();
            } else {
                std::string_view line(pending);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.find_first_not_of(" \t") != std::string_view::npos) out = server.handle(line);
            }
            pending.clear();
            overflow = false;
            if (out && !send(*out)) return 0;  // the client went away
        }
    }
    // A last message without its newline.
    if (!overflow && pending.find_first_not_of(" \t\r") != std::string::npos) {
        if (auto out = server.handle(pending)) (void)send(*out);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<fs::path> config;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            (void)!::write(STDOUT_FILENO, k_usage.data(), k_usage.size());
            return 0;
        }
        if (arg == "--config" && i + 1 < argc && !config) {
            config = fs::path(argv[++i]);
        } else if (arg.starts_with("--config=") && !config) {
            config = fs::path(std::string(arg.substr(9)));
        } else {
            (void)!::write(STDERR_FILENO, k_usage.data(), k_usage.size());
            return 2;
        }
    }
    if (!config) {
        auto home = zv::cli::config::Home::locate(zv::cli::k_brand);
        if (!home) {
            say(home.error().text());
            return 1;
        }
        config = home->path / "mcp.toml";
    }
    auto bindings = zv::mcp::Bindings::load(*config);
    if (!bindings) {
        say(bindings.error());
        say("run `zv mcp setup PROJECT` to write it");
        return 1;
    }
    say("serving " + std::to_string(bindings->all().size()) + " environment(s) from " + config->string());
    zv::mcp::Server server(std::move(*bindings));
    return serve(server);
}
