// zv-server: the storage server of zemlar-vault.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stop_token>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server/options.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"

namespace {

// Request bodies and replies run to many MiB. Mapped on their own at a fixed threshold, they go
// back to the system when freed; left to the allocator, the threshold climbs after the first
// such free and later ones stay in the arena of whichever loop thread took them, so what is
// held grows with the thread count. Few arenas keep the loops' small buffers together.
void bound_memory() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    mallopt(M_ARENA_MAX, 4);
}

int fail(const std::string& message) {
    std::cerr << "zv-server: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zv::server;
    std::vector<std::string> args(argv + 1, argv + argc);
    bool help = false;
    auto options = parse_options(args, help);
    if (help) {
        std::cout << usage();
        return 0;
    }
    if (!options) {
        std::cerr << "zv-server: " << options.error() << "\n";
        return 2;
    }

    bound_memory();
    // Signals are taken by sigwait below; every other thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code ec;
    std::filesystem::create_directories(options->data, ec);
    if (ec) return fail("cannot create " + options->data.string() + ": " + ec.message());
    std::filesystem::permissions(options->data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 ec);

    auto store = zv::server::store::open_sqlite({options->data / "zv-server.sqlite3", options->full_sync,
                                                   std::uint64_t{options->max_wal_mib} * 1024 * 1024});
    if (!store) return fail(store.error());

    auto warn = [](const std::string& what) { std::cerr << "zv-server: warning: " << what << "\n"; };
    Service service(*options, **store, warn);
    if (auto ok = service.init(); !ok) return fail(ok.error());

    unsigned threads = options->threads;
    if (threads == 0) threads = std::max(4u, 2 * std::thread::hardware_concurrency());
    auto settings = http_settings(*options, threads);
    zv::http::Server http;
    auto port = http.start(options->listen,
                           api_front(settings,
                                     [&service](zv::http::Request& head, std::uint64_t length) {
                                         return service.admit(head, length);
                                     },
                                     &Service::fault),
                           [&service](const zv::http::Request& r, const zv::http::Later& later) {
                               return service.handle(r, later);
                           });
    if (!port) return fail(port.error().message());

    std::string host = options->listen.host.find(':') != std::string::npos ? "[" + options->listen.host + "]"
                                                                           : options->listen.host;
    std::cout << "zv-server listening on http://" << host << ":" << *port << std::endl;
    if (http.max_connections() < settings.max_connections)
        std::cerr << "zv-server: the limit on open files allows " << http.max_connections()
                  << " connections at once, not " << settings.max_connections << "\n";
    const std::string& h = options->listen.host;
    if (h != "localhost" && h != "::1" && !h.starts_with("127."))
        std::cerr << "zv-server: warning: " << h
                  << " is not a loopback address and this server speaks plain HTTP; "
                     "serve it to others only through a TLS-terminating proxy\n";

    // A thread that runs `task` every `period` until the server stops.
    const auto every = [](std::chrono::seconds period, auto task) {
        return std::jthread([period, task](std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            while (!cv.wait_for(lock, stop, period, [] { return false; })) {
                if (stop.stop_requested()) return;
                task();
            }
        });
    };
    std::jthread housekeeper = every(std::chrono::seconds(60), [&service] { service.scheduled_housekeeping(); });
    // What the small buffers of connections and requests leave free inside the arenas goes
    // back to the system soon after a load has passed.
    std::jthread trimmer = every(std::chrono::seconds(1), [] { malloc_trim(0); });

    int sig = 0;
    sigwait(&stop_signals, &sig);
    trimmer.request_stop();
    trimmer.join();
    housekeeper.request_stop();
    housekeeper.join();
    http.stop();
    // The store commits what is queued and stops while the service its jobs refer to still stands.
    store->reset();
    return 0;
}
