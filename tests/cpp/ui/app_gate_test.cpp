// The request gate, the session and link, and terminal confirmations, driven through App::gate
// with the owner's clock moved by hand and no vault server (nothing here opens a vault).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/app.hpp"
#include "json/reader.hpp"
#include "state/state.hpp"
#include "tests/cpp/owner/owner_fakes.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace zv::ui::app {
namespace {

using std::chrono::seconds;

json::Value body_of(const web::Resp& r) { return *json::parse(r.body.str()); }

struct Harness {
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<Lines::Sender> input;
    std::optional<Lines::Receiver> log;
    std::unique_ptr<App> app;
    Instant t = platform::clock::system().instant();
    std::string key;  // the page key of the session, sent as X-ZV-UI once there is one

    Harness() : Harness(std::make_shared<owner::test::MemoryState>()) {}
    explicit Harness(std::shared_ptr<owner::test::MemoryState> store, std::optional<state::RekeyPlan> rekey = {}) {
        store->saved = acme();
        store->saved.rekey = std::move(rekey);
        start(store);
    }
    // Over the local state files in `dir`, which another process may change meanwhile.
    explicit Harness(const std::filesystem::path& dir) {
        auto files = std::make_shared<state::FileStateStore>(dir);
        EXPECT_TRUE(files->save(acme()));
        start(files);
    }

    static state::LocalState acme() {
        state::LocalState s;
        auto& acme = s.projects["acme"];
        acme.server = "http://127.0.0.1:9";
        acme.held = {"acme"};
        acme.tree["acme"] = state::TreeNode{};
        acme.tree["acme/dev"] = state::TreeNode{};
        acme.tree["acme/dev/api"] = state::TreeNode{};
        return s;
    }

    void start(std::shared_ptr<state::StateStore> store) {
        auto owner = *owner::Owner::open(std::make_shared<owner::test::MemoryKeys>(), store);
        auto [itx, irx] = Lines::make();
        auto [ltx, lrx] = Lines::make();
        input.emplace(std::move(itx));
        log.emplace(std::move(lrx));
        auto made = App::create(std::move(owner), zv::home::k_brand, clip::Clipboard{clip::Clipboard::None{}}, Timings{},
                              std::move(irx), std::move(ltx), stop);
        EXPECT_TRUE(made);
        app = std::move(*made);
        app->time.set_instant_source([this] { return t; });
    }

    std::vector<std::string> lines() {
        std::vector<std::string> out;
        while (auto l = log->try_recv()) out.push_back(*l);
        return out;
    }

    // One request as the page's script makes it: X-ZV-UI carries `given` when there is one, else
    // the session's page key ("1" before there is one and for the link exchange).
    web::Resp send(const std::string& method, const std::string& target, const std::string& body = "",
                   std::optional<std::string> given = std::nullopt, bool ui = true,
                   std::optional<std::string> origin = {}, std::optional<std::string> host = {}) {
        web::Incoming in;
        in.method = method;
        in.target = target;
        in.headers.emplace_back("Host", host.value_or(app->host()));
        if (method == "POST") in.headers.emplace_back("Origin", origin.value_or(app->base()));
        if (ui) in.headers.emplace_back("X-ZV-UI", given ? *given : key.empty() || target == "/session" ? "1" : key);
        in.body = crypto::Secret::from_string(body);
        return app->gate(in);
    }

    // Spends the current link and returns the page key; the answer sets no cookie.
    std::string login() {
        app->new_link();
        const std::string code = *app->link_code();
        web::Resp r = send("POST", "/session", R"({"code":")" + code + R"("})");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.extra.empty());
        (void)lines();
        key = body_of(r)["key"].get<std::string>();
        EXPECT_EQ(key, app->page_key());
        return key;
    }

    void type(const std::string& line) {
        input->send(line);
        app->housekeeping();
    }
};

json::Value body(const web::Resp& r) { return *json::parse(r.body.str()); }

TEST(Gate, HostMethodOriginAndHeader) {
    Harness h;
    const std::string key = h.login();
    EXPECT_EQ(h.send("GET", "/", "", {}, true, {}, "localhost:" + h.app->host().substr(10)).status, 421);
    EXPECT_EQ(h.send("GET", "/", "", {}, true, {}, "127.0.0.1").status, 421);
    auto no_host = web::Incoming{"GET", "/", {}, {}, {}, false};
    EXPECT_EQ(h.app->gate(no_host).status, 421);
    EXPECT_EQ(h.send("PUT", "/api/set", "", key).status, 405);
    EXPECT_EQ(h.send("DELETE", "/", "", key).status, 405);

    for (auto [ui, origin] : {std::pair<bool, std::optional<std::string>>{false, std::nullopt},
                              {true, std::string("http://localhost")},
                              {true, std::string("null")}}) {
        web::Resp r = h.send("POST", "/api/lock", "{}", key, ui, origin);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body.str(), R"({"error":"forbidden","message":"a change needs this page's origin and its X-ZV-UI header"})");
        EXPECT_EQ(h.send("POST", "/session", R"({"code":"x"})", {}, ui, origin).status, 403);
    }
    // A POST without any Origin header.
    web::Incoming bare{"POST", "/api/lock", {{"Host", h.app->host()}, {"X-ZV-UI", "1"}}, {}, {}, false};
    EXPECT_EQ(h.app->gate(bare).status, 403);
    EXPECT_TRUE(h.app->has_session());
}

TEST(Gate, NoSessionAnswers) {
    Harness h;
    web::Resp api = h.send("GET", "/api/confirm/1");
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(api.body.str(), R"({"error":"locked","message":"no session: open the link zv ui printed"})");
    web::Resp page = h.send("GET", "/projects");
    EXPECT_EQ(page.status, 401);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body.str(), pages::no_session("zv"));
    web::Resp shell = h.send("GET", "/projects", "", std::nullopt, false);
    EXPECT_EQ(shell.status, 200);
    EXPECT_EQ(shell.body.str(), pages::shell("zv"));
    EXPECT_EQ(h.send("GET", "/", "").status, 200);
    EXPECT_EQ(h.send("GET", "/assets/app.js").status, 200);
    EXPECT_EQ(h.send("GET", "/assets/").status, 404);
    EXPECT_EQ(h.send("GET", "/api/ping", "", std::string("0000")).status, 401);
}

TEST(Session, LinkCodeIsSpentOnceAndLapses) {
    Harness h;
    h.app->new_link();
    const std::string code = *h.app->link_code();
    web::Resp wrong = h.send("POST", "/session", R"({"code":"00000000000000000000000000000000"})");
    EXPECT_EQ(wrong.status, 410);
    EXPECT_EQ(wrong.body.str(), R"({"error":"link_used","message":"this link has been used or has lapsed"})");
    web::Resp bad = h.send("POST", "/session", "not json");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body.str(), R"({"error":"bad_request","message":"no code"})");

    h.t += seconds(60);  // still good at exactly the period
    h.app->housekeeping();
    web::Resp ok = h.send("POST", "/session", R"({"code":")" + code + R"("})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.str(), R"({"key":")" + h.app->page_key() + R"(","ok":true})");
    EXPECT_EQ(h.app->page_key().size(), 64u);
    EXPECT_EQ(h.send("POST", "/session", R"({"code":")" + code + R"("})").status, 410);

    h.app->new_link();
    const std::string later = *h.app->link_code();
    h.t += seconds(61);
    h.app->housekeeping();
    EXPECT_EQ(h.send("POST", "/session", R"({"code":")" + later + R"("})").status, 410);
}

TEST(Session, EnterEndsTheSessionAtOnce) {
    Harness h;
    const std::string key = h.login();
    EXPECT_EQ(h.send("GET", "/api/ping", "", key).status, 200);
    h.type("   ");
    auto out = h.lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(8), "  session     ended: a new link was printed");
    EXPECT_EQ(out[1].substr(0, 15 + h.app->base().size()), "  page     " + h.app->base() + "/#c=");
    EXPECT_EQ(h.send("GET", "/api/ping", "", key).status, 401);

    h.type("hello");
    EXPECT_EQ(h.lines(), std::vector<std::string>{"  Enter prints a new link; Ctrl-C locks and quits"});
}

TEST(Session, PingDoesNotPostponeTheIdleLock) {
    Harness h;
    const std::string key = h.login();
    h.t += seconds(899);
    EXPECT_EQ(h.send("GET", "/api/ping", "", key).status, 200);
    h.t += seconds(2);
    h.app->housekeeping();
    EXPECT_FALSE(h.app->has_session());
    auto out = h.lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].substr(8), "  session     locked after idle; Enter prints a new link");

    // Activity through a route does postpone it.
    const std::string again = h.login();
    h.t += seconds(800);
    EXPECT_EQ(h.send("GET", "/nowhere", "", again).status, 404);
    h.t += seconds(800);
    h.app->housekeeping();
    EXPECT_TRUE(h.app->has_session());
}

// A request the page's script did not make: a page of another site (another port of this host
// counts), a plain client, or either with a copied cookie; `extra` adds headers.
web::Resp foreign(Harness& h, const std::string& method, const std::string& target,
                  std::vector<std::pair<std::string, std::string>> extra) {
    web::Incoming in;
    in.method = method;
    in.target = target;
    in.headers = {{"Host", h.app->host()}, {"Cookie", "zvui=" + h.key}};
    if (method == "POST") in.headers.emplace_back("Origin", h.app->base());
    for (auto& e : extra) in.headers.push_back(std::move(e));
    in.body = crypto::Secret::from_string("{}");
    return h.app->gate(in);
}

// Whatever the request, the response goes out with valid headers, and no route answers with a
// header made of the request's bytes unencoded.
TEST(Gate, NoRequestBytesReachAHeader) {
    Harness h;
    h.login();
    struct Case {
        std::string method, target;
        std::uint16_t status;
    };
    const Case cases[] = {
        {"GET", "/e/acme%0D%0Ax", 400},
        {"GET", "/e/acme%0Ax", 400},
        {"GET", "/e/%0D%0ALocation:%20http://evil.example", 400},
        {"GET", "/e/a%00", 400},
        {"GET", "/e/a%09", 400},
        {"GET", "/e/a%7F", 400},
        {"GET", "/assets/app.js%0D%0A", 400},
        {"GET", "/api/confirm/1%0A", 400},
        {"POST", "/api/lock%0D", 400},
        {"GET", "/e/acm%C3%A9", 303},
        {"GET", "/e/a+b%20c", 303},
        {"GET", "/e/acme/dev/compare?with=%0D%0Ax", 400},
        {"GET", "/projects?name=%0D%0A", 200},
    };
    for (const auto& c : cases) {
        web::Resp r = h.send(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        const http::Response out = web::outgoing(r);
        EXPECT_EQ(out.status, c.status) << c.target;
        for (const auto& [name, value] : out.headers)
            EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << c.target << " " << name;
    }
    EXPECT_EQ(h.send("GET", "/e/acm%C3%A9").extra, (web::Headers{{"Location", "/e/acm%C3%A9/secrets"}}));
    EXPECT_EQ(h.send("GET", "/e/a+b%20c").extra, (web::Headers{{"Location", "/e/a%2Bb%20c/secrets"}}));
}

TEST(Gate, AResponseWithAnInvalidHeaderIsAnEmpty500) {
    for (const auto& header : web::Headers{{"Location", "/a\r\nSet-Cookie: x=1"},
                                           {"Location", "/a\n"},
                                           {"Location", std::string("/a\0b", 4)},
                                           {"X-A:B", "v"},
                                           {"", "v"}}) {
        web::Resp r = web::Resp::redirect("/");
        r.extra = {header};
        const http::Response out = web::outgoing(r);
        EXPECT_EQ(out.status, 500u);
        EXPECT_TRUE(out.body.empty());
        for (const auto& [name, value] : out.headers) EXPECT_NE(value, header.second) << name;
    }
}

TEST(Gate, NothingOfAVaultWithoutThePageKey) {
    Harness h;
    h.login();
    const std::string other_key(64, '0');
    const std::string shell = pages::shell("zv");
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::uint16_t status;
    };
    const std::vector<Case> refused = {
        // A page opened by its address, forged browser headers or not, gets only the shell.
        {"GET", "/e/acme/dev/secrets", {}, 200},
        {"GET", "/e/acme/dev/tokens?name=A", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 200},
        {"GET", "/projects", {{"Sec-Fetch-Site", "none"}}, 200},
        // Content, API reads and actions need the page key, whatever else is right.
        {"GET", "/e/acme/dev/audit", {{"X-ZV-UI", "1"}}, 401},
        {"GET", "/projects", {{"X-ZV-UI", other_key}}, 401},
        {"GET", "/api/confirm/1", {{"X-ZV-UI", "1"}}, 401},
        {"GET", "/api/ping", {}, 401},
        {"GET", "/api/ping", {{"X-ZV-UI", other_key}}, 401},
        {"POST", "/api/reveal", {{"X-ZV-UI", "1"}}, 401},
        {"POST", "/api/compare", {{"X-ZV-UI", "1"}, {"Sec-Fetch-Site", "same-origin"}}, 401},
        {"POST", "/api/lock", {{"X-ZV-UI", h.key.substr(1)}}, 401},
        // Any request a browser marks as coming from elsewhere, the page key notwithstanding.
        {"GET", "/e/acme/dev/compare?with=acme/prod", {{"X-ZV-UI", h.key}, {"Sec-Fetch-Site", "same-site"}}, 403},
        {"GET", "/api/ping", {{"X-ZV-UI", h.key}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"POST", "/api/lock", {{"X-ZV-UI", h.key}, {"Sec-Fetch-Site", "same-site"}}, 403},
    };
    // Every minute for the idle period: none of them counts as activity or ends the session.
    for (int minute = 0; minute < 15; ++minute) {
        h.t += seconds(59);
        h.app->housekeeping();
        for (const auto& c : refused) {
            web::Resp r = foreign(h, c.method, c.target, c.headers);
            EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
            if (c.status == 200) {
                EXPECT_EQ(r.body.str(), shell) << c.target;
            }
        }
    }
    EXPECT_TRUE(h.lines().empty());
    EXPECT_TRUE(h.app->has_session());
    h.t += seconds(900 - 15 * 59 + 1);
    h.app->housekeeping();
    EXPECT_FALSE(h.app->has_session());
    EXPECT_EQ(h.lines().at(0).substr(8), "  session     locked after idle; Enter prints a new link");

    // The page's own requests pass and keep the session: its content fetches and API calls.
    h.login();
    for (const std::string site : {"same-origin", "none"}) {
        h.t += seconds(800);
        EXPECT_EQ(foreign(h, "GET", "/nowhere", {{"X-ZV-UI", h.key}, {"Sec-Fetch-Site", site}}).status, 404);
        h.app->housekeeping();
        EXPECT_TRUE(h.app->has_session());
    }
    h.t += seconds(800);
    EXPECT_EQ(foreign(h, "POST", "/nowhere", {{"X-ZV-UI", h.key}}).status, 404);
    h.t += seconds(800);
    h.app->housekeeping();
    EXPECT_TRUE(h.app->has_session());
    // Ping with the key answers but is no activity.
    EXPECT_EQ(foreign(h, "GET", "/api/ping", {{"X-ZV-UI", h.key}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);
}

TEST(Gate, TheHeadIsJudgedBeforeTheBody) {
    Harness h;
    h.login();
    // A head alone: the refusals the gate makes from it come before any body is read.
    auto head = [&](std::string method, std::string target, web::Headers headers) {
        web::Incoming in{std::move(method), std::move(target), std::move(headers), {}, {}, false};
        auto judged = h.app->judge_head(in);
        return judged ? judged->status : 0;
    };
    const std::string own = h.app->host();
    const std::string origin = h.app->base();
    EXPECT_EQ(head("POST", "/api/set", {{"Host", "evil.example"}}), 421);
    EXPECT_EQ(head("POST", "/api/set", {{"Host", own}, {"Host", "evil.example"}}), 400);
    EXPECT_EQ(head("POST", "/api/set", {{"Host", own}, {"Origin", "http://evil.example"}, {"X-ZV-UI", h.key}}), 403);
    EXPECT_EQ(head("POST", "/api/set", {{"Host", own}, {"Origin", origin}, {"X-ZV-UI", "1"}}), 401);
    EXPECT_EQ(head("PUT", "/api/set", {{"Host", own}}), 405);
    EXPECT_EQ(head("POST", "/api/set", {{"Host", own}, {"Origin", origin}, {"X-ZV-UI", h.key}}), 0);
    EXPECT_EQ(head("POST", "/session", {{"Host", own}, {"Origin", origin}, {"X-ZV-UI", "1"}}), 0);
    EXPECT_EQ(head("GET", "/e/acme/dev/secrets", {{"Host", own}}), 0);

    // Two Host headers, and an absolute-form authority naming another host, whatever Host says.
    web::Incoming twice{"GET", "/projects", {{"Host", own}, {"Host", "evil.example"}, {"X-ZV-UI", h.key}}, {}, {}, false};
    EXPECT_EQ(h.app->gate(twice).status, 400);
    web::Incoming absolute{"GET", "/projects", {{"Host", own}, {"X-ZV-UI", h.key}}, std::string("evil.example"), {}, false};
    EXPECT_EQ(h.app->gate(absolute).status, 421);
    web::Incoming own_authority{"GET", "/nowhere", {{"Host", own}, {"X-ZV-UI", h.key}}, own, {}, false};
    EXPECT_EQ(h.app->gate(own_authority).status, 404);
}

TEST(Gate, APageLoadNeverCompares) {
    Harness h;
    const std::string key = h.login();
    // Loaded by address (or as an image by another page), the compare page decrypts nothing: it
    // preselects the environment and opens no vault (none could be reached here).
    web::Resp page = h.send("GET", "/e/acme/dev/compare?with=acme/dev/api&view=00", "", key);
    ASSERT_EQ(page.status, 200) << page.body.str();
    EXPECT_NE(page.body.str().find(R"(<option value="acme/dev/api" selected>)"), std::string::npos);
    EXPECT_NE(page.body.str().find("pick an environment to compare with"), std::string::npos);
    EXPECT_TRUE(h.lines().empty());
}

TEST(Confirm, ThePageWithdrawsItsRequest) {
    Harness h;
    const std::string key = h.login();
    ASSERT_EQ(h.send("POST", "/api/rotate", R"({"env":"acme/dev"})", key).status, 202);
    (void)h.lines();
    // Another id changes nothing; the waiting one is withdrawn, and a y afterwards acts on nothing.
    EXPECT_EQ(h.send("POST", "/api/cancel", R"({"confirm":7})", key).status, 200);
    EXPECT_TRUE(h.app->pending());
    EXPECT_EQ(h.send("POST", "/api/cancel", R"({"confirm":1})", key).status, 200);
    EXPECT_FALSE(h.app->pending());
    EXPECT_EQ(h.lines(),
              std::vector<std::string>{"          └─ not confirmed: the page closed the request; nothing was changed"});
    EXPECT_EQ(body(h.send("GET", "/api/confirm/1", "", key))["state"], "cancelled");
    h.type("y");
    EXPECT_EQ(h.lines(), std::vector<std::string>{"  Enter prints a new link; Ctrl-C locks and quits"});
}

TEST(Terminal, ControlCharactersNeverReachIt) {
    Harness h;
    const std::string name = "\x1b]0;owned\x07\x1b[2J\xc2\x9b";
    EXPECT_EQ(App::shown("API_KEY"), "API_KEY");
    EXPECT_EQ(App::shown(name), R"("\u{1b}]0;owned\u{7}\u{1b}[2J\u{9b}")");
    h.app->event("reveal", "acme/dev", App::shown(name));
    h.app->say("failed: " + name + " · \t");
    auto out = h.lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].substr(8), R"(  reveal    acme/dev  "\u{1b}]0;owned\u{7}\u{1b}[2J\u{9b}")");
    EXPECT_EQ(out[1], R"(failed: \u{1b}]0;owned\u{7}\u{1b}[2J\u{9b} · \t)");
}

TEST(Post, UnknownRoutesAndLock) {
    Harness h;
    const std::string key = h.login();
    for (const std::string path : {"/api/set/", "/api/SET", "/api/nothing", "/projects"}) {
        web::Resp r = h.send("POST", path, "{}", key);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.str(), R"({"error":"not_found","message":"no such action"})");
    }
    web::Resp locked = h.send("POST", "/api/lock", "{}", key);
    EXPECT_EQ(locked.status, 200);
    EXPECT_TRUE(locked.extra.empty());
    EXPECT_EQ(h.lines().at(0).substr(8), "  session     locked from the page; Enter prints a new link");
    EXPECT_EQ(h.send("POST", "/api/lock", "{}", key).status, 401);
}

TEST(Post, RefusalsBeforeAnyVaultIsOpened) {
    Harness h;
    const std::string key = h.login();
    struct Case {
        std::string path;
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {"/api/reveal", R"({"env":"acme/dev"})", "the request is not what zv ui expects: "},
        {"/api/set", R"({"env":"acme","name":"zv:x","value":"v"})",
         R"(names beginning with "zv:" are reserved for zv's own records)"},
        {"/api/set", R"({"env":"Bad Env","name":"","value":"v"})", "a secret name cannot be empty"},
        {"/api/set", R"({"env":"Bad Env","name":"A","value":""})", "the value for A is empty"},
        {"/api/set", R"({"env":"acme","name":"A","value":"v","expected":-1})", "the request is not what zv ui expects: "},
        {"/api/delete", R"({"env":"Bad","name":"zv:x","expected":1})",
         R"(names beginning with "zv:" are reserved for zv's own records)"},
        {"/api/delete", R"({"env":"Bad","name":"","expected":1})", "a secret name cannot be empty"},
        {"/api/copy", R"({"env":"acme/dev","name":"A"})",
         "copying needs pbcopy, wl-copy, xclip or xsel, and none was found; reveal the value instead"},
        {"/api/copy", R"({"env":"Acme","name":"A"})", "\"Acme\" is not an environment path: "},
        {"/api/handover/discard", R"({"confirm":1})",
         "this token was already handed over, or its session ended; mint another"},
        {"/api/mint", R"({"env":"acme/dev","scope":"Read"})",
         "a scope is meta, append, read, admin, config or config-write"},
        {"/api/revoke", R"({"env":"acme/dev","id":"abc"})", "a token id is 32 hexadecimal characters"},
        {"/api/env/delete", R"({"path":"acme/dev"})",
         "acme/dev has environments below it (acme/dev/api); delete those first"},
    };
    for (const auto& c : cases) {
        web::Resp r = h.send("POST", c.path, c.body, key);
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
        auto v = body(r);
        EXPECT_EQ(v["error"], "refused") << c.path;
        const std::string message = v["message"];
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.path << " " << c.body << ": " << message;
    }
    EXPECT_EQ(h.app->pending(), std::nullopt);
    EXPECT_TRUE(h.app->outcomes().empty());
}

TEST(Post, AnUnfinishedRekeyRefusesWhatTheCommandLineRefuses) {
    auto store = std::make_shared<owner::test::MemoryState>();
    state::RekeyPlan plan;
    plan.path = "acme/dev";
    plan.nodes = {"", "api"};
    Harness h(store, plan);
    const std::string key = h.login();
    const std::string blocked =
        "a rekey of acme/dev is in progress, so {} cannot change until it ends; finish it with `zv rekey --resume` "
        "or undo it with `zv rekey --abort`";
    const auto fill = [&](std::string_view path) {
        std::string out = blocked;
        return out.replace(out.find("{}"), 2, path);
    };
    struct Case {
        std::string path, body, env;
    };
    const Case cases[] = {
        {"/api/set", R"({"env":"acme/dev","name":"A","value":"v"})", "acme/dev"},
        {"/api/set", R"({"env":"acme/dev/api","name":"A","value":"v"})", "acme/dev/api"},
        {"/api/restore", R"({"env":"acme/dev","name":"A","version":1})", "acme/dev"},
        {"/api/delete", R"({"env":"acme/dev","name":"A","expected":1})", "acme/dev"},
        {"/api/mint", R"({"env":"acme/dev","scope":"read"})", "acme/dev"},
        {"/api/revoke", R"({"env":"acme/dev/api","id":"00000000000000000000000000000000"})", "acme/dev/api"},
        {"/api/rotate", R"({"env":"acme/dev"})", "acme/dev"},
        {"/api/env/delete", R"({"path":"acme","recursive":true})", "acme"},
        {"/api/env/add", R"({"path":"acme/dev/eu"})", "acme/dev/eu"},
    };
    for (const auto& c : cases) {
        web::Resp r = h.send("POST", c.path, c.body, key);
        EXPECT_EQ(r.status, 400) << c.path;
        EXPECT_EQ(body(r)["message"], fill(c.env)) << c.path;
    }
    EXPECT_EQ(h.app->pending(), std::nullopt);
}

TEST(Post, ARekeyBegunElsewhereIsSeenAtTheNextChange) {
    zv::testing::TempDir dir;
    Harness h(dir.path());
    h.login();
    ASSERT_EQ(h.send("POST", "/api/rotate", R"({"env":"acme/dev"})").status, 202);
    (void)h.lines();

    // Another terminal's rekey, cut short after its plan was saved.
    state::FileStateStore other(dir.path());
    auto seen = other.load();
    ASSERT_TRUE(seen);
    seen->rekey = state::RekeyPlan{};
    seen->rekey->path = "acme/dev";
    seen->rekey->nodes = {"", "api"};
    ASSERT_TRUE(other.save(*seen));
    const std::string blocked = "a rekey of acme/dev is in progress, so acme/dev cannot change until it ends";

    // The y for a change asked before it acts on nothing.
    h.type("y");
    const auto outcome = body(h.send("GET", "/api/confirm/1"));
    EXPECT_EQ(outcome["state"], "failed");
    EXPECT_EQ(outcome["message"].get<std::string>().rfind(blocked, 0), 0u) << outcome.dump();

    const std::pair<std::string, std::string> cases[] = {
        {"/api/set", R"({"env":"acme/dev","name":"A","value":"v"})"},
        {"/api/restore", R"({"env":"acme/dev","name":"A","version":1})"},
        {"/api/delete", R"({"env":"acme/dev","name":"A","expected":1})"},
        {"/api/mint", R"({"env":"acme/dev","scope":"read"})"},
        {"/api/revoke", R"({"env":"acme/dev","id":"00000000000000000000000000000000"})"},
        {"/api/rotate", R"({"env":"acme/dev"})"},
        {"/api/env/delete", R"({"path":"acme/dev","recursive":true})"},
        {"/api/env/add", R"({"path":"acme/dev/eu"})"},
    };
    for (const auto& [path, b] : cases) {
        web::Resp r = h.send("POST", path, b);
        EXPECT_EQ(r.status, 400) << path;
        const std::string message = body(r)["message"];
        EXPECT_NE(message.find("a rekey of acme/dev is in progress"), std::string::npos) << path << ": " << message;
    }
    EXPECT_EQ(h.app->pending(), std::nullopt);
    // Its plan is still there for the command line to resume.
    auto after = state::FileStateStore(dir.path()).load();
    ASSERT_TRUE(after && after->rekey);
    EXPECT_EQ(after->rekey->path, "acme/dev");
}

TEST(Confirm, AskAnswerAndOutcomes) {
    Harness h;
    const std::string key = h.login();
    web::Resp asked = h.send("POST", "/api/rotate", R"({"env":"acme/dev"})", key);
    ASSERT_EQ(asked.status, 202);
    auto a = body(asked);
    const std::string code = a["code"];
    EXPECT_EQ(a["confirm"], 1);
    EXPECT_EQ(asked.body.str(), R"({"code":")" + code + R"(","confirm":1})");
    auto box = h.lines();
    ASSERT_EQ(box.size(), 4u);
    std::string rule;
    for (int i = 0; i < 44; ++i) rule += "─";
    EXPECT_EQ(box[0].substr(8), "  ┌─ confirm " + rule);
    EXPECT_EQ(box[1], "          │  rotate acme/dev: re-encrypt it under fresh keys, and reseal every token");
    EXPECT_EQ(box[2], "          │  code      " + code + "   the browser must show the same code");
    EXPECT_EQ(box[3], "          └─ rotate it? [y/N]");

    // A second asking request waits its turn, whatever its body.
    web::Resp busy = h.send("POST", "/api/mint", "not json", key);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body.str(),
              R"({"error":"confirmation_pending","message":"another request is waiting for the terminal"})");
    EXPECT_EQ(h.send("GET", "/api/confirm/1", "", key).body.str(),
              R"({"message":"waiting for the terminal","state":"waiting"})");

    h.type("yes");
    EXPECT_EQ(h.lines(), std::vector<std::string>{"          └─ not confirmed; nothing was changed"});
    const std::string cancelled = R"({"message":"not confirmed in the terminal; nothing was changed","state":"cancelled"})";
    EXPECT_EQ(h.send("GET", "/api/confirm/+1", "", key).body.str(), cancelled);
    EXPECT_EQ(h.send("GET", "/api/confirm/1", "", key).body.str(), cancelled);

    // A mint with ttl "0" shows the server's default; nobody answers.
    web::Resp mint = h.send("POST", "/api/mint", R"({"env":"acme/dev","scope":"read","ttl":"0"})", key);
    ASSERT_EQ(mint.status, 202);
    EXPECT_EQ(body(mint)["confirm"], 2);
    box = h.lines();
    ASSERT_EQ(box.size(), 6u);
    EXPECT_EQ(box[1], "          │  mint a token for acme/dev");
    EXPECT_EQ(box[2], "          │    scope     read · decrypts secrets");
    EXPECT_EQ(box[3], "          │    expires   the server's default");
    h.t += seconds(120);
    h.app->housekeeping();
    EXPECT_TRUE(h.app->pending());
    h.t += seconds(1);
    h.app->housekeeping();
    EXPECT_EQ(h.lines(), std::vector<std::string>{"          └─ no answer: the request lapsed, and nothing was changed"});
    EXPECT_EQ(h.send("GET", "/api/confirm/2", "", key).body.str(),
              R"({"message":"nobody answered in the terminal; nothing was changed","state":"lapsed"})");
    h.type("y");  // too late: no confirmation waits, so it is an ordinary line
    EXPECT_EQ(h.lines(), std::vector<std::string>{"  Enter prints a new link; Ctrl-C locks and quits"});

    // A y carries the action out; here the environment cannot open (no key), so it fails.
    web::Resp mint2 = h.send("POST", "/api/mint", R"({"env":"acme/dev","scope":"meta","ttl":"2h"})", key);
    ASSERT_EQ(mint2.status, 202);
    EXPECT_EQ(h.lines().at(3), "          │    expires   in 2 h");
    h.type(" Y ");
    auto result = h.lines();
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].rfind("          └─ failed: ", 0), 0u) << result[0];
    auto failed = body(h.send("GET", "/api/confirm/3", "", key));
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ("          └─ failed: " + failed["message"].get<std::string>(), result[0]);

    for (const std::string bad : {"/api/confirm/", "/api/confirm/-1", "/api/confirm/9", "/api/confirm/1x",
                                  "/api/confirm/18446744073709551616"}) {
        web::Resp r = h.send("GET", bad, "", key);
        EXPECT_EQ(r.status, 404) << bad;
        EXPECT_EQ(r.body.str(), R"({"error":"unknown","message":"no such request in this session"})");
    }
}

TEST(Confirm, TheEndOfTheSessionCancelsAndForgets) {
    Harness h;
    const std::string key = h.login();
    ASSERT_EQ(h.send("POST", "/api/env/delete", R"({"path":"acme/dev","recursive":true})", key).status, 202);
    EXPECT_EQ(h.lines().at(1), "          │  delete acme/dev and its vault: every secret and token in it is gone");
    ASSERT_EQ(h.send("POST", "/api/lock", "{}", key).status, 200);
    auto out = h.lines();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "          └─ the session ended: the request was cancelled");
    EXPECT_FALSE(h.app->pending());
    const std::string next = h.login();
    EXPECT_EQ(h.send("GET", "/api/confirm/1", "", next).status, 404);
    // Ids keep counting within the run.
    web::Resp again = h.send("POST", "/api/rotate", R"({"env":"acme"})", next);
    EXPECT_EQ(body(again)["confirm"], 2);
}

TEST(Frame, RailAndIdle) {
    Harness h;
    const auto f = h.app->frame(*proto::path::EnvPath::parse("acme/dev"));
    ASSERT_EQ(f.rail.size(), 1u);
    EXPECT_EQ(f.rail[0].name, "acme");
    EXPECT_EQ(f.rail[0].key, "project key");
    ASSERT_TRUE(f.rail[0].root);
    EXPECT_EQ(f.rail[0].root->path, "acme");
    ASSERT_EQ(f.rail[0].envs.size(), 2u);
    EXPECT_EQ(f.rail[0].envs[1].leaf, "api");
    EXPECT_EQ(f.rail[0].envs[1].depth, 3u);
    EXPECT_EQ(f.rail[0].envs[1].vault, "00000000");
    EXPECT_EQ(f.idle, "15 min");
    EXPECT_EQ(f.crumb, "acme/dev");
    EXPECT_EQ(f.server, "http://127.0.0.1:9");
    EXPECT_EQ(f.name, "zv");
    const auto other = h.app->frame(*proto::path::EnvPath::parse("other/x"));
    EXPECT_EQ(other.server, std::nullopt);
    EXPECT_EQ(idle_text(seconds(59)), "59 s");
    EXPECT_EQ(idle_text(seconds(60)), "1 min");
}

TEST(Get, RoutesThatNeedNoVault) {
    Harness h;
    const std::string key = h.login();
    web::Resp redirect = h.send("GET", "/e/acme", "", key);
    EXPECT_EQ(redirect.status, 303);
    EXPECT_EQ(redirect.extra.at(0), (std::pair<std::string, std::string>{"Location", "/e/acme/secrets"}));
    EXPECT_EQ(h.send("GET", "/e/", "", key).extra.at(0).second, "/e//secrets");
    for (const std::string path : {"/e/acme/dev", "/projects/", "/nothing", "/e/acme/dev/secrets/"}) {
        web::Resp r = h.send("GET", path, "", key);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
        EXPECT_NE(r.body.str().find("there is no such page"), std::string::npos) << path;
    }
    web::Resp bad = h.send("GET", "/e/Acme/secrets", "", key);
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.str().find("is not an environment path"), std::string::npos);
}

TEST(Compare, RowsFromTwoMaps) {
    ReadMap here;
    ReadMap there;
    here["A"] = {1, crypto::Secret::from_string("x")};
    here["B"] = {2, crypto::Secret::from_string("same")};
    here["C"] = {5, crypto::Secret::from_string("one")};
    there["B"] = {7, crypto::Secret::from_string("same")};
    there["C"] = {5, crypto::Secret::from_string("two")};
    there["D"] = {1, crypto::Secret::from_string("y")};
    using S = pages::CmpRow::State;
    const std::vector<pages::CmpRow> expected{
        {"A", 1, std::nullopt, S::OnlyHere},
        {"B", 2, 7, S::Same},
        {"C", 5, 5, S::Different},
        {"D", std::nullopt, 1, S::OnlyThere},
    };
    EXPECT_EQ(compare(here, there), expected);
}

}  // namespace
}  // namespace zv::ui::app
