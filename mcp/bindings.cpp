/*
 * Turns the environments bound in one configuration file into opened vaults, and keeps that set
 * current while the process runs. `BindingSource::current` checks the file's stamp and hands out a
 * shared `Bindings`, loading a new one only when the stamp moved; a caller then finds its
 * `Binding` by path and passes it to `Bindings::open`. Opening goes through one HTTP client per
 * server, kept in a map under a mutex, whose transport consults a thread-local flag set by
 * `AbandonScope`. The scope must therefore live on the very thread that makes the requests.
 */
#include "bindings.hpp"

#include <unistd.h>

#include "util/private_files.hpp"
#include "client/http.hpp"
#include "proto/mcp.hpp"

namespace zv::mcp {

namespace {

thread_local const std::atomic<bool>* t_abandoned = nullptr;

// The HTTP transport, refusing every request of a thread whose call was abandoned.
class AbandonableTransport final : public client::transport::Transport {
public:
    explicit AbandonableTransport(client::http::HttpTransport inner) : inner_(std::move(inner)) {}

    [[nodiscard]] std::expected<client::transport::Response, client::transport::TransportError> send(
        const client::transport::Request& request) const override {
        // This catches a call between two requests; one already in transfer is stopped by the
        // `abandoned` hook that `open` gives the builder.
        if (t_abandoned != nullptr && t_abandoned->load())
            return std::unexpected(client::transport::TransportError{inner_.server(), "the call was given up", nullptr});
        return inner_.send(request);
    }

private:
    client::http::HttpTransport inner_;
};

// The path stands in front of every message here, so the vault's own label ("the token's vault")
// would only repeat it; and the mismatch of verified audit rows reads as English.
std::string unlabelled(std::string message) {
    const std::string label = std::string(token::k_label) + ": ";
    for (auto at = message.find(label); at != std::string::npos; at = message.find(label, at))
        message.erase(at, label.size());
    constexpr std::string_view rows = "the audit rows does not match what was signed";
    if (const auto at = message.find(rows); at != std::string::npos)
        message.replace(at, rows.size(), "the audit rows do not match the ones verified before");
    return message;
}

}  // namespace

// Only the bare pointer is kept, so the caller has to hold the flag for as long as the scope
// lives. The destructor resets to null rather than to an earlier flag: one scope per thread at a
// time.
AbandonScope::AbandonScope(std::shared_ptr<const std::atomic<bool>> flag) { t_abandoned = flag.get(); }
AbandonScope::~AbandonScope() { t_abandoned = nullptr; }

std::string Binding::project() const { return path.segments().front().to_string(); }

std::string Binding::setup_hint() const { return "run `zv mcp setup " + project() + "` to mint new meta tokens"; }

std::string Binding::describe(const error::Error& e) const {
    std::string text = path.to_string() + ": " + unlabelled(e.message());
    switch (e.kind()) {
        case error::Kind::Auth:
        case error::Kind::Forbidden:
            return text + "; " + setup_hint();
        case error::Kind::Transport:
            return text + "; check that the storage server " + server + " is up, then try again";
        default:
            return text;
    }
}

std::expected<std::shared_ptr<Bindings>, std::string> Bindings::load(const std::filesystem::path& file,
                                                                     std::chrono::milliseconds timeout) {
    // The mode is checked on the descriptor that is then read.
    auto text = util::private_files::read_private(file);
    if (!text) return std::unexpected(text.error().text());
    auto config = proto::mcp::McpConfig::from_toml(text->str());
    if (!config)
        return std::unexpected(file.string() + " is not a valid MCP server configuration: " + config.error().message);
    auto out = std::make_shared<Bindings>();
    out->timeout_ = timeout;
    for (auto& entry : config->env) out->bindings_.push_back(Binding{entry.path, entry.server, std::move(entry.token)});
    return out;
}

// Both sides are compared as parsed paths, and text that does not parse finds nothing. The pointer
// leads into `bindings_`, which is filled once by `load`, so it stays valid while this `Bindings`
// lives.
const Binding* Bindings::find(std::string_view path) const {
    auto parsed = proto::path::EnvPath::parse(path);
    if (!parsed) return nullptr;
    for (const auto& b : bindings_)
        if (b.path == *parsed) return &b;
    return nullptr;
}

std::expected<token::Vault, std::string> Bindings::open(const Binding& binding) {
    const std::string where = binding.path.to_string();
    std::optional<client::api::Api> api;
    {
        std::lock_guard guard(mutex_);
        auto found = clients_.find(binding.server);
        // Built under the lock, so two threads asking for a new server cannot both make a client.
        // A failed build stores nothing, and the next call tries again.
        if (found == clients_.end()) {
            client::http::ClientBuilder builder(binding.server);
            builder.timeout = timeout_;
            builder.silence = std::nullopt;  // a call's own time bounds it
            // A call given up on stops its transfer at once instead of holding the connection.
            builder.abandoned = [] { return t_abandoned != nullptr && t_abandoned->load(); };
            auto transport = builder.build_transport();
            if (!transport) return std::unexpected(where + ": " + client::http::to_error(transport.error()).message());
            auto shared = std::make_shared<const AbandonableTransport>(std::move(*transport));
            found = clients_.emplace(binding.server, client::api::Api::shared(std::move(shared))).first;
        }
        // Copied out so the vault is opened without the lock, and a slow server does not hold up
        // calls to others.
        api = found->second;
    }
    auto vault = token::Vault::with_api(binding.token.str(), *api);
    if (!vault) return std::unexpected(binding.describe(vault.error()));
    if (vault->scope() != proto::api::Scope::Meta)
        return std::unexpected(where + ": the configured token has scope " + vault->scope().to_string() +
                               "; this server uses meta tokens only (" + binding.setup_hint() + ")");
    return std::move(*vault);
}

// The change time moves on a chmod too, so mending the file's mode alone is enough for `current`
// to read it again.
bool BindingSource::Stamp::operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::optional<BindingSource::Stamp> BindingSource::stamp() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<std::string> BindingSource::remedy() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) return "run `zv mcp setup PROJECT` to write it";
    if (S_ISREG(st.st_mode) && !util::private_files::is_private_mode(st.st_mode & 0777)) return std::nullopt;
    return "move it aside and run `zv mcp setup PROJECT` to write it anew";
}

std::expected<void, std::string> BindingSource::start() {
    auto now = current();
    if (!now) return std::unexpected(now.error());
    return {};
}

std::expected<std::shared_ptr<Bindings>, std::string> BindingSource::current() {
    const auto now = stamp();
    // Before the first load `seen_` is empty, just like the stamp of a missing file; without this
    // test that case would return an empty error instead of trying to load.
    if (bindings_ || !error_.empty()) {
        if (now == seen_) {
            if (bindings_) return bindings_;
            return std::unexpected(error_);
        }
    }
    // The stamp was taken before the read: a file replaced in between differs from it on the next
    // call and is loaded again. Taken afterwards, it could mark old contents as current.
    seen_ = now;
    auto loaded = Bindings::load(file_, timeout_);
    if (!loaded) {
        // A bad new file ends service from the old one; calls already running keep the `Bindings`
        // they hold.
        bindings_.reset();
        error_ = loaded.error();
        return std::unexpected(error_);
    }
    if (bindings_ || !error_.empty()) {
        const std::string line = "zv-mcp: read " + file_.string() + " again: " +
                                 std::to_string((*loaded)->all().size()) + " environment(s)\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    error_.clear();
    bindings_ = std::move(*loaded);
    return bindings_;
}

}  // namespace zv::mcp
