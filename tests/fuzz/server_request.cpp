// zv-server's handling of one request as the HTTP layer hands it over (method, target, the headers
// the API reads, the body), over a real store in a temporary directory; and the request body
// readers on their own, since most bodies are read only after a signature no fuzzer can forge.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "request_split.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"
#include "server/wire.hpp"
// The harness needs the state behind http::Later, which only the HTTP layer defines; this target
// compiles that file here instead of linking it.
#include "server/http.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

namespace srv = zv::server;

struct World {
    std::filesystem::path dir;
    srv::Options options;
    std::unique_ptr<srv::store::Store> store;
    std::unique_ptr<srv::Service> service;

    World() {
        char templ[] = "/tmp/zv-fuzz-server-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        dir = templ;
        options.data = dir;
        options.full_sync = false;
        options.test_controls = true;
        auto opened = srv::store::open_sqlite({dir / "zv-server.sqlite3", false});
        if (!opened) std::abort();
        store = std::move(*opened);
        service = std::make_unique<srv::Service>(options, *store);
        if (!service->init()) std::abort();
    }
    ~World() {
        service.reset();
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

World& world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto raw = zv::fuzz::split_request(input);

    (void)srv::wire::challenge_request(raw.body);
    (void)srv::wire::create_vault_request(raw.body);
    (void)srv::wire::register_token_request(raw.body);
    (void)srv::wire::report_token_request(raw.body);
    (void)srv::wire::put_request(raw.body);
    (void)srv::wire::delete_request(raw.body);
    (void)srv::wire::rotation_request(raw.body);
    (void)srv::wire::children_blob(raw.body);

    srv::http::Request req;
    req.method = raw.method;
    req.target = raw.target;
    const auto q = raw.target.find('?');
    req.path = raw.target.substr(0, q);
    if (q != std::string::npos) req.query = raw.target.substr(q + 1);
    for (auto& [name, value] : raw.headers) {
        std::optional<std::string>* slot = nullptr;
        if (name == "Authorization") slot = &req.authorization;
        else if (name == "If-Match") slot = &req.if_match;
        else if (name == "If-None-Match") slot = &req.if_none_match;
        if (slot == nullptr) continue;
        if (*slot) req.repeated_header = name;
        *slot = value;
    }
    World& w = world();
    req.body_too_large = raw.body.size() > w.service->body_cap(req.method, req.path);
    if (!req.body_too_large) req.body = raw.body;

    auto state = std::make_shared<srv::http::Later::State>();
    auto now = w.service->handle(req, srv::http::Later(state));
    if (!now) {
        // A deferred answer comes from the thread that commits; wait for it.
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->ready.has_value(); });
    }
    return 0;
}
