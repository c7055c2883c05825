// zv-server's handling of raw requests: the HTTP layer's strict reading of a request head, the
// service's admission of it before its body is read, then the service itself over a real store in
// a temporary directory; and the request body readers on their own, since most bodies are read
// only after a signature no fuzzer can forge. Input: one request as sent, head and body.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <condition_variable>
#include <mutex>

#include "server/service.hpp"
#include "server/sqlite_store.hpp"
#include "server/wire.hpp"
#include "http/loop.hpp"
#include "http/request.hpp"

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
    const auto end = input.find("\r\n\r\n");
    const std::string_view head_text = input.substr(0, end);
    std::string_view body = end == std::string_view::npos ? std::string_view() : input.substr(end + 4);

    (void)srv::wire::challenge_request(body);
    (void)srv::wire::create_vault_request(body);
    (void)srv::wire::register_token_request(body);
    (void)srv::wire::report_token_request(body);
    (void)srv::wire::put_request(body);
    (void)srv::wire::delete_request(body);
    (void)srv::wire::rotation_request(body);
    (void)srv::wire::children_blob(body);

    auto head = zv::http::parse_head(head_text);
    if (!head) {
        (void)srv::Service::fault(head.error().fault, head.error().message);
        return 0;
    }
    zv::http::Request& req = head->request;
    req.peer = "127.0.0.1";
    World& w = world();
    if (w.service->admit(req, head->framing.length)) return 0;
    if (body.size() > head->framing.length) body = body.substr(0, head->framing.length);
    req.body = std::string(body);

    // A deferred answer comes from the thread that commits, unless it came already.
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    auto later = zv::http::Later::calling([&](zv::http::Response) {
        std::lock_guard lock(mu);
        answered = true;
        cv.notify_all();
    });
    if (w.service->handle(req, later)) return 0;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered; });
    return 0;
}
