#include "server/sqlite_store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zv::server::store {
namespace {

constexpr int k_schema_version = 1;
constexpr std::size_t k_batch = 256;
constexpr std::size_t k_readers = 4;

const char* const k_schema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS vaults(
  vault_id BLOB PRIMARY KEY,
  owner_sign_pub BLOB NOT NULL,
  owner_box_pub BLOB NOT NULL,
  generation INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_active_at INTEGER NOT NULL,
  bytes_used INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS vaults_by_activity ON vaults(last_active_at);
CREATE TABLE IF NOT EXISTS descriptors(
  vault_id BLOB NOT NULL,
  generation INTEGER NOT NULL,
  descriptor BLOB NOT NULL,
  sig BLOB NOT NULL,
  owner_sealed BLOB NOT NULL,
  owner_sig BLOB NOT NULL,
  PRIMARY KEY(vault_id, generation)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tokens(
  vault_id BLOB NOT NULL,
  token_id BLOB NOT NULL,
  auth_pub BLOB NOT NULL,
  box_pub BLOB NOT NULL,
  scope INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  allow_list BLOB,
  revoked INTEGER NOT NULL,
  bundle_generation INTEGER NOT NULL,
  bundle_sealed BLOB NOT NULL,
  bundle_sig BLOB NOT NULL,
  PRIMARY KEY(vault_id, token_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS tokens_by_id ON tokens(token_id);
CREATE TABLE IF NOT EXISTS records(
  vault_id BLOB NOT NULL,
  kind INTEGER NOT NULL,
  name_hmac BLOB NOT NULL,
  version INTEGER NOT NULL,
  name_ct BLOB NOT NULL,
  value_ct BLOB,
  generation INTEGER NOT NULL,
  written_at INTEGER NOT NULL,
  written_by BLOB,
  sig BLOB NOT NULL,
  PRIMARY KEY(vault_id, kind, name_hmac, version)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS children(
  vault_id BLOB PRIMARY KEY,
  version INTEGER NOT NULL,
  ct BLOB NOT NULL,
  sig BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS audit(
  vault_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  actor BLOB,
  action INTEGER NOT NULL,
  name_hmac BLOB,
  subject BLOB,
  result INTEGER NOT NULL,
  version INTEGER NOT NULL,
  ct_hash BLOB,
  prev BLOB NOT NULL,
  hash BLOB NOT NULL,
  PRIMARY KEY(vault_id, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS nonces(key BLOB PRIMARY KEY, ts INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS nonces_by_ts ON nonces(ts);
CREATE TABLE IF NOT EXISTS challenges(id BLOB PRIMARY KEY, expires_at INTEGER NOT NULL) WITHOUT ROWID;
)sql";

[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw Failure(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A cached prepared statement, reset when the query object goes away.
class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Query() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int i, std::int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Query& bind_u64(int i, std::uint64_t v) { return bind(i, static_cast<std::int64_t>(v)); }
    Query& bind(int i, const std::uint8_t* data, std::size_t n) {
        // A zero-length blob must stay a blob, not NULL.
        static const std::uint8_t empty = 0;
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

    std::int64_t i64(int c) const { return sqlite3_column_int64(stmt_, c); }
    std::uint64_t u64(int c) const { return static_cast<std::uint64_t>(i64(c)); }
    bool null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
    Bytes blob(int c) const {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
        int n = sqlite3_column_bytes(stmt_, c);
        return p ? Bytes(p, p + n) : Bytes{};
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed(int c) const {
        std::array<std::uint8_t, N> out{};
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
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
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw Failure("cannot open " + file.string() + ": " + msg);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 10000);
        exec("PRAGMA journal_mode=WAL");
        exec(full_sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        exec("PRAGMA foreign_keys=OFF");
        exec("PRAGMA cache_size=-16000");
        // Checkpoints run on their own thread, never inside a commit.
        exec("PRAGMA wal_autocheckpoint=0");
    }

    sqlite3* handle() { return db_; }
    ~Connection() {
        for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
        sqlite3_close(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw Failure(std::string("sql: ") + msg);
        }
    }
    // A statement without rows, prepared once (transaction control runs for every request).
    void run(const char* sql) { query(sql).run(); }
    // Statements are keyed by the address of their literal text.
    Query query(const char* sql) {
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
                fail(db_, "prepare");
            it = cache_.emplace(sql, stmt).first;
        }
        return Query(db_, it->second);
    }

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

Record read_record(const Query& q, Kind kind) {
    // Columns: name_hmac, version, name_ct, value_ct, generation, written_at, written_by, sig
    Record r;
    r.kind = kind;
    r.name_hmac = q.fixed<32>(0);
    r.version = q.u64(1);
    r.name_ct = q.blob(2);
    if (!q.null(3)) r.value_ct = q.blob(3);
    r.generation = static_cast<std::uint32_t>(q.i64(4));
    r.written_at = q.i64(5);
    r.written_by = q.opt_fixed<16>(6);
    r.sig = q.blob(7);
    return r;
}

Token read_token(const Query& q) {
    // Columns: vault_id, token_id, auth_pub, box_pub, scope, created_at, expires_at, allow_list,
    // revoked, bundle_generation, bundle_sealed, bundle_sig
    Token t;
    t.vault = q.fixed<16>(0);
    t.id = q.fixed<16>(1);
    t.auth_pub = q.fixed<32>(2);
    t.box_pub = q.fixed<32>(3);
    t.scope = static_cast<std::uint8_t>(q.i64(4));
    t.created_at = q.i64(5);
    t.expires_at = q.i64(6);
    if (!q.null(7)) {
        Bytes packed = q.blob(7);
        if (packed.size() % 32 != 0) throw Failure("a stored allow-list is damaged");
        std::vector<Id32> list(packed.size() / 32);
        for (std::size_t i = 0; i < list.size(); ++i)
            std::memcpy(list[i].data(), packed.data() + 32 * i, 32);
        t.allow_list = std::move(list);
    }
    t.revoked = q.i64(8) != 0;
    t.bundle_generation = static_cast<std::uint32_t>(q.i64(9));
    t.bundle.bytes = q.blob(10);
    t.bundle.sig = q.blob(11);
    return t;
}

#define TOKEN_COLUMNS                                                                              \
    "vault_id, token_id, auth_pub, box_pub, scope, created_at, expires_at, allow_list, revoked, " \
    "bundle_generation, bundle_sealed, bundle_sig"
#define RECORD_COLUMNS "name_hmac, version, name_ct, value_ct, generation, written_at, written_by, sig"

class Tx final : public WriteTx {
public:
    explicit Tx(Connection& c) : c_(c) {}

    std::optional<Vault> vault(const Id16& id) override {
        auto q = c_.query(
            "SELECT owner_sign_pub, owner_box_pub, generation, revision, created_at, last_active_at, "
            "bytes_used FROM vaults WHERE vault_id=?");
        q.bind(1, id);
        if (!q.step()) return std::nullopt;
        Vault v;
        v.id = id;
        v.owner_sign_pub = q.fixed<32>(0);
        v.owner_box_pub = q.fixed<32>(1);
        v.generation = static_cast<std::uint32_t>(q.i64(2));
        v.revision = q.u64(3);
        v.created_at = q.i64(4);
        v.last_active_at = q.i64(5);
        v.bytes_used = q.u64(6);
        return v;
    }

    static Descriptor read_descriptor(const Query& q) {
        Descriptor d;
        d.generation = static_cast<std::uint32_t>(q.i64(0));
        d.descriptor.bytes = q.blob(1);
        d.descriptor.sig = q.blob(2);
        d.owner_bundle.bytes = q.blob(3);
        d.owner_bundle.sig = q.blob(4);
        return d;
    }

    std::optional<Descriptor> descriptor(const Id16& vault, std::uint32_t generation) override {
        auto q = c_.query(
            "SELECT generation, descriptor, sig, owner_sealed, owner_sig FROM descriptors "
            "WHERE vault_id=? AND generation=?");
        q.bind(1, vault).bind(2, generation);
        if (!q.step()) return std::nullopt;
        return read_descriptor(q);
    }

    std::vector<Descriptor> descriptors_after(const Id16& vault, std::uint32_t generation) override {
        auto q = c_.query(
            "SELECT generation, descriptor, sig, owner_sealed, owner_sig FROM descriptors "
            "WHERE vault_id=? AND generation>? ORDER BY generation");
        q.bind(1, vault).bind(2, generation);
        std::vector<Descriptor> out;
        while (q.step()) out.push_back(read_descriptor(q));
        return out;
    }

    std::optional<Token> token(const Id16& vault, const Id16& id) override {
        auto q = c_.query("SELECT " TOKEN_COLUMNS " FROM tokens WHERE vault_id=? AND token_id=?");
        q.bind(1, vault).bind(2, id);
        if (!q.step()) return std::nullopt;
        return read_token(q);
    }

    std::vector<Token> tokens(const Id16& vault) override {
        auto q = c_.query("SELECT " TOKEN_COLUMNS
                          " FROM tokens WHERE vault_id=? AND revoked=0 ORDER BY created_at, token_id");
        q.bind(1, vault);
        std::vector<Token> out;
        while (q.step()) out.push_back(read_token(q));
        return out;
    }

    std::vector<Token> tokens_with_id(const Id16& id) override {
        auto q = c_.query("SELECT " TOKEN_COLUMNS " FROM tokens WHERE token_id=? ORDER BY vault_id");
        q.bind(1, id);
        std::vector<Token> out;
        while (q.step()) out.push_back(read_token(q));
        return out;
    }

    std::optional<Record> latest(const Id16& vault, Kind kind, const Id32& h) override {
        auto q = c_.query("SELECT " RECORD_COLUMNS
                          " FROM records WHERE vault_id=? AND kind=? AND name_hmac=? "
                          "ORDER BY version DESC LIMIT 1");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind)).bind(3, h);
        if (!q.step()) return std::nullopt;
        return read_record(q, kind);
    }

    std::optional<Record> version(const Id16& vault, Kind kind, const Id32& h, std::uint64_t v) override {
        auto q = c_.query("SELECT " RECORD_COLUMNS
                          " FROM records WHERE vault_id=? AND kind=? AND name_hmac=? AND version=?");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind)).bind(3, h).bind_u64(4, v);
        if (!q.step()) return std::nullopt;
        return read_record(q, kind);
    }

    std::vector<Record> versions(const Id16& vault, Kind kind, const Id32& h) override {
        auto q = c_.query("SELECT " RECORD_COLUMNS
                          " FROM records WHERE vault_id=? AND kind=? AND name_hmac=? ORDER BY version");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind)).bind(3, h);
        std::vector<Record> out;
        while (q.step()) out.push_back(read_record(q, kind));
        return out;
    }

    std::vector<Record> list(const Id16& vault, Kind kind, const std::optional<Id32>& after,
                             std::size_t limit) override {
        static const Id32 zero{};
        // With no cursor every name qualifies, the all-zero index included.
        auto q = c_.query("SELECT " RECORD_COLUMNS
                          " FROM records r WHERE vault_id=?1 AND kind=?2 AND (?4 OR name_hmac>?3) "
                          "AND version=(SELECT MAX(version) FROM records WHERE vault_id=?1 AND kind=?2 "
                          "AND name_hmac=r.name_hmac) ORDER BY name_hmac LIMIT ?5");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind)).bind(3, after ? *after : zero);
        q.bind(4, static_cast<std::int64_t>(after ? 0 : 1)).bind(5, static_cast<std::int64_t>(limit));
        std::vector<Record> out;
        while (q.step()) out.push_back(read_record(q, kind));
        return out;
    }

    std::vector<VersionKey> version_keys(const Id16& vault, Kind kind) override {
        auto q = c_.query(
            "SELECT name_hmac, version, value_ct IS NULL FROM records WHERE vault_id=? AND kind=? "
            "ORDER BY name_hmac, version");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind));
        std::vector<VersionKey> out;
        while (q.step()) out.push_back({q.fixed<32>(0), q.u64(1), q.i64(2) != 0});
        return out;
    }

    std::uint64_t live_names(const Id16& vault, Kind kind) override {
        auto q = c_.query(
            "SELECT COUNT(*) FROM records r WHERE vault_id=?1 AND kind=?2 AND value_ct IS NOT NULL "
            "AND version=(SELECT MAX(version) FROM records WHERE vault_id=?1 AND kind=?2 "
            "AND name_hmac=r.name_hmac)");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind));
        q.step();
        return q.u64(0);
    }

    std::optional<Children> children(const Id16& vault) override {
        auto q = c_.query("SELECT version, ct, sig FROM children WHERE vault_id=?");
        q.bind(1, vault);
        if (!q.step()) return std::nullopt;
        return Children{q.u64(0), q.blob(1), q.blob(2)};
    }

    std::optional<Head> audit_head(const Id16& vault) override {
        auto q = c_.query("SELECT seq, hash FROM audit WHERE vault_id=? ORDER BY seq DESC LIMIT 1");
        q.bind(1, vault);
        if (!q.step()) return std::nullopt;
        return Head{q.u64(0), q.fixed<32>(1)};
    }

    std::vector<AuditRow> audit_rows(const Id16& vault, std::uint64_t after, std::size_t limit) override {
        auto q = c_.query(
            "SELECT seq, ts, actor, action, name_hmac, subject, result, version, ct_hash, prev, hash "
            "FROM audit WHERE vault_id=? AND seq>? ORDER BY seq LIMIT ?");
        q.bind(1, vault).bind_u64(2, after).bind(3, static_cast<std::int64_t>(limit));
        std::vector<AuditRow> out;
        while (q.step()) {
            AuditRow r;
            r.seq = q.u64(0);
            r.ts = q.i64(1);
            r.actor = q.opt_fixed<16>(2);
            r.action = static_cast<std::uint8_t>(q.i64(3));
            r.name_hmac = q.opt_fixed<32>(4);
            r.subject = q.opt_fixed<16>(5);
            r.result = static_cast<std::uint8_t>(q.i64(6));
            r.version = q.u64(7);
            r.ct_hash = q.opt_fixed<32>(8);
            r.prev = q.fixed<32>(9);
            r.hash = q.fixed<32>(10);
            out.push_back(r);
        }
        return out;
    }

    bool challenge_used(const Bytes& id) override {
        auto q = c_.query("SELECT 1 FROM challenges WHERE id=?");
        q.bind(1, id);
        return q.step();
    }

    std::optional<Bytes> meta(const std::string& key) override {
        auto q = c_.query("SELECT value FROM meta WHERE key=?");
        q.bind(1, key);
        if (!q.step()) return std::nullopt;
        return q.blob(0);
    }

    std::vector<std::pair<Bytes, std::int64_t>> nonces_since(std::int64_t ts) override {
        auto q = c_.query("SELECT key, ts FROM nonces WHERE ts>=?");
        q.bind(1, ts);
        std::vector<std::pair<Bytes, std::int64_t>> out;
        while (q.step()) out.emplace_back(q.blob(0), q.i64(1));
        return out;
    }

    std::vector<Id16> idle_vaults(std::int64_t before) override {
        auto q = c_.query("SELECT vault_id FROM vaults WHERE last_active_at<?");
        q.bind(1, before);
        std::vector<Id16> out;
        while (q.step()) out.push_back(q.fixed<16>(0));
        return out;
    }

    // ---- writes ----

    void create_vault(const Vault& v, const Descriptor& first) override {
        auto q = c_.query(
            "INSERT INTO vaults(vault_id, owner_sign_pub, owner_box_pub, generation, revision, created_at, "
            "last_active_at, bytes_used) VALUES(?,?,?,?,?,?,?,0)");
        q.bind(1, v.id).bind(2, v.owner_sign_pub).bind(3, v.owner_box_pub).bind(4, v.generation);
        q.bind_u64(5, v.revision).bind(6, v.created_at).bind(7, v.last_active_at);
        q.run();
        add_descriptor(v.id, first);
    }

    void delete_vault(const Id16& id) override {
        for (const char* sql :
             {"DELETE FROM vaults WHERE vault_id=?", "DELETE FROM descriptors WHERE vault_id=?",
              "DELETE FROM tokens WHERE vault_id=?", "DELETE FROM records WHERE vault_id=?",
              "DELETE FROM children WHERE vault_id=?"}) {
            auto q = c_.query(sql);
            q.bind(1, id);
            q.run();
        }
    }

    void touch(const Id16& id, std::int64_t ts) override {
        auto q = c_.query("UPDATE vaults SET last_active_at=MAX(last_active_at, ?) WHERE vault_id=?");
        q.bind(1, ts).bind(2, id);
        q.run();
    }

    void set_revision(const Id16& id, std::uint64_t revision) override {
        auto q = c_.query("UPDATE vaults SET revision=? WHERE vault_id=?");
        q.bind_u64(1, revision).bind(2, id);
        q.run();
    }

    void set_generation(const Id16& id, std::uint32_t generation) override {
        auto q = c_.query("UPDATE vaults SET generation=? WHERE vault_id=?");
        q.bind(1, generation).bind(2, id);
        q.run();
    }

    void add_descriptor(const Id16& vault, const Descriptor& d) override {
        auto q = c_.query(
            "INSERT INTO descriptors(vault_id, generation, descriptor, sig, owner_sealed, owner_sig) "
            "VALUES(?,?,?,?,?,?)");
        q.bind(1, vault).bind(2, d.generation).bind(3, d.descriptor.bytes).bind(4, d.descriptor.sig);
        q.bind(5, d.owner_bundle.bytes).bind(6, d.owner_bundle.sig);
        q.run();
    }

    void insert_token(const Token& t) override {
        auto q = c_.query("INSERT INTO tokens(" TOKEN_COLUMNS ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        q.bind(1, t.vault).bind(2, t.id).bind(3, t.auth_pub).bind(4, t.box_pub).bind(5, t.scope);
        q.bind(6, t.created_at).bind(7, t.expires_at);
        if (t.allow_list) {
            Bytes packed;
            for (const auto& h : *t.allow_list) packed.insert(packed.end(), h.begin(), h.end());
            q.bind(8, packed);
        } else {
            q.bind_opt<Bytes>(8, std::nullopt);
        }
        q.bind(9, static_cast<std::int64_t>(t.revoked)).bind(10, t.bundle_generation);
        q.bind(11, t.bundle.bytes).bind(12, t.bundle.sig);
        q.run();
    }

    void revoke_token(const Id16& vault, const Id16& id) override {
        auto q = c_.query("UPDATE tokens SET revoked=1 WHERE vault_id=? AND token_id=?");
        q.bind(1, vault).bind(2, id);
        q.run();
    }

    void set_token_bundle(const Id16& vault, const Id16& id, std::uint32_t generation,
                          const Signed& bundle) override {
        auto q = c_.query(
            "UPDATE tokens SET bundle_generation=?, bundle_sealed=?, bundle_sig=? WHERE vault_id=? AND token_id=?");
        q.bind(1, generation).bind(2, bundle.bytes).bind(3, bundle.sig).bind(4, vault).bind(5, id);
        q.run();
    }

    static std::int64_t stored_size(const Record& r) {
        return static_cast<std::int64_t>(r.name_ct.size() + (r.value_ct ? r.value_ct->size() : 0));
    }

    void add_bytes(const Id16& vault, std::int64_t delta) {
        auto q = c_.query("UPDATE vaults SET bytes_used=bytes_used+? WHERE vault_id=?");
        q.bind(1, delta).bind(2, vault);
        q.run();
    }

    void insert_record(const Id16& vault, const Record& r) override {
        auto q = c_.query("INSERT INTO records(vault_id, kind, " RECORD_COLUMNS ") VALUES(?,?,?,?,?,?,?,?,?,?)");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(r.kind)).bind(3, r.name_hmac).bind_u64(4, r.version);
        q.bind(5, r.name_ct).bind_opt(6, r.value_ct).bind(7, r.generation).bind(8, r.written_at);
        q.bind_opt(9, r.written_by).bind(10, r.sig);
        q.run();
        add_bytes(vault, stored_size(r));
    }

    void prune_versions(const Id16& vault, Kind kind, const Id32& h, std::uint64_t keep) override {
        auto all = versions(vault, kind, h);
        if (all.size() <= keep) return;
        std::int64_t freed = 0;
        std::size_t drop = all.size() - keep;
        for (std::size_t i = 0; i < drop; ++i) {
            auto q = c_.query("DELETE FROM records WHERE vault_id=? AND kind=? AND name_hmac=? AND version=?");
            q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind)).bind(3, h).bind_u64(4, all[i].version);
            q.run();
            freed += stored_size(all[i]);
        }
        add_bytes(vault, -freed);
    }

    void delete_records(const Id16& vault) override {
        auto q = c_.query("DELETE FROM records WHERE vault_id=?");
        q.bind(1, vault);
        q.run();
        auto z = c_.query("UPDATE vaults SET bytes_used=0 WHERE vault_id=?");
        z.bind(1, vault);
        z.run();
    }

    void put_children(const Id16& vault, const Children& ch) override {
        auto q = c_.query("INSERT OR REPLACE INTO children(vault_id, version, ct, sig) VALUES(?,?,?,?)");
        q.bind(1, vault).bind_u64(2, ch.version).bind(3, ch.ct).bind(4, ch.sig);
        q.run();
    }

    void append_audit(const Id16& vault, const AuditRow& r) override {
        auto q = c_.query(
            "INSERT INTO audit(vault_id, seq, ts, actor, action, name_hmac, subject, result, version, "
            "ct_hash, prev, hash) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        q.bind(1, vault).bind_u64(2, r.seq).bind(3, r.ts).bind_opt(4, r.actor).bind(5, r.action);
        q.bind_opt(6, r.name_hmac).bind_opt(7, r.subject).bind(8, r.result).bind_u64(9, r.version);
        q.bind_opt(10, r.ct_hash).bind(11, r.prev).bind(12, r.hash);
        q.run();
    }

    void use_challenge(const Bytes& id, std::int64_t expires_at) override {
        auto q = c_.query("INSERT INTO challenges(id, expires_at) VALUES(?,?)");
        q.bind(1, id).bind(2, expires_at);
        q.run();
    }

    void set_meta(const std::string& key, const Bytes& value) override {
        auto q = c_.query("INSERT OR REPLACE INTO meta(key, value) VALUES(?,?)");
        q.bind(1, key).bind(2, value);
        q.run();
    }

    void remember_nonce(const Bytes& key, std::int64_t ts) override {
        auto q = c_.query("INSERT OR IGNORE INTO nonces(key, ts) VALUES(?,?)");
        q.bind(1, key).bind(2, ts);
        q.run();
    }

    void prune(std::int64_t nonce_ts, std::int64_t now) override {
        auto q = c_.query("DELETE FROM nonces WHERE ts<?");
        q.bind(1, nonce_ts);
        q.run();
        auto c = c_.query("DELETE FROM challenges WHERE expires_at<?");
        c.bind(1, now);
        c.run();
    }

private:
    Connection& c_;
};

struct Job {
    std::function<void(WriteTx&)> fn;
    std::optional<std::string> error;
    bool durable = false;
    bool done = false;
};

// Writes are committed in groups: a writer queues its job, and whichever waiting writer finds no
// commit under way takes every queued job into one transaction (each job in its own savepoint),
// commits once for all of them and wakes the others. So concurrent requests share one commit,
// and a writer that comes alone commits on its own thread without a hand-over.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(const SqliteOptions& options) : options_(options) {
        writer_conn_ = std::make_unique<Connection>(options.file, options.full_sync);
        writer_conn_->exec(k_schema);
        {
            Tx tx(*writer_conn_);
            auto v = tx.meta("schema");
            if (!v) {
                tx.set_meta("schema", Bytes{static_cast<std::uint8_t>(k_schema_version)});
            } else if (v->size() != 1 || (*v)[0] != k_schema_version) {
                throw Failure("the database was made by another version of zv-server");
            }
        }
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
                Tx tx(*conn);
                fn(tx);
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
        std::unique_lock lock(mu_);
        queue_.push_back(job);
        while (!job->done) {
            if (!committing_) lead(lock);
            else done_cv_.wait(lock);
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
        for (auto& j : batch) j->done = true;
        committing_ = false;
        ++commits_since_checkpoint_;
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
            Tx tx(c);
            for (auto& job : batch) {
                c.run("SAVEPOINT job");
                try {
                    job->fn(tx);
                    c.run("RELEASE job");
                } catch (const std::exception& e) {
                    job->error = e.what();
                    c.exec("ROLLBACK TO job");
                    c.run("RELEASE job");
                }
            }
            c.run("COMMIT");
        } catch (const Failure& f) {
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
