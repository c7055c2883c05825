#pragma once
// The environments this server may look at, as mcp.toml binds them, and the vaults their meta
// tokens open. Token texts stay in wiped buffers and are never shown.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

    // The project the binding belongs to: its path's first segment.
    std::string project() const;
    // What the owner runs to mint this binding's token again.
    std::string setup_hint() const;
    // A failure to reach the binding's vault, with what to do about it.
    std::string describe(const error::Error& e) const;
};

// Marks the calls of the running thread as abandoned: every request to a storage server made on
// this thread fails at once while the flag is set. Calls whose answer was given up on (cancelled,
// or past their time) thus stop at their next request instead of running on.
class AbandonScope {
public:
    explicit AbandonScope(std::shared_ptr<const std::atomic<bool>> flag);
    ~AbandonScope();
    AbandonScope(const AbandonScope&) = delete;
    AbandonScope& operator=(const AbandonScope&) = delete;
};

class Bindings {
public:
    // Reads a private (0600 or 0400) mcp.toml; the refusal is a message for people. Each request
    // to a storage server is bounded by `timeout`.
    [[nodiscard]] static std::expected<std::shared_ptr<Bindings>, std::string> load(const std::filesystem::path& file,
                                                                      std::chrono::milliseconds timeout);

    const std::vector<Binding>& all() const noexcept { return bindings_; }
    // The binding of exactly this path text, if any.
    const Binding* find(std::string_view path) const;
    // Opens the binding's vault with its token; a token of any scope but meta is refused, so no
    // handle this server holds could ever decrypt a value. Safe from several threads.
    [[nodiscard]] std::expected<token::Vault, std::string> open(const Binding& binding);

private:
    std::vector<Binding> bindings_;
    std::chrono::milliseconds timeout_{0};
    std::mutex mutex_;
    // One client per server text, so connections are reused between calls.
    std::map<std::string, client::api::Api> clients_;
};

// The bindings of one mcp.toml, read again whenever the file changes (a new `zv mcp setup`
// replaces it), so a running server picks up fresh tokens without a restart.
class BindingSource {
public:
    BindingSource(std::filesystem::path file, std::chrono::milliseconds timeout)
        : file_(std::move(file)), timeout_(timeout) {}

    // Reads the file the first time; the refusal is a message for people.
    [[nodiscard]] std::expected<void, std::string> start();
    // The bindings of the file as it is now, or why they cannot be had. Called by one thread.
    [[nodiscard]] std::expected<std::shared_ptr<Bindings>, std::string> current();
    const std::filesystem::path& file() const noexcept { return file_; }
    // What to do about a file that could not be used, to follow its refusal: none when the refusal
    // says it itself (a file open to others, which chmod mends).
    std::optional<std::string> remedy() const;

private:
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const Stamp& o) const;
    };
    std::optional<Stamp> stamp() const;

    std::filesystem::path file_;
    std::chrono::milliseconds timeout_;
    std::optional<Stamp> seen_;
    std::shared_ptr<Bindings> bindings_;
    std::string error_;
};

}  // namespace zv::mcp
