/*
 * A Connection opens the database file, sets it up and keeps each SQL text it has compiled; a
 * Query borrows one of those statements for the length of a scope. The path through it is query,
 * bind (parameters count from 1), step, read columns (counted from 0), and the destructor then
 * frees the statement for its next use. Errors from binding, stepping or preparing leave as
 * Failure, so callers check no codes. SQLite's own locking is switched off, so one thread at a
 * time may use a Connection and its queries.
 */
#pragma once
// The SQLite plumbing of the store: connections with cached prepared statements, and queries
// whose binding and reading throw store::Failure.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "server/store.hpp"

namespace zv::server::store::sqlite {

// The text is that of the latest failed call on the connection, so this must run before another
// call replaces it.
[[noreturn]] inline void fail(sqlite3* db, const char* what) {
    throw Failure(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A cached prepared statement, reset when the query object goes away.
class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Query() {
        // A statement left unreset could keep its read snapshot open. Reset keeps bound values, so
        // they are cleared separately, or the next user would inherit them.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    // The bits are kept, so u64() returns the same number, but SQL compares it as signed: order
    // holds below 2^63.
    Query& bind_u64(int i, std::uint64_t v) { return bind(i, static_cast<std::int64_t>(v)); }
    Query& bind(int i, const std::uint8_t* data, std::size_t n) {
        // A zero-length blob must stay a blob, not NULL.
        static const std::uint8_t empty = 0;
        // SQLite takes its own copy, so the caller's buffer may go before step().
        check(sqlite3_bind_blob64(stmt_, i, n ? data : &empty, n, SQLITE_TRANSIENT));
        return *this;
    }
    template <std::size_t N>
    Query& bind(int i, const std::array<std::uint8_t, N>& a) {
        return bind(i, a.data(), N);
    }
    Query& bind(int i, const Bytes& b) { return bind(i, b.data(), b.size()); }
    Query& bind(int i, const std::string& s) {
        check(sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT));
        return *this;
    }
    template <typename T>
    Query& bind_opt(int i, const std::optional<T>& v) {
        if (v) return bind(i, *v);
        check(sqlite3_bind_null(stmt_, i));
        return *this;
    }

    // True means a row is ready, false that there are no more; a busy database also throws, once
    // the timeout has passed.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_, "step");
    }
    void run() {
        while (step()) {
        }
    }

    sqlite3_stmt* stmt() const { return stmt_; }
    std::int64_t i64(int c) const { return sqlite3_column_int64(stmt_, c); }
    std::uint64_t u64(int c) const { return static_cast<std::uint64_t>(i64(c)); }
    // Ask this before reading the column: i64() gives 0 for NULL and blob() gives empty bytes.
    bool null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    Bytes blob(int c) const {
        // The pointer dies with the next step or reset, hence the copy.
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
        int n = sqlite3_column_bytes(stmt_, c);
        return p ? Bytes(p, p + n) : Bytes{};
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed(int c) const {
        std::array<std::uint8_t, N> out{};
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
        // NULL has length 0 and therefore throws too; nullable columns go through opt_fixed.
        if (p && sqlite3_column_bytes(stmt_, c) == static_cast<int>(N)) std::memcpy(out.data(), p, N);
        else throw Failure("a stored identifier has the wrong length");
        return out;
    }
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> opt_fixed(int c) const {
        if (null(c)) return std::nullopt;
        return fixed<N>(c);
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail(db_, "bind");
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    explicit Connection(const std::filesystem::path& file, bool full_sync) {
        int rc = sqlite3_open_v2(file.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            // The message lives in the handle, so it is copied before the close, which is needed
            // even after a failed open.
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw Failure("cannot open " + file.string() + ": " + msg);
        }
        // SQLite opens a file it may not write read-only without a word; every write would fail.
        if (sqlite3_db_readonly(db_, "main") == 1) {
            // A constructor that throws runs no destructor, so the handle is closed by hand.
            sqlite3_close(db_);
            db_ = nullptr;
            throw Failure("the database " + file.string() +
                          " is read-only; zv-server must be able to write it (check its permissions)");
        }
        sqlite3_extended_result_codes(db_, 1);
        // Waits up to 10 seconds for a lock before a statement fails.
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA journal_mode=WAL");
        exec(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=OFF");
        // A negative size counts KiB, here about 16 MB.
        exec("PRAGMA cache_size=-16000");
        // Checkpoints run on their own thread, never inside a commit.
        exec("PRAGMA wal_autocheckpoint=0");
    }

    sqlite3* handle() { return db_; }
    ~Connection() {
        // SQLite refuses to close a connection that still has statements, so these go first.
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            // The text was allocated by SQLite and is freed before the throw.
            sqlite3_free(err);
            throw Failure(std::string("sql: ") + msg);
        }
    }
    // A statement without rows, prepared once (transaction control runs for every request), its
    // parameters bound in order.
    template <class... Args>
    void run(const char* sql, const Args&... args) {
        auto q = query(sql);
        int i = 0;
        (bind_next(q, ++i, args), ...);
        q.run();
    }
    // Statements are keyed by the address of their literal text.
    Query query(const char* sql) {
        // So `sql` must outlive the connection unchanged: a reused buffer would find the statement
        // of its earlier text.
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
                fail(db_, "prepare");
            it = cache_.emplace(sql, stmt).first;
        }
        // Two live queries of one literal would share a cursor and bindings; the first must be
        // gone before the second is made.
        return Query(db_, it->second);
    }

private:
    template <class T>
    static void bind_next(Query& q, int i, const T& v) {
        if constexpr (std::is_same_v<T, std::uint64_t>)
            q.bind_u64(i, v);
        else
            q.bind(i, v);
    }

    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace zv::server::store::sqlite
