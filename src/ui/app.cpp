// The owner loop and the request gate of the web UI, with the operations the routes share.
#include "ui/app.hpp"

#include <cstdio>
#include <ctime>

#include "cli/context.hpp"
#include "cli/projects.hpp"
#include "cli/secrets.hpp"
#include "ui/app_body.hpp"
#include "crypto/sodium.hpp"
#include "proto/path.hpp"
#include "proto/codec.hpp"
#include "zv_version.hpp"

namespace zv::ui::app {

namespace {

// Passed to the server's poll on each turn of the loop in run, so the stop flag, typed lines and
// deadlines are looked at again between polls.
constexpr auto k_poll = std::chrono::milliseconds(50);

}  // namespace

std::string_view Outcome::word() const {
    switch (state) {
        case State::Waiting: return "waiting";
        case State::Done: return "done";
        case State::Handover: return "handover";
        case State::Cancelled: return "cancelled";
        case State::Lapsed: return "lapsed";
        case State::Failed: return "failed";
    }
    // The switch has no default, so a compiler with switch warnings on can point out a newly added
    // state; a value outside the listed ones reads as failed.
    return "failed";
}

// Waiting, cancelled and lapsed have fixed sentences. Done, handover and failed show message as it
// stands, so whoever sets one of those states must fill it.
std::string Outcome::text() const {
    switch (state) {
        case State::Waiting: return "waiting for the terminal";
        case State::Cancelled: return "not confirmed in the terminal; nothing was changed";
        case State::Lapsed: return "nobody answered in the terminal; nothing was changed";
        default: return message;
    }
}

std::string clock() { return clock(platform::clock::system().unix_seconds()); }

std::string clock(std::int64_t unix_seconds) {
    // Times before 1970 are clamped to 00:00:00, and no time zone is applied. For 90061 the
    // remainder is 3661, which prints as 01:01:01.
    const long long secs = unix_seconds < 0 ? 0 : static_cast<long long>(unix_seconds % 86400);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
    return buf;
}

util::ErrorChain refused(std::string fault) { return util::ErrorChain(web::not_expected(fault)); }

// substr stops at the end of the text, so an id shorter than eight characters comes back whole.
std::string short_id(std::string_view text) { return std::string(text.substr(0, 8)); }

[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> parse_env(std::string_view text) {
    return cli::projects::parse_path(text);
}

// Minutes are rounded down: 59 gives "59 s", while 60 and 119 both give "1 min".
std::string idle_text(std::chrono::seconds idle) {
    const auto s = idle.count();
    if (s < 60) return std::to_string(s) + " s";
    return std::to_string(s / 60) + " min";
}

// Used for both the link code and the page key in place of ==, whose early exit would tell by its
// timing how much of a guess had matched.
bool same_secret(std::string_view a, std::string_view b) {
    return crypto::ct_equal(crypto::as_bytes(a), crypto::as_bytes(b));
}

// Does not set host_, base_ or server_; create does that once the listener knows its address.
App::App(owner::Owner owner, const home::Brand& brand, clip::Clip clip, Timings timings, Lines::Receiver input,
         Lines::Sender log, StopFlag stop)
    : input_(std::move(input)),
      log_(std::move(log)),
      clip_(std::move(clip)),
      owner_(std::move(owner)),
      timings_(timings),
      brand_(brand),
      stop_(std::move(stop)) {}

std::expected<std::unique_ptr<App>, util::ErrorChain> App::create(owner::Owner owner, const home::Brand& brand,
                                                          const clip::Clipboard& clipboard, Timings timings,
                                                          Lines::Receiver input, Lines::Sender log, StopFlag stop) {
    const std::string name(brand.name);
    std::unique_ptr<App> app(new App(std::move(owner), brand, clip::Clip::create(clipboard, timings.clipboard), timings,
                                     std::move(input), std::move(log), std::move(stop)));
    // The callbacks need an App before the server exists, so the App is built first. Moving the
    // unique_ptr does not move the object, so this pointer holds for as long as the App lives.
    App* raw = app.get();
    auto server = web::Server::listen_loopback([raw](web::Incoming& in) { return raw->gate(in); },
                                               [raw](web::Incoming& head) { return raw->judge_head(head); });
    if (!server) return std::unexpected(util::ErrorChain(name + " ui could not listen on 127.0.0.1: " + server.error()));
    auto address = server->address();
    if (!address) return std::unexpected(util::ErrorChain(name + " ui is not listening on an IP address"));
    // judge compares host_ with the Host header and base_ with Origin, character for character.
    // The same page asked for as localhost is therefore refused.
    app->host_ = *address;
    app->base_ = "http://" + *address;
    app->server_ = std::move(*server);
    return app;
}

// Returns the bare text when quoting added nothing but the two surrounding quotes, so a plain name
// such as DB stays DB. If anything inside had to be escaped, the quoted form is returned.
std::string App::shown(std::string_view text) {
    std::string quoted = proto::path::quote(text);
    if (quoted.size() == text.size() + 2 && std::string_view(quoted).substr(1, text.size()) == text)
        return std::string(text);
    return quoted;
}

// Control characters never reach the terminal raw, whatever a line carries (a server's words
// inside an error, for one): each is written as the command line's quoting writes it.
void App::say(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // In UTF-8 the control characters U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F, and
        // some terminals obey them like escape sequences. The length test comes first so that a
        // trailing 0xC2 does not read past the end.
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F) {
            const std::string q = proto::path::quote(std::string_view(&text[i], 1));
            // Drops the surrounding quotes and keeps only the escape between them.
            out += q.substr(1, q.size() - 2);
        } else if (c1) {
            const std::string q = proto::path::quote(text.substr(i, 2));
            out += q.substr(1, q.size() - 2);
            // The pair was written as one character; without this step its second byte would be
            // handled again and come out raw.
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    (void)log_.send(std::move(out));
}

void App::event(std::string_view kind, std::string_view subject, std::string_view detail) const {
    std::string line = app::clock(time.unix_seconds()) + "  " + std::string(kind);
    // Pads the kind to eight columns so that subjects line up: "write" gets three spaces. The test
    // also keeps the unsigned subtraction from wrapping on a longer kind, which is printed uncut.
    if (kind.size() < 8) line.append(8 - kind.size(), ' ');
    line += "  ";
    line += subject;
    line += "  ";
    line += detail;
    say(line);
}

void App::run(std::unique_ptr<App> app) {
    const std::string name(app->brand_.name);
    app->clip_.guard();
    app->say(name + " ui · zemlar-vault " + std::string(build::k_version));
    app->say("  keys stay in this process: the page gets names, and a value only when you reveal it");
    app->new_link();
    app->say("  locks    after " + idle_text(app->timings_.idle) + " idle · Enter prints a new link · Ctrl-C locks and quits");
    // Housekeeping runs before each poll, so a link or session past its time is dropped first.
    // Both ways out, the stop flag and a failed listener, lead to stop_cleanup.
    while (!app->stop_->load()) {
        app->housekeeping();
        if (auto polled = app->server_->poll(k_poll); !polled) {
            app->say(name + " ui: the listener failed: " + polled.error());
            break;
        }
    }
    app->stop_cleanup();
}

void App::housekeeping() {
    // Takes every line already waiting, and looks at pending_ afresh for each one.
    while (auto line = input_.try_recv()) {
        // While something is pending, any line is its answer, even an empty one. Otherwise Enter
        // would print a new link and end the session in the middle of the question.
        if (pending_) {
            answer(*line);
        } else if (proto::codec::trim_white_space(*line).empty()) {
            new_link();
        } else {
            say("  Enter prints a new link; Ctrl-C locks and quits");
        }
    }
    // One clock reading serves all the deadlines of this turn.
    const auto t = now();
    if (link_ && t - link_->second > timings_.link) link_.reset();
    // The time in session_ is set by exchange and moved forward by gate, so idle is counted from
    // the last keyed request other than a ping.
    if (session_ && t - session_->second > timings_.idle) end_session("locked after idle; Enter prints a new link");
    lapse();
    clip_.tick(t);
}

void App::stop_cleanup() {
    if (session_) {
        session_.reset();
        forget();
    }
    clip_.clear_pending();
    say(std::string(brand_.name) +
        " ui stopped. Anything it copied is gone from the clipboard unless you copied over it.");
}

// Once session_ is empty, keyed fails for every request until exchange sets a new key. A printed
// link is left as it is.
void App::end_session(std::string_view detail) {
    session_.reset();
    forget();
    event("session", "", detail);
}

void App::new_link() {
    // The old session ends before the new code is shown, so printing a link also locks out the
    // page that was open.
    if (session_) end_session("ended: a new link was printed");
    std::string code = web::random_hex(16);
    // A browser does not send the part after # to a server, so the code stays out of the page
    // request and has to be posted to /session. The line is printed before code is moved away
    // below.
    say("  page     " + base_ + "/#c=" + code);
    // Replaces any earlier link, so only the newest printed one works.
    link_ = std::pair{std::move(code), now()};
}

web::Resp App::exchange(const web::Req& req) {
    auto body = body::read_code(req);
    if (!body) return web::Resp::error(400, "bad_request", "no code");
    // The link is taken out before the comparison, so a match leaves it spent. A moved-from
    // optional still counts as holding a value, hence the reset. A body that could not be read has
    // already returned and left the link untouched.
    auto link = std::move(link_);
    link_.reset();
    if (link && same_secret(link->first, body->code)) {
        if (session_) forget();
        // The key goes to the page's script alone, which keeps it in storage bound to this origin
        // (port included); no cookie, since cookies reach every port of the host.
        session_ = std::pair{web::random_hex(32), now()};
        event("session", "", "started · link spent");
        json::Value ok = json::Value::object();
        ok["key"] = session_->first;
        ok["ok"] = true;
        return web::Resp::json(200, ok);
    }
    // A wrong code puts the link back with its original time, so a bad guess neither uses it up
    // nor prolongs it.
    link_ = std::move(link);
    return web::Resp::error(410, "link_used", "this link has been used or has lapsed");
}

namespace {

// A page requested without the key: the script in it fetches the page's content with the key.
bool wants_shell(const web::Req& req, bool api) { return req.method == "GET" && !api && !req.ui_value; }

}  // namespace

bool App::keyed(const web::Req& req) const {
    // The order matters: both optionals are tested before they are read. With no session, no key
    // is accepted.
    return session_ && req.ui_value && same_secret(*req.ui_value, session_->first);
}

// An empty result lets the request go on, and a response is the refusal to send. gate runs judge
// again on the request it handles.
std::optional<web::Resp> App::judge_head(web::Incoming& head) const {
    auto read = web::Req::read(head);
    if (!read) return web::Resp::empty(read.error());
    return judge(*read);
}

// Everything decided from the head alone, so a refused request's body is never waited for.
std::optional<web::Resp> App::judge(const web::Req& req) const {
    // A page served under another name that resolves to this machine sends that name as Host and
    // stops here, as does a request with no Host.
    if (!req.host || *req.host != host_) return web::Resp::empty(421);
    const bool is_get = req.method == "GET";
    const bool is_post = req.method == "POST";
    // OPTIONS is refused too, so a browser's preflight for a cross-origin request with the custom
    // header gets no approval.
    if (!is_get && !is_post) return web::Resp::empty(405);
    // A change needs this page's origin and the X-ZV-UI header: "1" for the link exchange, the
    // page key after it.
    if (is_post && (!req.origin || *req.origin != base_ || !req.ui_value || req.ui_value->empty()))
        return web::Resp::error(403, "forbidden", "a change needs this page's origin and its X-ZV-UI header");
    // No page key exists yet at this point; the code in the body is what exchange checks. The
    // origin test above has already been passed.
    if (is_post && req.path == "/session") return std::nullopt;
    if (is_get && (req.path == "/" || req.path.starts_with("/assets/"))) return std::nullopt;
    const bool api = req.path.starts_with("/api/");
    // Must come before the key test: a plain navigation cannot carry the header and would
    // otherwise get 401 instead of the shell.
    if (wants_shell(req, api)) return std::nullopt;
    // Nothing of a vault without the page key, which only the page's script holds.
    if (!keyed(req)) {
        if (api || is_post)
            return web::Resp::error(401, "locked", "no session: open the link " + std::string(brand_.name) + " ui printed");
        // Reached by a page fetch that sends a key no longer valid, for example after an idle
        // lock.
        return web::Resp::text(401, web::k_html, pages::no_session(brand_.name, theme_));
    }
    // A browser request from any other site (another port of this host included) is refused.
    const bool from_page = !req.fetch_site || *req.fetch_site == "same-origin" || *req.fetch_site == "none";
    // A missing header passes, since not every client sends it, and "none" is a navigation the
    // user started. Another port of this host shows up as "same-site" and is refused.
    if (!from_page) {
        if (api || is_post) return web::Resp::error(403, "forbidden", "this request did not come from the page itself");
        return web::Resp::text(403, web::k_text, "forbidden: this request did not come from the page itself");
    }
    return std::nullopt;
}

web::Resp App::gate(web::Incoming& in) {
    auto read = web::Req::read(in);
    if (!read) return web::Resp::empty(read.error());
    const web::Req& req = *read;
    // The branches below follow the keyless passes in judge. Whatever gets beyond them carries a
    // valid key, so session_ is known to be set where it is read.
    if (auto no = judge(req)) return std::move(*no);
    const bool is_get = req.method == "GET";
    if (!is_get && req.path == "/session") return exchange(req);
    if (is_get && req.path == "/") return web::Resp::text(200, web::k_html, pages::boot(brand_.name, theme_));
    // Eight is the length of "/assets/", so "/assets/app.js" asks for "app.js".
    if (is_get && req.path.starts_with("/assets/")) return web::asset(std::string_view(req.path).substr(8));
    // The same shell for every page, session or none: it holds nothing of a vault and touches
    // nothing, so a navigation alone neither keeps a session alive nor ends it.
    if (wants_shell(req, req.path.starts_with("/api/"))) return web::Resp::text(200, web::k_html, pages::shell(brand_.name, theme_));
    // Answered before the idle time is moved, so a page can ask whether its session still stands
    // without keeping it alive.
    if (req.path == "/api/ping") {
        json::Value ok = json::Value::object();
        ok["ok"] = true;
        return web::Resp::json(200, ok);
    }
    // Counted before the route runs, so a request that ends in an error also keeps the session
    // alive.
    session_->second = now();
    Route routed = is_get ? get(req) : post(req);
    // Pins and audit heads the route moved are kept; a failed save is said, since the next run
    // would otherwise start from older pins without knowing why.
    if (auto saved = owner_.save(); !saved) say("could not save the local state: " + saved.error().to_string());
    if (routed) return std::move(*routed);
    const std::string rendered = cli::context::render_error(routed.error(), brand_);
    if (req.path.starts_with("/api/")) return web::Resp::error(400, "refused", rendered);
    // No environment is passed, so the problem page has the rail but no crumb or server.
    return web::Resp::text(400, web::k_html, pages::problem(frame(std::nullopt), rendered));
}

std::expected<owner::env::Environment, util::ErrorChain> App::open(const proto::path::EnvPath& path) {
    auto env = owner_.environment(path);
    if (!env) return std::unexpected(util::ErrorChain(std::move(env.error())));
    return std::move(*env);
}

// Counterpart of open: hands the vault back to owner_ to remember, and gate saves owner_ after the
// route has returned.
void App::close(owner::env::Environment env) { owner_.remember(env.vault); }

std::expected<void, util::ErrorChain> App::may_change(const proto::path::EnvPath& path, bool subtree) {
    // The reload comes first so that the rekey check judges the reloaded state and not what this
    // long-running process last held.
    if (auto fresh = owner_.reload(); !fresh) return std::unexpected(util::lib(std::move(fresh.error())));
    if (auto blocked = owner_.rekey_blocks(path, subtree); !blocked) return std::unexpected(util::lib(std::move(blocked.error())));
    return {};
}

Route App::write(std::string_view env, std::string_view name, crypto::ByteView value,
                 std::optional<std::uint64_t> expected) {
    // Name, value and path are checked before owner_ is touched, so malformed input costs no
    // reload and opens no vault.
    if (auto ok = cli::secrets::check_name(brand_, name); !ok) return std::unexpected(std::move(ok.error()));
    if (value.empty()) return std::unexpected(util::ErrorChain("the value for " + std::string(name) + " is empty"));
    auto path = parse_env(env);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto ok = may_change(*path, false); !ok) return std::unexpected(std::move(ok.error()));
    auto opened = open(*path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Without an expected version the write goes over whatever is current, as `set` does.
    auto written =
        opened->vault.set_secret(name, value, expected ? vault::Expect::version(*expected) : vault::Expect::any());
    const std::string env_text = path->to_string();
    // Closed before the result is looked at, so a conflict or failure is remembered as well as a
    // success.
    close(std::move(*opened));
    if (written) {
        // The terminal gets the name and the new version, not the value.
        event("write", env_text, shown(name) + " → v" + std::to_string(*written));
        json::Value answer = json::Value::object();
        answer["version"] = *written;
        return web::Resp::json(200, answer);
    }
    // A conflict gets its own 409, where other errors become gate's 400. If the page expected
    // version 3 and the current one is 4, the reply names both. The pointer refers into written,
    // so it is used before the error is moved out below.
    if (const auto* c = written.error().get_if<error::Error::Conflict>()) {
        return web::Resp::error(409, "conflict",
                                env_text + ": " + cli::secrets::conflict_text(c->name, c->expected, c->current) +
                                    "; nothing was overwritten");
    }
    return std::unexpected(util::ErrorChain(std::move(written.error())));
}

pages::Frame App::frame(const std::optional<proto::path::EnvPath>& env) const {
    pages::Frame f;
    const auto& state = owner_.state();
    for (const auto& [name, project] : state.projects) {
        pages::RailProject rp;
        rp.name = name;
        // The project's own name among the held entries stands for the root key. Entries without
        // it read as an environment kit, and an empty list as no key.
        const bool holds_root = std::find(project.held.begin(), project.held.end(), name) != project.held.end();
        rp.key = holds_root ? "project key" : project.held.empty() ? "no key" : "environment kit";
        for (const auto& [path_text, node] : project.tree) {
            auto parsed = proto::path::EnvPath::parse(path_text);
            // A tree entry whose path does not parse is left out of the rail, and the rest is
            // still shown.
            if (!parsed) continue;
            pages::RailEnv e;
            e.path = path_text;
            e.leaf = parsed->segments().back().text();
            e.vault = short_id(node.vault_id.to_hex());
            e.depth = static_cast<std::uint32_t>(parsed->depth());
            // Never set for the root at depth 1, whose key is already told by rp.key.
            e.held = parsed->depth() > 1 &&
                     std::find(project.held.begin(), project.held.end(), path_text) != project.held.end();
            e.sealed = node.sealed;
            if (parsed->depth() == 1)
                rp.root = std::move(e);
            else
                rp.envs.push_back(std::move(e));
        }
        f.rail.push_back(std::move(rp));
    }
    f.idle = idle_text(timings_.idle);
    if (env) {
        f.crumb = env->to_string();
        // A project missing from the state leaves server at its default; the crumb is still
        // filled.
        if (auto project = state.project(*env); project) f.server = (*project)->server;
    }
    f.name = std::string(brand_.name);
    f.theme = theme_;
    return f;
}

}  // namespace zv::ui::app
