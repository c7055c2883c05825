// One handle used from several threads at once, as the Python binding does.
#include <gtest/gtest.h>

#include <thread>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

TEST(Threads, SharedHandleWarnsOnceAndKeepsEveryPin) {
    Bench b;
    auto h = b.owner();
    // One hour ahead is well inside the 14-day warning window, so each of the 80 calls below could
    // raise the warning.
    b.server.expires_at = std::to_string(zv::vault::now_secs() + 3600);
    constexpr int k_threads = 8;
    constexpr int k_writes = 5;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "s" + std::to_string(t);
            for (int v = 0; v < k_writes; ++v) {
                // Each thread owns one name, so its versions follow its own loop: at v = 2 it
                // expects version 2 and writes version 3.
                const Pre pre = v == 0 ? Pre::absent() : Pre::live(static_cast<std::uint64_t>(v));
                if (!h.put(name, zv::crypto::as_bytes(name), pre)) ++failures;
                if (!h.get(name, std::nullopt)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(b.server.events->expiries().size(), 1u);
    const auto pins = h.pins();
    ASSERT_EQ(pins.secrets.size(), static_cast<std::size_t>(k_threads));
    // Every name must be pinned at its fifth version. An update lost between threads would leave a
    // missing or older pin.
    for (const auto& [index, version] : pins.secrets) EXPECT_EQ(version, static_cast<std::uint64_t>(k_writes));
}

}  // namespace
