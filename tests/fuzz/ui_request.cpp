// The web UI's reading of a request, as its front hands it over after the HTTP parser: its head
// alone and whole, the fields it trusts, percent-coding and the JSON bodies of its POST routes;
// then the request through the gate and the routes of a running app (over an in-memory owner whose
// vault server does not answer) to the response as the front sends it, whose every header must be
// one that can go on the wire.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ui/app.hpp"
#include "ui/app_body.hpp"
#include "ui/web.hpp"
#include "request_split.hpp"
#include "tests/cpp/owner/owner_fakes.hpp"

namespace web = zv::ui::web;
namespace body = zv::ui::app::body;

namespace {

struct Running {
    std::unique_ptr<zv::ui::app::App> app;
    std::optional<zv::ui::Lines::Receiver> log;
    std::optional<zv::ui::Lines::Sender> input;
};

Running& running() {
    static Running r = [] {
        auto store = std::make_shared<zv::owner::test::MemoryState>();
        auto& acme = store->saved.projects["acme"];
        acme.server = "http://127.0.0.1:9";
        acme.held = {"acme"};
        acme.tree["acme"] = zv::state::TreeNode{};
        acme.tree["acme/dev"] = zv::state::TreeNode{};
        auto owner = *zv::owner::Owner::open(std::make_shared<zv::owner::test::MemoryKeys>(), store);
        auto [itx, irx] = zv::ui::Lines::make();
        auto [ltx, lrx] = zv::ui::Lines::make();
        Running out;
        out.app = std::move(*zv::ui::app::App::create(
            std::move(owner), zv::home::k_brand, zv::ui::clip::Clipboard{zv::ui::clip::Clipboard::None{}},
            zv::ui::Timings{}, std::move(irx), std::move(ltx), std::make_shared<std::atomic<bool>>(false)));
        out.log.emplace(std::move(lrx));
        out.input.emplace(std::move(itx));
        return out;
    }();
    return r;
}

// A session for the page's headers below; a request may have locked it.
void keyed(zv::ui::app::App& app) {
    app.forget();
    if (app.has_session()) return;
    app.new_link();
    web::Incoming in;
    in.method = "POST";
    in.target = "/session";
    in.headers = {{"Host", app.host()}, {"Origin", app.base()}, {"X-ZV-UI", "1"}};
    in.body = zv::crypto::Secret::from_string(R"({"code":")" + *app.link_code() + R"("})");
    (void)app.gate(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The UI's front reads heads as the gate wants them: a missing or foreign Host is its to answer.
    zv::http::Rules rules;
    rules.one_host = false;
    auto raw = zv::fuzz::split_request(input, rules);
    if (!raw) return 0;
    const std::string target = raw->head.request.target;
    web::Incoming head = web::head_of(raw->head.request);
    (void)web::Req::read(head);
    raw->head.request.body = raw->body;
    web::Incoming routed = web::incoming(raw->head.request);
    raw->head.request.body = std::move(raw->body);
    web::Incoming in = web::incoming(raw->head.request);
    (void)web::decode(target, true);
    if (auto decoded = web::decode(target, false)) {
        // Percent-coding gives back exactly what it was given.
        if (web::decode(web::encode(*decoded), false) != decoded) __builtin_trap();
    }

    // Through the gate as the page's own request: its host, origin and key come first.
    Running& r = running();
    keyed(*r.app);
    routed.headers.insert(routed.headers.begin(), {{"Host", r.app->host()},
                                                   {"Origin", r.app->base()},
                                                   {"X-ZV-UI", r.app->page_key()}});
    const zv::http::Response out = web::outgoing(r.app->gate(routed));
    for (const auto& [name, value] : out.headers)
        if (name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            __builtin_trap();
    while (r.log->try_recv()) {
    }

    auto req = web::Req::read(in);
    if (!req) return 0;
    (void)web::body_json(*req);
    (void)body::read_set(*req);
    (void)body::read_restore(*req);
    (void)body::read_delete(*req);
    (void)body::read_named(*req);
    (void)body::read_path(*req);
    (void)body::read_mint(*req);
    (void)body::read_revoke(*req);
    (void)body::read_env(*req);
    (void)body::read_hand(*req);
    (void)body::read_code(*req);
    return 0;
}
