#include "server/sqlite_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/sqlite_db.hpp"
#include "server/sqlite_tx.hpp"

namespace zv::server::store {

namespace {

using sqlite::Connection;
using sqlite::create_schema;
using sqlite::open_tx;

// The writes a group takes at most: each waits for the whole group it is in and the one before.
constexpr std::size_t k_batch = 64;
constexpr std::size_t k_spare_readers = 4;

// Refuses a damaged file: a page lost or altered would otherwise be served as if it were whole.
void check_integrity(Connection& c, const std::filesystem::path& file) {
    std::string problems;
    try {
        auto q = c.query("PRAGMA integrity_check(20)");
        while (q.step()) {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.stmt(), 0));
            std::string line = text ? text : "";
            if (line == "ok") return;
            problems += (problems.empty() ? "" : "; ") + line;
        }
    } catch (const Failure& f) {
        problems = f.what();
    }
    throw Failure("the database " + file.string() + " is damaged (" + problems +
                  "); restore it from a backup before starting zv-server");
}

struct Job {
    WriteFn fn;
    std::optional<std::string> error;
    bool durable = false;
    std::function<void(std::optional<std::string>)> then;  // else a request thread may wait on `done`
    std::string lane;
    std::atomic<int> done{0};
};

// Each thread that reads keeps its own connection, so snapshot reads run in parallel with no
// lock of ours; ids are never reused, so a connection never outlives its store's meaning.
std::atomic<std::uint64_t> g_next_store{1};

struct LocalReader {
    std::uint64_t store = 0;
    std::unique_ptr<Connection> conn;
    bool busy = false;
};
thread_local std::vector<LocalReader> t_readers;

// Writes are committed in groups. A job that finds no commit under way and nothing queued is
// committed at once on its own thread, without a hand-over, unless no one waits for it there.
// Otherwise it is queued (waking the writer thread only when that sleeps), and the writer takes
// the queued jobs (one of each lane in turn) into one transaction (each job in its own
// savepoint), commits once for all of them, then tells each job's owner. So concurrent requests
// share one commit and one wake-up of the writer.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(const SqliteOptions& options) : options_(options) {
        // Allocation statistics would take one process-wide lock on every allocation of every
        // connection; nothing here reads them. Possible only before SQLite starts.
        static const int configured = [] {
            sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
            return sqlite3_initialize();
        }();
        if (configured != SQLITE_OK) throw Failure("sqlite could not start");
        writer_conn_ = std::make_unique<Connection>(options.file, options.full_sync);
        check_integrity(*writer_conn_, options.file);
        create_schema(*writer_conn_);
        checkpoint_conn_ = std::make_unique<Connection>(options.file, options.full_sync);
        {
            auto q = checkpoint_conn_->query("PRAGMA page_size");
            std::int64_t page = q.step() ? q.i64(0) : 4096;
            wal_frames_ = static_cast<int>(std::clamp<std::uint64_t>(
                options.max_wal_bytes / static_cast<std::uint64_t>(std::max<std::int64_t>(512, page)), 16, 1u << 30));
        }
        writer_ = std::thread([this] { write_loop(); });
        checkpointer_ = std::thread([this] { checkpoint_loop(); });
    }

    ~SqliteStore() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        // Jobs queued without a waiter are committed before the writer stops.
        writer_cv_.notify_all();
        checkpoint_cv_.notify_all();
        writer_.join();
        checkpointer_.join();
        // A last full checkpoint leaves the database file complete on a clean stop.
        sqlite3_wal_checkpoint_v2(checkpoint_conn_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }

    [[nodiscard]] std::optional<std::string> read(const std::function<void(ReadTx&)>& fn) override {
        std::size_t local = t_readers.size();
        for (std::size_t i = 0; i < t_readers.size(); ++i)
            if (t_readers[i].store == id_) local = i;
        std::unique_ptr<Connection> spare;
        Connection* conn = nullptr;
        try {
            if (local == t_readers.size()) t_readers.push_back({id_, open_reader(), false});
            if (!t_readers[local].busy) {
                conn = t_readers[local].conn.get();
                t_readers[local].busy = true;
            } else {
                // A read inside a read on the same thread takes a connection of its own.
                spare = checkout();
                conn = spare.get();
            }
        } catch (const Failure& f) {
            return std::string(f.what());
        }
        // The connection is given back however `fn` ends, an exception of any type included.
        struct GiveBack {
            SqliteStore* self;
            std::unique_ptr<Connection>& spare;
            std::size_t local;
            ~GiveBack() {
                if (spare) self->checkin(std::move(spare));
                else t_readers[local].busy = false;
            }
        } give_back{this, spare, local};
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
        return error;
    }

    [[nodiscard]] std::optional<std::string> write(WriteFn fn, Sync sync) override {
        auto job = std::make_shared<Job>();
        job->fn = std::move(fn);
        job->durable = sync == Sync::Durable;
        submit(job);
        job->done.wait(0, std::memory_order_acquire);
        return job->error;
    }

    void write_then(WriteFn fn, Sync sync, std::function<void(std::optional<std::string>)> done,
                    std::string lane) override {
        auto job = std::make_shared<Job>();
        job->fn = std::move(fn);
        job->durable = sync == Sync::Durable;
        job->then = std::move(done);
        job->lane = std::move(lane);
        submit(job);
    }

private:
    std::unique_ptr<Connection> open_reader() {
        auto c = std::make_unique<Connection>(options_.file, options_.full_sync);
        c->exec("PRAGMA query_only=ON");
        // There is a reader per request thread: a large page cache in each would multiply the
        // server's memory by the threads as the database grows, for pages the kernel caches anyway.
        c->exec("PRAGMA cache_size=-2000");
        return c;
    }

    // Commits the job on this thread when nothing else is committing or queued, else queues it
    // for the writer.
    void submit(const std::shared_ptr<Job>& job) {
        std::unique_lock lock(mu_);
        // One whose owner does not wait is never committed on the owner's thread (a loop's, which
        // serves other connections meanwhile).
        if (committing_ || queued_ != 0 || job->then) {
            queue(job, lock);
            return;
        }
        committing_ = true;
        lock.unlock();
        std::vector<std::shared_ptr<Job>> batch{job};
        run_batch(batch);
        lock.lock();
        committing_ = false;
        ++commits_since_checkpoint_;
        bool wake = queued_ != 0 && writer_idle_;
        if (wake) writer_idle_ = false;
        lock.unlock();
        if (wake) writer_cv_.notify_one();
        finish(*job);
    }

    // Tells the job's owner it is finished.
    static void finish(Job& job) {
        if (job.then) {
            job.then(job.error);
        } else {
            job.done.store(1, std::memory_order_release);
            job.done.notify_one();
        }
    }

    void queue(std::shared_ptr<Job> job, std::unique_lock<std::mutex>& lock) {
        auto& lane = lanes_[job->lane];
        if (lane.empty()) lane_order_.push_back(job->lane);
        lane.push_back(std::move(job));
        ++queued_;
        bool wake = writer_idle_ && !committing_;
        if (wake) writer_idle_ = false;
        lock.unlock();
        if (wake) writer_cv_.notify_one();
    }

    void write_loop() {
        std::vector<std::shared_ptr<Job>> batch;
        std::unique_lock lock(mu_);
        for (;;) {
            while ((queued_ == 0 || committing_) && !(stopping_ && queued_ == 0 && !committing_)) {
                writer_idle_ = true;
                writer_cv_.wait(lock);
            }
            writer_idle_ = false;
            if (queued_ == 0) return;
            committing_ = true;
            take_group(batch);
            lock.unlock();
            run_batch(batch);
            for (auto& j : batch) finish(*j);
            batch.clear();
            lock.lock();
            committing_ = false;
            ++commits_since_checkpoint_;
        }
    }

    // The next group: one write of each lane in turn, oldest first, until the group is full or
    // the queue empty; those without a lane all at once. A lane still holding writes goes behind
    // the others.
    void take_group(std::vector<std::shared_ptr<Job>>& batch) {
        while (batch.size() < k_batch && !lane_order_.empty()) {
            std::string name = std::move(lane_order_.front());
            lane_order_.pop_front();
            auto it = lanes_.find(name);
            auto& lane = it->second;
            do {
                batch.push_back(std::move(lane.front()));
                lane.pop_front();
                --queued_;
            } while (name.empty() && !lane.empty() && batch.size() < k_batch);
            if (lane.empty()) lanes_.erase(it);
            else lane_order_.push_back(std::move(name));
        }
    }

    // Reads nested in a read take connections from a small pool.
    std::unique_ptr<Connection> checkout() {
        {
            std::lock_guard lock(pool_mu_);
            if (!pool_.empty()) {
                auto c = std::move(pool_.back());
                pool_.pop_back();
                return c;
            }
        }
        return open_reader();
    }

    void checkin(std::unique_ptr<Connection> c) {
        std::lock_guard lock(pool_mu_);
        if (pool_.size() < k_spare_readers) pool_.push_back(std::move(c));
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
            int log = 0, done = 0;
            sqlite3_wal_checkpoint_v2(checkpoint_conn_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
            // Under continuous load some reader always holds a snapshot inside the log, so it
            // would never restart and grow without end; past a size, a checkpoint holds new
            // writes back until the readers have moved on and then empties the log.
            if (log >= wal_frames_) sqlite3_wal_checkpoint_v2(checkpoint_conn_->handle(), nullptr,
                                                                SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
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
                    auto done = job->fn(*tx);
                    if (done) {
                        c.run("RELEASE job");
                        continue;
                    }
                    job->error = std::move(done.error());
                } catch (const std::exception& e) {
                    job->error = e.what();
                }
                c.exec("ROLLBACK TO job");
                c.run("RELEASE job");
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
    const std::uint64_t id_ = g_next_store.fetch_add(1);
    std::unique_ptr<Connection> writer_conn_;  // used only by the writer thread
    std::unique_ptr<Connection> checkpoint_conn_;
    std::mutex mu_;
    std::condition_variable writer_cv_;
    std::condition_variable checkpoint_cv_;
    // Queued writes by lane, and the lanes holding any in the order they are next taken from.
    std::unordered_map<std::string, std::deque<std::shared_ptr<Job>>> lanes_;
    std::deque<std::string> lane_order_;
    std::size_t queued_ = 0;
    bool committing_ = false;  // a batch is being committed, by the writer or inline
    bool writer_idle_ = false;
    bool stopping_ = false;
    std::uint64_t commits_since_checkpoint_ = 0;
    int wal_frames_ = 8192;  // log frames past which the log is emptied
    bool synced_ = true;  // the writer connection's synchronous setting is FULL
    std::mutex pool_mu_;
    std::vector<std::unique_ptr<Connection>> pool_;
    std::thread writer_;
    std::thread checkpointer_;
};
}  // namespace

[[nodiscard]] std::expected<std::unique_ptr<Store>, std::string> open_sqlite(const SqliteOptions& options) {
    // Every loop thread reads through a connection of its own, each with a page cache: past this
    // in all, the caches give back pages rather than grow with the thread count. The kernel
    // keeps the file's pages anyway.
    sqlite3_soft_heap_limit64(32 << 20);
    try {
        return std::make_unique<SqliteStore>(options);
    } catch (const Failure& f) {
        return std::unexpected(std::string(f.what()));
    }
}

}  // namespace zv::server::store
