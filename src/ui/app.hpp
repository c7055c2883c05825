#pragma once
// Everything the owner thread of the web UI owns: the loopback server, the owner engine with the
// keys, the clipboard, the one-time link, the session, the confirmation waiting for the terminal,
// the minted token waiting for the page, and the outcomes of confirmations. Nothing here is
// shared with another thread except the channels and the stop flag.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "home/brand.hpp"
#include "util/error_chain.hpp"
#include "ui/clip.hpp"
#include "ui/command.hpp"
#include "ui/pages.hpp"
#include "ui/web.hpp"
#include "crypto/secret.hpp"
#include "owner/owner.hpp"
#include "platform/clock.hpp"
#include "proto/api.hpp"
#include "proto/ids.hpp"
#include "proto/path.hpp"
#include "vault/value.hpp"

namespace zv::ui::app {

using Instant = platform::clock::Instant;
using Route = std::expected<web::Resp, util::ErrorChain>;

struct Pending {
    struct Mint {
        proto::api::Scope scope = proto::api::Scope::Meta;
        std::uint64_t ttl = 0;  // 0: the server's default
    };
    struct Revoke {
        proto::ids::TokenId id;
        bool rotate = false;
    };
    struct Rotate {};
    struct Delete {
        bool recursive = false;
    };
    proto::path::EnvPath path;
    Instant started;
    std::variant<Mint, Revoke, Rotate, Delete> action;
    std::uint64_t id = 0;
};

struct Outcome {
    enum class State { Waiting, Done, Handover, Cancelled, Lapsed, Failed };
    State state = State::Waiting;
    std::string message;  // for done, handover and failed

    std::string_view word() const;
    std::string text() const;
};

struct Handover {
    proto::path::EnvPath path;
    crypto::Secret token;
    std::string id;  // 32 lowercase hexadecimal characters
    std::uint64_t confirm = 0;
};

// The time of day in UTC, "HH:MM:SS", of the system's clock or of the Unix time given.
std::string clock();
std::string clock(std::int64_t unix_seconds);
// The first 8 bytes of a text, or all of it.
std::string short_id(std::string_view text);
// An environment path as typed; the refusal reads as the command line words it.
[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> parse_env(std::string_view text);
// A body a route cannot read, as "the request is not what zv ui expects: {}".
util::ErrorChain refused(std::string fault);
// "{} s" under a minute, else "{} min".
std::string idle_text(std::chrono::seconds idle);
// Equal length and equal bytes, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

class App {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<App>, util::ErrorChain> create(owner::Owner owner, const home::Brand& brand,
                                                                const clip::Clipboard& clipboard, Timings timings,
                                                                Lines::Receiver input, Lines::Sender log,
                                                                StopFlag stop);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The owner loop until the stop flag is set or the listener fails.
    static void run(std::unique_ptr<App> app);

    const std::string& base() const { return base_; }
    const std::string& host() const { return host_; }

    // Every request passes here: Host, method, origin and header, page key, then the routes.
    web::Resp gate(web::Incoming& in);
    // The gate's judgement of a head alone, before its body is read: none lets it on.
    std::optional<web::Resp> judge_head(web::Incoming& head) const;
    // One pass of the loop's terminal and timer work (everything but waiting for requests).
    void housekeeping();
    void new_link();

    // The log.
    void say(std::string_view text) const;
    void event(std::string_view kind, std::string_view subject, std::string_view detail) const;

    // Shared by the routes.
    [[nodiscard]] std::expected<owner::env::Environment, util::ErrorChain> open(const proto::path::EnvPath& path);
    // Refuses a change to `path` (or, with `subtree`, to anything below it) while a rekey here is
    // unfinished, as the command line does. The local state is read again first: a rekey may have
    // begun in another terminal since this process started.
    [[nodiscard]] std::expected<void, util::ErrorChain> may_change(const proto::path::EnvPath& path, bool subtree);
    void close(owner::env::Environment env);
    pages::Frame frame(const std::optional<proto::path::EnvPath>& env) const;
    Route write(std::string_view env, std::string_view name, crypto::ByteView value,
                std::optional<std::uint64_t> expected);
    web::Resp exchange(const web::Req& req);
    void forget();
    // A text for the terminal: as it is when the command line would print it unquoted, else
    // quoted and escaped, so no name a token holder wrote can drive the terminal.
    static std::string shown(std::string_view text);

    Route get(const web::Req& req);
    Route post(const web::Req& req);

    // The terminal's answer to the waiting confirmation.
    void answer(std::string_view line);
    // Lapses the waiting confirmation when its time is up.
    void lapse();

    // Where the app reads the time; tests move it.
    platform::clock::Clock time;

    // The owner's light or dark choice, kept in `file` across runs; read from it now.
    void keep_theme_in(std::filesystem::path file);

    owner::Owner& owner() { return owner_; }
    clip::Clip& clipboard() { return clip_; }
    const std::optional<Pending>& pending() const { return pending_; }
    std::optional<std::string> link_code() const { return link_ ? std::optional(link_->first) : std::nullopt; }
    bool has_session() const { return session_.has_value(); }
    // The session's page key: the page script holds it and sends it with every request for
    // anything of a vault. Empty without a session.
    std::string page_key() const { return session_ ? session_->first : std::string(); }
    const std::map<std::uint64_t, Outcome>& outcomes() const { return outcomes_; }

private:
    Instant now() const { return time.instant(); }
    App(owner::Owner owner, const home::Brand& brand, clip::Clip clip, Timings timings, Lines::Receiver input,
        Lines::Sender log, StopFlag stop);

    void stop_cleanup();
    void end_session(std::string_view detail);
    // The head's part of the gate, on a request read.
    std::optional<web::Resp> judge(const web::Req& req) const;
    bool keyed(const web::Req& req) const;

    // POST routes.
    Route set_route(const web::Req& req);
    Route lock_route();
    Route copy_route(const web::Req& req);
    Route reveal_route(const web::Req& req);
    Route delete_route(const web::Req& req);
    Route restore_route(const web::Req& req);
    Route env_add_route(const web::Req& req);
    Route compare_route(const web::Req& req);
    Route cancel_route(const web::Req& req);
    Route theme_route(const web::Req& req);
    // One version of a secret (the latest without one), the environment opened and closed around it.
    [[nodiscard]] std::expected<vault::SecretValue, util::ErrorChain> read_secret(const proto::path::EnvPath& path, std::string_view name,
                                                              std::optional<std::uint64_t> version);
    Route ask(std::string_view route, const web::Req& req);
    Route handover_route(std::string_view action, const web::Req& req);
    void carry_out(Pending pending);

    // GET routes.
    Route projects_page();
    Route confirm_outcome(std::string_view rest);
    Route env_page(std::string_view rest, const web::Req& req);
    [[nodiscard]] std::expected<std::string, util::ErrorChain> secrets_page(const proto::path::EnvPath& env, const web::Req& req);
    [[nodiscard]] std::expected<std::string, util::ErrorChain> tokens_page(const proto::path::EnvPath& env);
    [[nodiscard]] std::expected<std::string, util::ErrorChain> audit_page(const proto::path::EnvPath& env);
    [[nodiscard]] std::expected<std::string, util::ErrorChain> compare_page(const proto::path::EnvPath& env, const web::Req& req);

    Lines::Receiver input_;
    Lines::Sender log_;
    std::string base_;
    std::string host_;
    clip::Clip clip_;
    owner::Owner owner_;
    // The page key and the instant of the session's last activity.
    std::optional<std::pair<std::string, Instant>> session_;
    // A comparison made by `/api/compare`, waiting for its page to be shown once.
    struct CompareView {
        std::string id;
        std::string env;
        pages::Comparison comparison;
    };
    std::optional<CompareView> compare_view_;
    std::optional<std::pair<std::string, Instant>> link_;
    std::optional<Pending> pending_;
    std::optional<Handover> handover_;
    std::optional<web::Server> server_;
    Timings timings_;
    home::Brand brand_;
    StopFlag stop_;
    std::map<std::uint64_t, Outcome> outcomes_;
    std::uint64_t next_ = 1;
    std::optional<std::filesystem::path> theme_file_;
    std::string theme_;
};

// A comparison's rows from two maps of readable values.
struct Readable {
    std::uint64_t version = 0;
    crypto::Secret value;
};
using ReadMap = std::map<std::string, Readable>;
std::vector<pages::CmpRow> compare(const ReadMap& here, const ReadMap& there);

}  // namespace zv::ui::app
