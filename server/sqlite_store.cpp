#include "server/sqlite_store.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "server/sqlite_db.hpp"
#include "server/sqlite_tx.hpp"

namespace zv::server::store {

namespace {

using sqlite::Connection;
using sqlite::create_schema;
using sqlite::open_tx;

constexpr std::size_t k_batch = 256;
constexpr std::size_t k_readers = 4;

struct Job {
    std::function<void(WriteTx&)> fn;
    std::optional<std::string> error;
    bool durable = false;
    bool done = false;
    bool waited = false;  // a request thread waits for it on `cv`
    std::condition_variable cv;
};

// Writes are committed in groups: a writer queues its job, and whichever waiting writer finds no
// commit under way takes every queued job into one transaction (each job in its own savepoint),
// commits once for all of them and wakes the others. So concurrent requests share one commit,
// and a writer that comes alone commits on its own thread without a hand-over.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(const SqliteOptions& options) : options_(options) {
        writer_conn_ = std::make_unique<Connection>(options.file, options.full_sync);
        create_schema(*writer_conn_);
        checkpoint_conn_ = std::make_unique<Connection>(options.file, options.full_sync);
        checkpointer_ = std::thread([this] { checkpoint_loop(); });
    }

    ~SqliteStore() override {
        {
            std::unique_lock lock(mu_);
            stopping_ = true;
            // Jobs queued without a waiter are committed before the store goes.
            while (committing_ || !queue_.empty()) {
                if (!committing_) {
                    lead(lock);
                } else {
                    done_cv_.wait(lock);
                }
            }
        }
        checkpoint_cv_.notify_all();
        checkpointer_.join();
        // A last full checkpoint leaves the database file complete on a clean stop.
        sqlite3_wal_checkpoint_v2(checkpoint_conn_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }

    std::optional<std::string> read(const std::function<void(ReadTx&)>& fn) override {
        std::unique_ptr<Connection> conn;
        try {
            conn = checkout();
        } catch (const Failure& f) {
            return std::string(f.what());
        }
        std::optional<std::string> error;
        try {
            conn->run("BEGIN");
            try {
                fn(*open_tx(*conn));
                conn->run("COMMIT");
            } catch (...) {
                try {
                    conn->exec("ROLLBACK");
                } catch (const Failure&) {
                }
                throw;
            }
        } catch (const Failure& f) {
            error = f.what();
        }
        checkin(std::move(conn));
        return error;
    }

    std::optional<std::string> write(std::function<void(WriteTx&)> fn, Sync sync) override {
        auto job = std::make_shared<Job>();
        job->fn = std::move(fn);
        job->durable = sync == Sync::Durable;
        job->waited = true;
        std::unique_lock lock(mu_);
        queue_.push_back(job);
        while (!job->done) {
            if (!committing_) lead(lock);
            else job->cv.wait(lock);
        }
        return job->error;
    }

    void write_later(std::function<void(WriteTx&)> fn) override {
        auto job = std::make_shared<Job>();
        job->fn = std::move(fn);
        std::unique_lock lock(mu_);
        queue_.push_back(job);
        if (!committing_) lead(lock);
    }

private:
    // Commits every queued job; called with `lock` held, which it releases while committing.
    void lead(std::unique_lock<std::mutex>& lock) {
        committing_ = true;
        std::vector<std::shared_ptr<Job>> batch;
        while (!queue_.empty() && batch.size() < k_batch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        lock.unlock();
        run_batch(batch);
        lock.lock();
        // Each waiter is woken alone: its job is done, or it is the next to lead.
        for (auto& j : batch) {
            j->done = true;
            if (j->waited) j->cv.notify_one();
        }
        committing_ = false;
        ++commits_since_checkpoint_;
        for (auto& j : queue_) {
            if (j->waited) {
                j->cv.notify_one();
                break;
            }
        }
        done_cv_.notify_all();
    }

    // At most k_readers read transactions run at once: the log has that many reader slots, and a
    // reader finding none free would otherwise sleep in SQLite's busy handler.
    std::unique_ptr<Connection> checkout() {
        std::unique_lock lock(pool_mu_);
        pool_cv_.wait(lock, [&] { return !pool_.empty() || opened_ < k_readers; });
        if (!pool_.empty()) {
            auto c = std::move(pool_.back());
            pool_.pop_back();
            return c;
        }
        ++opened_;
        lock.unlock();
        try {
            return std::make_unique<Connection>(options_.file, options_.full_sync);
        } catch (...) {
            std::lock_guard again(pool_mu_);
            --opened_;
            pool_cv_.notify_one();
            throw;
        }
    }

    void checkin(std::unique_ptr<Connection> c) {
        {
            std::lock_guard lock(pool_mu_);
            pool_.push_back(std::move(c));
        }
        pool_cv_.notify_one();
    }

    // Copies committed pages from the log into the database file without holding up writers or
    // readers; the log restarts from the beginning once every reader has moved past it.
    void checkpoint_loop() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            checkpoint_cv_.wait_for(lock, std::chrono::milliseconds(250));
            if (stopping_) return;
            if (commits_since_checkpoint_ == 0) continue;
            commits_since_checkpoint_ = 0;
            lock.unlock();
            sqlite3_wal_checkpoint_v2(checkpoint_conn_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
            lock.lock();
        }
    }

    void run_batch(std::vector<std::shared_ptr<Job>>& batch) {
        std::optional<std::string> commit_error;
        Connection& c = *writer_conn_;
        // A group syncs to disk when one of its jobs needs that; every commit also syncs what
        // earlier groups left unsynced.
        bool durable = options_.full_sync &&
                       std::any_of(batch.begin(), batch.end(), [](const auto& j) { return j->durable; });
        try {
            if (durable != synced_) {
                c.exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
                synced_ = durable;
            }
            c.run("BEGIN IMMEDIATE");
            auto tx = open_tx(c);
            for (auto& job : batch) {
                c.run("SAVEPOINT job");
                try {
                    job->fn(*tx);
                    c.run("RELEASE job");
                } catch (const std::exception& e) {
                    job->error = e.what();
                    c.exec("ROLLBACK TO job");
                    c.run("RELEASE job");
                }
            }
            c.run("COMMIT");
        } catch (const std::exception& f) {
            commit_error = f.what();
            try {
                c.exec("ROLLBACK");
            } catch (const Failure&) {
            }
        }
        if (commit_error)
            for (auto& job : batch) job->error = commit_error;
    }

    SqliteOptions options_;
    std::unique_ptr<Connection> writer_conn_;  // used only by the thread that leads a commit
    std::unique_ptr<Connection> checkpoint_conn_;
    std::thread checkpointer_;
    std::mutex mu_;
    std::condition_variable done_cv_;
    std::condition_variable checkpoint_cv_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool committing_ = false;
    bool stopping_ = false;
    std::uint64_t commits_since_checkpoint_ = 0;
    bool synced_ = true;  // the writer connection's synchronous setting is FULL
    std::mutex pool_mu_;
    std::condition_variable pool_cv_;
    std::vector<std::unique_ptr<Connection>> pool_;
    std::size_t opened_ = 0;
};
}  // namespace

std::expected<std::unique_ptr<Store>, std::string> open_sqlite(const SqliteOptions& options) {
    try {
        return std::make_unique<SqliteStore>(options);
    } catch (const Failure& f) {
        return std::unexpected(std::string(f.what()));
    }
}

}  // namespace zv::server::store
