// The store's group commit takes the queued writes of its lanes (credentials) in turn: a burst in
// one lane does not all go before another lane's write that came after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/sqlite_store.hpp"
#include "tests/cpp/support/temp_dir.hpp"

namespace zv::server {
namespace {

TEST(StoreLanes, AWriteOfAnotherLaneIsNotQueuedBehindABurst) {
    zv::testing::TempDir dir;
    auto opened = store::open_sqlite({dir / "zv-server.sqlite3", false});
    ASSERT_TRUE(opened) << opened.error();
    store::Store& db = **opened;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> done;  // lanes, in the order their writes were acknowledged
    auto note = [&](std::string lane) {
        return [&, lane](std::optional<std::string> err) {
            EXPECT_EQ(err, std::nullopt);
            std::lock_guard lock(mu);
            done.push_back(lane);
            cv.notify_all();
        };
    };
    auto job = [](std::string key) {
        return [key](store::WriteTx& tx) -> std::expected<void, std::string> {
            tx.set_meta(key, store::Bytes{1});
            return {};
        };
    };

    // A commit under way holds everything queued meanwhile.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    std::thread first([&] {
        db.write_then(
            [&](store::WriteTx& tx) -> std::expected<void, std::string> {
                holding.set_value();
                released.wait();
                tx.set_meta("first", store::Bytes{1});
                return {};
            },
            store::Sync::Durable, note("first"), "first");
    });
    holding.get_future().wait();
    constexpr int burst = 40;
    for (int i = 0; i < burst; ++i)
        db.write_then(job("greedy" + std::to_string(i)), store::Sync::Durable, note("greedy"), "greedy");
    db.write_then(job("other"), store::Sync::Durable, note("other"), "other");
    release.set_value();
    first.join();

    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done.size() == burst + 2; }));
    const auto other = std::find(done.begin(), done.end(), "other");
    const auto greedy_before = std::count(done.begin(), other, "greedy");
    EXPECT_LT(greedy_before, burst / 2) << "the other lane's write came after " << greedy_before
                                        << " of the burst's " << burst;
}

}  // namespace
}  // namespace zv::server
