#pragma once
// The rows of the store in SQLite: the schema, and the reads and writes of one transaction.
#include <memory>

#include "server/sqlite_db.hpp"
#include "server/store.hpp"

namespace zv::server::store::sqlite {

inline constexpr int k_schema_version = 2;

// Creates the tables that are missing and checks the schema version of an existing database.
void create_schema(Connection& c);
// The reads and writes of the transaction open on `c`.
std::unique_ptr<WriteTx> open_tx(Connection& c);

}  // namespace zv::server::store::sqlite
