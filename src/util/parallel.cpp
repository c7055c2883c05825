#include "util/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zv::util::parallel::detail {

namespace {

// Most threads the pool keeps; a caller asking for more gets what there is.
constexpr std::size_t k_most_threads = 32;

// One call of `share`: what it asks of the pool, on the caller's stack until it returns.
struct Batch {
    const std::function<void()>* task = nullptr;
    std::size_t wanted = 0;   // helpers still to take it
    std::size_t running = 0;  // helpers inside it
    std::condition_variable done;
};

class Pool {
public:
    void share(const std::function<void()>& task, std::size_t helpers) {
        Batch batch;
        batch.task = &task;
        {
            std::unique_lock lock(mu_);
            helpers = std::min(helpers, k_most_threads);
            if (helpers > 0) {
                batch.wanted = helpers;
                pending_.push_back(&batch);
                start_missing(lock, helpers);
                for (std::size_t i = 0; i < helpers; ++i) work_.notify_one();
            }
        }
        task();
        std::unique_lock lock(mu_);
        // What no helper took is not wanted any more; those inside finish their part.
        if (batch.wanted > 0) {
            std::erase(pending_, &batch);
            batch.wanted = 0;
        }
        batch.done.wait(lock, [&] { return batch.running == 0; });
    }

    void prepare(std::size_t helpers) {
        std::unique_lock lock(mu_);
        start_missing(lock, std::min(helpers, k_most_threads));
    }

private:
    // Threads missing are started by the first one, which starts the next two, and so on: the
    // last runs after a few thread starts rather than after all of them.
    void start_missing(std::unique_lock<std::mutex>& lock, std::size_t helpers) {
        if (threads_ + starting_ >= helpers) return;
        const std::size_t missing = helpers - threads_ - starting_;
        starting_ += missing;
        lock.unlock();
        start(missing);
        lock.lock();
    }

    // Starts one thread that starts up to `more - 1` others, half each to two of them.
    void start(std::size_t more) {
        if (more == 0) return;
        try {
            std::thread([this, more] {
                const std::size_t rest = more - 1;
                start(rest / 2);
                start(rest - rest / 2);
                serve();
            }).detach();
        } catch (const std::system_error&) {
            // Fewer threads: the caller works too, so everything is still done.
            std::lock_guard lock(mu_);
            starting_ -= more;
        }
    }

    [[noreturn]] void serve() {
        std::unique_lock lock(mu_);
        --starting_;
        ++threads_;
        for (;;) {
            work_.wait(lock, [&] { return !pending_.empty(); });
            Batch* batch = pending_.front();
            if (--batch->wanted == 0) pending_.pop_front();
            ++batch->running;
            lock.unlock();
            (*batch->task)();
            lock.lock();
            // Told under the lock: once it is released the caller may return and end the batch.
            if (--batch->running == 0) batch->done.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable work_;
    std::deque<Batch*> pending_;
    std::size_t threads_ = 0;   // serving
    std::size_t starting_ = 0;  // asked for, not serving yet
};

// A child of fork() has none of the pool's threads, and its lock may have been held: it starts
// over with a pool of its own (the parent's is left as it was).
std::atomic<Pool*> g_pool{nullptr};

Pool& pool() {
    static const bool once = [] {
        g_pool.store(new Pool());
        pthread_atfork(nullptr, nullptr, [] { g_pool.store(new Pool()); });
        return true;
    }();
    (void)once;
    return *g_pool.load();
}

}  // namespace

void share(const std::function<void()>& task, std::size_t helpers) { pool().share(task, helpers); }

}  // namespace zv::util::parallel::detail

namespace zv::util::parallel {

void prepare(std::size_t helpers) { detail::pool().prepare(helpers); }

}  // namespace zv::util::parallel
