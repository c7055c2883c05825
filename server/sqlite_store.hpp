#pragma once
// The SQLite back end of the store: one database file in WAL mode, a read-only connection per
// reading thread, and one writer thread that commits queued transactions in groups (each in its
// own savepoint), so that many concurrent requests share one durable commit.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "server/store.hpp"

namespace zv::server::store {

struct SqliteOptions {
    std::filesystem::path file;
    bool full_sync = true;  // synchronous=FULL: durable against power loss, not just process death
    std::uint64_t max_wal_bytes = 32ull * 1024 * 1024;  // the log is emptied once it holds this much
};

[[nodiscard]] std::expected<std::unique_ptr<Store>, std::string> open_sqlite(const SqliteOptions& options);

}  // namespace zv::server::store
