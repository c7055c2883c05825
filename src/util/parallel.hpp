#pragma once
// Independent pieces of work spread over a few threads, with the outcome of doing them in order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

namespace zv::util::parallel {

namespace detail {
// Runs `task` on this thread and on up to `helpers` threads of the process's pool at once, and
// returns once every call has returned. The pool's threads are started when first wanted and
// then kept: starting and ending threads costs more than the short pieces of work given to them.
void share(const std::function<void()>& task, std::size_t helpers);
}  // namespace detail

// Starts, without waiting for them, the pool threads a coming call with `helpers` helpers will
// want, so that they start while this thread waits on something else (a reply, say).
void prepare(std::size_t helpers);

// Runs `work(i)` for the indexes 0 to count-1 on up to `threads` threads, this one included.
// Indexes are handed out in order; `work` returns false for a failure, after which no index
// past the lowest failed one is handed out. So every index before that one has run, as it
// would have one after another, and it is returned (none when nothing failed). `work` must be
// safe to call from several threads at once.
template <class Work>
std::optional<std::size_t> run_in_order(std::size_t count, std::size_t threads, const Work& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> first_failed{count};
    const std::function<void()> loop = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || i > first_failed.load()) return;
            if (work(i)) continue;
            std::size_t seen = first_failed.load();
            while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
            }
        }
    };
    const std::size_t helpers = threads > 1 && count > 1 ? std::min(count, threads) - 1 : 0;
    detail::share(loop, helpers);
    if (const std::size_t failed = first_failed.load(); failed < count) return failed;
    return std::nullopt;
}

}  // namespace zv::util::parallel
