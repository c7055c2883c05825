#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/parallel.hpp"

// ThreadSanitizer cannot start threads in the child of a process that had some.
#if defined(__SANITIZE_THREAD__)
#define ZV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_THREAD_SANITIZER 1
#endif
#endif

namespace zv::util::parallel {
namespace {

struct Case {
    std::size_t count, threads;
    std::optional<std::size_t> fail_from;  // indexes from here on fail
};

// Every index before the first failure runs once, the first failure is the one returned, and no
// more threads take part than asked for.
TEST(RunInOrder, EachIndexOnceAndTheFirstFailureInOrder) {
    const Case cases[] = {{0, 8, {}}, {1, 8, {}}, {3, 1, {}}, {100, 16, {}}, {100, 7, {}},
                          {100, 16, 0}, {100, 16, 37}, {100, 3, 99}, {5, 64, 2}};
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> runs(c.count);
        std::mutex mu;
        std::set<std::thread::id> threads;
        const auto failed = run_in_order(c.count, c.threads, [&](std::size_t i) {
            {
                std::lock_guard lock(mu);
                threads.insert(std::this_thread::get_id());
            }
            ++runs[i];
            return !(c.fail_from && i >= *c.fail_from);
        });
        const std::size_t last = c.fail_from ? *c.fail_from : c.count;
        EXPECT_EQ(failed, c.fail_from) << c.count << " on " << c.threads;
        for (std::size_t i = 0; i < c.count; ++i) {
            if (i <= last && i < c.count) EXPECT_EQ(runs[i].load(), 1) << i;
            else EXPECT_LE(runs[i].load(), 1) << i;
        }
        EXPECT_LE(threads.size(), std::max<std::size_t>(c.threads, 1));
    }
}

}  // namespace
}  // namespace zv::util::parallel

namespace zv::util::parallel {
namespace {

// A child of fork() has none of its parent's threads: it still gets all of its work done.
TEST(RunInOrder, WorksInAChildOfFork) {
#ifdef ZV_THREAD_SANITIZER
    GTEST_SKIP() << "a child of a threaded fork cannot start threads under ThreadSanitizer";
#endif
    std::atomic<int> sum{0};
    ASSERT_FALSE(run_in_order(64, 8, [&](std::size_t i) { return (sum += static_cast<int>(i), true); }));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> mine{0};
        const auto failed = run_in_order(64, 8, [&](std::size_t i) { return (mine += static_cast<int>(i), true); });
        _exit(!failed && mine == 64 * 63 / 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(sum, 64 * 63 / 2);
}

// Work that itself spreads work over the pool, from several threads at once, all gets done.
TEST(RunInOrder, NestedAndConcurrentCallsAllFinish) {
    std::atomic<int> leaves{0};
    auto outer = [&] {
        return run_in_order(8, 8, [&](std::size_t) {
            return !run_in_order(16, 8, [&](std::size_t) { return (++leaves, true); });
        });
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) callers.emplace_back([&] { EXPECT_FALSE(outer()); });
    for (auto& c : callers) c.join();
    EXPECT_EQ(leaves, 4 * 8 * 16);
}

}  // namespace
}  // namespace zv::util::parallel

namespace zv::util::parallel {
namespace {

std::size_t threads_of_this_process() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Threads asked for ahead start on their own, with no call waiting on them, and work still gets
// done. A child of fork() begins with no pool threads, whatever earlier tests started.
TEST(Prepare, StartsThePoolsThreadsWithoutWaiting) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::size_t before = threads_of_this_process();
        prepare(5);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (threads_of_this_process() < before + 5 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (threads_of_this_process() < before + 5) _exit(2);
        std::atomic<int> sum{0};
        const auto failed = run_in_order(50, 6, [&](std::size_t i) { return (sum += static_cast<int>(i), true); });
        _exit(!failed && sum == 50 * 49 / 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the threads did not start; 1: the work was not done";
}

}  // namespace
}  // namespace zv::util::parallel
