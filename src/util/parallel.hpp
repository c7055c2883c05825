#pragma once
// Independent pieces of work spread over a few threads, with the outcome of doing them in order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zv::parallel {

// Runs `work(i)` for the indexes 0 to count-1 on up to `threads` threads, this one included.
// Indexes are handed out in order; `work` returns false for a failure, after which no index
// past the lowest failed one is handed out. So every index before that one has run, as it
// would have one after another, and it is returned (none when nothing failed). `work` must be
// safe to call from several threads at once.
template <class Work>
std::optional<std::size_t> run_in_order(std::size_t count, std::size_t threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed{count};
    const auto loop = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || i > first_failed.load()) return;
            if (work(i)) continue;
            std::size_t seen = first_failed.load();
            while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t extra = std::min(count, std::max<std::size_t>(threads, 1)) - std::min<std::size_t>(count, 1);
        for (std::size_t w = 0; w < extra; ++w) {
            try {
                helpers.emplace_back(loop);
            } catch (const std::system_error&) {
                break;  // fewer helpers; this thread works too
            }
        }
        loop();
    }
    if (const std::size_t failed = first_failed.load(); failed < count) return failed;
    return std::nullopt;
}

}  // namespace zv::parallel
