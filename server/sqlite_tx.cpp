/*
 * Turns the store's reads and writes into SQL on one connection, and creates or upgrades the
 * tables when the database is opened. A Tx neither begins nor ends a transaction: its caller does
 * so around it, which is why several calls see one snapshot and are kept or undone together. Rows
 * become structs through shared readers that go by column position, so a SELECT list, its reader
 * and the matching INSERT must change together. The methods that add or remove records also keep
 * the vault's bytes_used in step. Stored values of a wrong length or an unknown code throw Failure
 * instead of reaching the caller.
 */
#include "server/sqlite_tx.hpp"

#include <cstring>

#include "proto/api_scope.hpp"
#include "proto/audit.hpp"

namespace zv::server::store::sqlite {

namespace {

// Each statement skips what exists, so the whole text can run at every start; it adds missing
// tables but never alters the columns of one already there. Without a rowid, rows are kept in
// primary key order: the versions of one name lie side by side in records, and the newest is the
// last of them. A NULL value_ct is a version without a value, which is not the same as an empty
// value.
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
CREATE TABLE IF NOT EXISTS token_names(
  vault_id BLOB NOT NULL,
  token_id BLOB NOT NULL,
  sealed BLOB NOT NULL,
  PRIMARY KEY(vault_id, token_id)
) WITHOUT ROWID;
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
CREATE TABLE IF NOT EXISTS revoked_lists(
  vault_id BLOB PRIMARY KEY,
  version INTEGER NOT NULL,
  ids BLOB NOT NULL,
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
CREATE TABLE IF NOT EXISTS deleted_vaults(
  vault_id BLOB PRIMARY KEY,
  owner_sign_pub BLOB,
  deleted_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql";
// Reads the row the query stands on, so step() must have returned true. The kind is not among the
// columns because the callers have already selected by it.
Record read_record(const Query& q, Kind kind) {
    // Columns: name_hmac, version, name_ct, value_ct, generation, written_at, written_by, sig
    Record r;
    r.kind = kind;
    r.name_hmac = q.fixed<32>(0);
    r.version = q.u64(1);
    r.name_ct = q.blob(2);
    // blob() returns empty bytes for NULL as well, so the test is what keeps a missing value apart
    // from an empty one.
    if (!q.null(3)) r.value_ct = q.blob(3);
    r.generation = static_cast<std::uint32_t>(q.i64(4));
    r.written_at = q.i64(5);
    r.written_by = q.opt_fixed<16>(6);
    r.sig = q.blob(7);
    return r;
}

// Leaves allow_names unset, since those are in another table; token() and tokens() add them with
// read_names.
Token read_token(const Query& q) {
    // Columns: vault_id, token_id, auth_pub, box_pub, scope, created_at, expires_at, allow_list,
    // revoked, bundle_generation, bundle_sealed, bundle_sig
    Token t;
    t.vault = q.fixed<16>(0);
    t.id = q.fixed<16>(1);
    t.auth_pub = q.fixed<32>(2);
    t.box_pub = q.fixed<32>(3);
    // Stored codes are checked here, once, so no caller meets a code it cannot name.
    auto scope = q.i64(4);
    // The sign is tested before the cast, which would turn -1 into a huge position.
    if (scope < 0 || !proto::api::Scope::from_position(static_cast<std::size_t>(scope)))
        throw Failure("a stored token scope is damaged");
    t.scope = static_cast<std::uint8_t>(scope);
    t.created_at = q.i64(5);
    t.expires_at = q.i64(6);
    // NULL means the token has no list, an empty blob a list with nothing in it. The ids are
    // packed end to end: 96 bytes give three, 100 bytes are refused.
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

// The order is a contract with the column numbers in read_token and the parameter numbers in
// insert_token. As a macro it joins the SQL around it into one literal, whose fixed address the
// statement cache needs.
#define TOKEN_COLUMNS                                                                              \
    "vault_id, token_id, auth_pub, box_pub, scope, created_at, expires_at, allow_list, revoked, " \
    "bundle_generation, bundle_sealed, bundle_sig"
// Read by position in read_record. In insert_record vault_id and kind come before these, so
// name_hmac, column 0 when read, is parameter 3 there.
#define RECORD_COLUMNS "name_hmac, version, name_ct, value_ct, generation, written_at, written_by, sig"

// Serves reading and writing alike: a read gets the same class on a connection set to query_only,
// where SQLite itself refuses changes. It holds no state but the connection, so nothing is cached
// between calls.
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

    // Both descriptor queries select the same five columns in this order.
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

    // The given generation is left out: with 1 to 5 stored, asking after 3 gives 4 and 5, in that
    // order.
    std::vector<Descriptor> descriptors_after(const Id16& vault, std::uint32_t generation) override {
        auto q = c_.query(
            "SELECT generation, descriptor, sig, owner_sealed, owner_sig FROM descriptors "
            "WHERE vault_id=? AND generation>? ORDER BY generation");
        q.bind(1, vault).bind(2, generation);
        std::vector<Descriptor> out;
        while (q.step()) out.push_back(read_descriptor(q));
        return out;
    }

    // Finds revoked tokens too, with `revoked` set, so the caller has to look at that field;
    // tokens() leaves them out.
    std::optional<Token> token(const Id16& vault, const Id16& id) override {
        auto q = c_.query("SELECT " TOKEN_COLUMNS " FROM tokens WHERE vault_id=? AND token_id=?");
        q.bind(1, vault).bind(2, id);
        if (!q.step()) return std::nullopt;
        Token t = read_token(q);
        read_names(t);
        return t;
    }

    // Tokens created at the same time are ordered by id, so the order is the same on every call.
    std::vector<Token> tokens(const Id16& vault) override {
        auto q = c_.query("SELECT " TOKEN_COLUMNS
                          " FROM tokens WHERE vault_id=? AND revoked=0 ORDER BY created_at, token_id");
        q.bind(1, vault);
        std::vector<Token> out;
        while (q.step()) out.push_back(read_token(q));
        for (auto& t : out) read_names(t);
        return out;
    }

    // The sealed names of an allow-list live beside the token, in a table of their own.
    void read_names(Token& t) {
        // Without an allow-list there are no names to look up. With a list but no stored names,
        // allow_names also stays unset, and that is not an error.
        if (!t.allow_list) return;
        auto q = c_.query("SELECT sealed FROM token_names WHERE vault_id=? AND token_id=?");
        q.bind(1, t.vault).bind(2, t.id);
        if (q.step()) t.allow_names = q.blob(0);
    }

    // The primary key is vault and token together, so one token id may occur in several vaults and
    // all of them are returned. Revoked tokens are included, and the sealed names are not read.
    std::vector<Token> tokens_with_id(const Id16& id) override {
        auto q = c_.query("SELECT " TOKEN_COLUMNS " FROM tokens WHERE token_id=? ORDER BY vault_id");
        q.bind(1, id);
        std::vector<Token> out;
        while (q.step()) out.push_back(read_token(q));
        return out;
    }

    // Walks the primary key backwards and stops at the first row, so the cost does not grow with
    // the number of versions. The result may be a version without a value; the caller must check
    // value_ct.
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

    // Oldest first, which prune_versions relies on to choose what it drops.
    std::vector<Record> versions(const Id16& vault, Kind kind, const Id32& h) override {
        auto q = c_.query("SELECT " RECORD_COLUMNS
                          " FROM records WHERE vault_id=? AND kind=? AND name_hmac=? ORDER BY version");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind)).bind(3, h);
        std::vector<Record> out;
        while (q.step()) out.push_back(read_record(q, kind));
        return out;
    }

    // One page of names, each with its newest version: a name with versions 1, 2 and 3 gives one
    // row, version 3. The next page starts from the last name_hmac of this one, which is itself
    // left out. Names whose newest version has no value are listed too.
    std::vector<Record> list(const Id16& vault, Kind kind, const std::optional<Id32>& after,
                             std::size_t limit) override {
        static const Id32 zero{};
        // With no cursor every name qualifies, the all-zero index included.
        auto q = c_.query("SELECT " RECORD_COLUMNS
                          " FROM records r WHERE vault_id=?1 AND kind=?2 AND (?4 OR name_hmac>?3) "
                          "AND version=(SELECT MAX(version) FROM records WHERE vault_id=?1 AND kind=?2 "
                          "AND name_hmac=r.name_hmac) ORDER BY name_hmac LIMIT ?5");
        // Numbered parameters let one bound vault and kind serve both the outer query and the
        // inner one. Without a cursor ?4 is 1, which makes the comparison with ?3 irrelevant; with
        // one it is 0 and the comparison decides.
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind)).bind(3, after ? *after : zero);
        q.bind(4, static_cast<std::int64_t>(after ? 0 : 1)).bind(5, static_cast<std::int64_t>(limit));
        std::vector<Record> out;
        while (q.step()) out.push_back(read_record(q, kind));
        return out;
    }

    // Gives the key of each version and whether its value is missing, without copying names or
    // values out of the database.
    std::vector<VersionKey> version_keys(const Id16& vault, Kind kind) override {
        auto q = c_.query(
            "SELECT name_hmac, version, value_ct IS NULL FROM records WHERE vault_id=? AND kind=? "
            "ORDER BY name_hmac, version");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind));
        std::vector<VersionKey> out;
        while (q.step()) out.push_back({q.fixed<32>(0), q.u64(1), q.i64(2) != 0});
        return out;
    }

    // Counts names by their newest version alone: a name with a value in version 1 and none in
    // version 2 does not count, though the older value is still stored.
    std::uint64_t live_names(const Id16& vault, Kind kind) override {
        auto q = c_.query(
            "SELECT COUNT(*) FROM records r WHERE vault_id=?1 AND kind=?2 AND value_ct IS NOT NULL "
            "AND version=(SELECT MAX(version) FROM records WHERE vault_id=?1 AND kind=?2 "
            "AND name_hmac=r.name_hmac)");
        q.bind(1, vault).bind(2, static_cast<std::int64_t>(kind));
        // COUNT gives a row even when nothing matches, so the result of step() need not be tested.
        q.step();
        return q.u64(0);
    }

    std::optional<Children> children(const Id16& vault) override {
        auto q = c_.query("SELECT version, ct, sig FROM children WHERE vault_id=?");
        q.bind(1, vault);
        if (!q.step()) return std::nullopt;
        return Children{q.u64(0), q.blob(1), q.blob(2)};
    }

    std::optional<RevokedList> revoked_list(const Id16& vault) override {
        auto q = c_.query("SELECT version, ids, sig FROM revoked_lists WHERE vault_id=?");
        q.bind(1, vault);
        if (!q.step()) return std::nullopt;
        return RevokedList{q.u64(0), q.blob(1), q.blob(2)};
    }

    // None until the vault has its first audit row. Rows outlive the vault, so a deleted one can
    // still have a head.
    std::optional<Head> audit_head(const Id16& vault) override {
        auto q = c_.query("SELECT seq, hash FROM audit WHERE vault_id=? ORDER BY seq DESC LIMIT 1");
        q.bind(1, vault);
        if (!q.step()) return std::nullopt;
        return Head{q.u64(0), q.fixed<32>(1)};
    }

    // Starts behind `after` and goes upwards, so the last seq of one page is the cursor for the
    // next.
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
            auto action = q.i64(3), result = q.i64(6);
            // Checked while still 64 bits wide: an action of 256 would become 0 in the cast below
            // and pass for a valid one.
            if (action < 0 || action >= static_cast<std::int64_t>(proto::audit::AuditAction::k_words.size()) ||
                (result != 0 && result != 1))
                throw Failure("a stored audit row is damaged");
            r.action = static_cast<std::uint8_t>(action);
            r.name_hmac = q.opt_fixed<32>(4);
            r.subject = q.opt_fixed<16>(5);
            r.result = static_cast<std::uint8_t>(result);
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

    // Includes `ts` itself. prune() deletes what is strictly older, so with the same limit the two
    // agree on which nonces remain.
    std::vector<std::pair<Bytes, std::int64_t>> nonces_since(std::int64_t ts) override {
        auto q = c_.query("SELECT key, ts FROM nonces WHERE ts>=?");
        q.bind(1, ts);
        std::vector<std::pair<Bytes, std::int64_t>> out;
        while (q.step()) out.emplace_back(q.blob(0), q.i64(1));
        return out;
    }

    // A vault last active exactly at `before` is not idle yet. The index on last_active_at spares
    // a scan of all vaults.
    std::vector<Id16> idle_vaults(std::int64_t before) override {
        auto q = c_.query("SELECT vault_id FROM vaults WHERE last_active_at<?");
        q.bind(1, before);
        std::vector<Id16> out;
        while (q.step()) out.push_back(q.fixed<16>(0));
        return out;
    }

    // The owner key is none for vaults that create_schema entered from the audit log during an
    // upgrade, so a caller cannot count on having it.
    std::optional<Deleted> deleted_by_owner(const Id16& vault) override {
        auto q = c_.query("SELECT owner_sign_pub, deleted_at FROM deleted_vaults WHERE vault_id=?");
        q.bind(1, vault);
        if (!q.step()) return std::nullopt;
        return Deleted{q.opt_fixed<32>(0), q.i64(1)};
    }

    // ---- writes ----

    void create_vault(const Vault& v, const Descriptor& first) override {
        // The byte count starts at 0 and is moved by insert_record and the methods that remove
        // records. An id already present makes the insert fail, so an existing vault is never
        // overwritten.
        auto q = c_.query(
            "INSERT INTO vaults(vault_id, owner_sign_pub, owner_box_pub, generation, revision, created_at, "
            "last_active_at, bytes_used) VALUES(?,?,?,?,?,?,?,0)");
        q.bind(1, v.id).bind(2, v.owner_sign_pub).bind(3, v.owner_box_pub).bind(4, v.generation);
        q.bind_u64(5, v.revision).bind(6, v.created_at).bind(7, v.last_active_at);
        q.run();
        add_descriptor(v.id, first);
    }

    void delete_vault(const Id16& id) override {
        // No foreign keys cascade here, so a new table holding rows per vault needs its own line.
        // The audit rows are left on purpose: they outlive the vault, and the upgrade in
        // create_schema reads them.
        for (const char* sql :
             {"DELETE FROM vaults WHERE vault_id=?", "DELETE FROM descriptors WHERE vault_id=?",
              "DELETE FROM tokens WHERE vault_id=?", "DELETE FROM records WHERE vault_id=?",
              "DELETE FROM children WHERE vault_id=?", "DELETE FROM token_names WHERE vault_id=?",
              "DELETE FROM revoked_lists WHERE vault_id=?"}) {
            c_.run(sql, id);
        }
    }

    // If the vault is already remembered, the first key and time stay and the call changes
    // nothing.
    void remember_deleted(const Id16& id, const Id32& owner_sign_pub, std::int64_t ts) override {
        c_.run("INSERT OR IGNORE INTO deleted_vaults(vault_id, owner_sign_pub, deleted_at) VALUES(?,?,?)", id,
               owner_sign_pub, ts);
    }

    // Activity never moves back: with 100 stored, a `ts` of 90 leaves 100. An unknown vault
    // matches no row and raises no error.
    void touch(const Id16& id, std::int64_t ts) override {
        c_.run("UPDATE vaults SET last_active_at=MAX(last_active_at, ?) WHERE vault_id=?", ts, id);
    }

    void set_revision(const Id16& id, std::uint64_t revision) override {
        c_.run("UPDATE vaults SET revision=? WHERE vault_id=?", revision, id);
    }

    void set_generation(const Id16& id, std::uint32_t generation) override {
        c_.run("UPDATE vaults SET generation=? WHERE vault_id=?", generation, id);
    }

    // Vault and generation form the key, so a second descriptor for the same generation throws
    // instead of replacing the first.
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
        // The reverse of the unpacking in read_token. A list with no entries is bound as an empty
        // blob and so comes back as an empty list, not as no list.
        if (t.allow_list) {
            Bytes packed;
            for (const auto& h : *t.allow_list) packed.insert(packed.end(), h.begin(), h.end());
            q.bind(8, packed);
        } else {
            // The type is spelled out because nullopt alone does not tell the template what it
            // holds.
            q.bind_opt<Bytes>(8, std::nullopt);
        }
        q.bind(9, static_cast<std::int64_t>(t.revoked)).bind(10, t.bundle_generation);
        q.bind(11, t.bundle.bytes).bind(12, t.bundle.sig);
        q.run();
        if (t.allow_names) {
            auto n = c_.query("INSERT INTO token_names(vault_id, token_id, sealed) VALUES(?,?,?)");
            n.bind(1, t.vault).bind(2, t.id).bind(3, *t.allow_names);
            n.run();
        }
    }

    // Replaces the whole list. An empty one is stored as an empty blob, so the token then allows
    // nothing; it does not turn into a token without a list.
    void set_token_allow_list(const Id16& vault, const Id16& id, const std::vector<Id32>& list) override {
        Bytes packed;
        for (const auto& h : list) packed.insert(packed.end(), h.begin(), h.end());
        auto q = c_.query("UPDATE tokens SET allow_list=? WHERE vault_id=? AND token_id=?");
        q.bind(1, packed).bind(2, vault).bind(3, id);
        q.run();
    }

    // The row itself stays, so token() still finds the token and can report it as revoked. The
    // CASE leaves a token that never had a list without one.
    void revoke_token(const Id16& vault, const Id16& id) override {
        // A revoked token reads nothing again: its allow-list (left empty, so it allows nothing)
        // and sealed names go with it, so minting and revoking cannot grow the file outside the quotas.
        c_.run("UPDATE tokens SET revoked=1, allow_list=CASE WHEN allow_list IS NULL THEN NULL ELSE x'' END "
               "WHERE vault_id=? AND token_id=?",
               vault, id);
        c_.run("DELETE FROM token_names WHERE vault_id=? AND token_id=?", vault, id);
    }

    // The generation, the sealed bytes and their signature change in one statement, so no reader
    // sees a bundle beside the signature of another.
    void set_token_bundle(const Id16& vault, const Id16& id, std::uint32_t generation,
                          const Signed& bundle) override {
        auto q = c_.query(
            "UPDATE tokens SET bundle_generation=?, bundle_sealed=?, bundle_sig=? WHERE vault_id=? AND token_id=?");
        q.bind(1, generation).bind(2, bundle.bytes).bind(3, bundle.sig).bind(4, vault).bind(5, id);
        q.run();
    }

    // What a record counts towards bytes_used: 40 bytes of name and 100 of value make 140, and
    // without a value 40. Signatures and ids are not counted. Adding and freeing both use this
    // function; if they measured differently, the total would drift.
    static std::int64_t stored_size(const Record& r) {
        return static_cast<std::int64_t>(r.name_ct.size() + (r.value_ct ? r.value_ct->size() : 0));
    }

    // The delta may be negative. The database does the sum on the stored number, so no earlier
    // read of the vault can bring in a stale total.
    void add_bytes(const Id16& vault, std::int64_t delta) {
        c_.run("UPDATE vaults SET bytes_used=bytes_used+? WHERE vault_id=?", delta, vault);
    }

    // A version that already exists makes the insert fail, and the exception leaves before the
    // bytes are counted.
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
        // Also guards the subtraction below: with 2 versions and 5 to keep, the unsigned result
        // would wrap to a huge count.
        if (all.size() <= keep) return;
        std::int64_t freed = 0;
        // With 7 versions and 5 to keep, 2 are dropped: entries 0 and 1, the oldest. Keeping 0
        // drops them all.
        std::size_t drop = all.size() - keep;
        for (std::size_t i = 0; i < drop; ++i) {
            c_.run("DELETE FROM records WHERE vault_id=? AND kind=? AND name_hmac=? AND version=?", vault,
                   static_cast<std::int64_t>(kind), h, all[i].version);
            freed += stored_size(all[i]);
        }
        // One update for all dropped versions, in the same transaction as the deletes, so the
        // total and the rows cannot part.
        add_bytes(vault, -freed);
    }

    // Removes the records of every kind, so the total can be set to 0 outright instead of summing
    // what went. The vault itself stays.
    void delete_records(const Id16& vault) override {
        c_.run("DELETE FROM records WHERE vault_id=?", vault);
        auto z = c_.query("UPDATE vaults SET bytes_used=0 WHERE vault_id=?");
        z.bind(1, vault);
        z.run();
    }

    // A vault has one row here, and the new one takes its place whatever its version: the two
    // versions are not compared at this level.
    void put_children(const Id16& vault, const Children& ch) override {
        c_.run("INSERT OR REPLACE INTO children(vault_id, version, ct, sig) VALUES(?,?,?,?)", vault, ch.version, ch.ct,
               ch.sig);
    }

    void put_revoked_list(const Id16& vault, const RevokedList& list) override {
        c_.run("INSERT OR REPLACE INTO revoked_lists(vault_id, version, ids, sig) VALUES(?,?,?,?)", vault,
               list.version, list.ids, list.sig);
    }

    // Stores seq, prev and hash as given, computing none of them. A seq the vault has already used
    // makes the insert fail, so an earlier row cannot be overwritten.
    void append_audit(const Id16& vault, const AuditRow& r) override {
        auto q = c_.query(
            "INSERT INTO audit(vault_id, seq, ts, actor, action, name_hmac, subject, result, version, "
            "ct_hash, prev, hash) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        q.bind(1, vault).bind_u64(2, r.seq).bind(3, r.ts).bind_opt(4, r.actor).bind(5, r.action);
        q.bind_opt(6, r.name_hmac).bind_opt(7, r.subject).bind(8, r.result).bind_u64(9, r.version);
        q.bind_opt(10, r.ct_hash).bind(11, r.prev).bind(12, r.hash);
        q.run();
    }

    // A plain insert on purpose: the id is the primary key, so using a challenge twice throws, and
    // the caller's other changes can be undone with it.
    void use_challenge(const Bytes& id, std::int64_t expires_at) override {
        c_.run("INSERT INTO challenges(id, expires_at) VALUES(?,?)", id, expires_at);
    }

    void set_meta(const std::string& key, const Bytes& value) override {
        c_.run("INSERT OR REPLACE INTO meta(key, value) VALUES(?,?)", key, value);
    }

    // A repeated key keeps its first time and raises no error, so this call does not tell a new
    // nonce from a known one.
    void remember_nonce(const Bytes& key, std::int64_t ts) override {
        c_.run("INSERT OR IGNORE INTO nonces(key, ts) VALUES(?,?)", key, ts);
    }

    // Each table has its own limit, and a row exactly at the limit stays: with a nonce limit of
    // 1000, 999 goes and 1000 remains.
    void prune(std::int64_t nonce_ts, std::int64_t now) override {
        c_.run("DELETE FROM nonces WHERE ts<?", nonce_ts);
        auto c = c_.query("DELETE FROM challenges WHERE expires_at<?");
        c.bind(1, now);
        c.run();
    }

private:
    Connection& c_;
};

}  // namespace

// Meant to run before other use of the tables. A file without a schema entry is taken as new and
// marked with the current version; version 1 is upgraded; any other version is refused, so its
// data is not misread.
void create_schema(Connection& c) {
    c.exec(k_schema);
    Tx tx(c);
    auto v = tx.meta("schema");
    // The size is tested before the first byte is read, since the stored entry could be empty.
    if (v && v->size() == 1 && (*v)[0] == 1) {
        // Version 1 lacks only the table of deleted vaults, which the schema above has just added.
        // The audit log outlives a vault: one whose last accepted action was its owner's deletion
        // stays deleted, though its owner key went with it.
        auto q = c.query(
            "INSERT OR IGNORE INTO deleted_vaults(vault_id, owner_sign_pub, deleted_at) "
            "SELECT a.vault_id, NULL, a.ts FROM audit a WHERE a.action=? AND a.result=0 "
            "AND a.vault_id NOT IN (SELECT vault_id FROM vaults) "
            "AND a.seq=(SELECT MAX(b.seq) FROM audit b WHERE b.vault_id=a.vault_id AND b.result=0)");
        // The newest row is sought among accepted ones alone: if row 9 is an accepted deletion and
        // row 10 a refused request, the maximum is 9 and the vault counts as deleted.
        q.bind(1, static_cast<std::int64_t>(proto::audit::AuditAction::VaultDelete));
        q.run();
        // Written after the rows are filled in: if the process stops in between, the next start
        // still sees version 1 and repeats the step, which skips the rows already there.
        tx.set_meta("schema", Bytes{static_cast<std::uint8_t>(k_schema_version)});
    } else if (!v) {
        tx.set_meta("schema", Bytes{static_cast<std::uint8_t>(k_schema_version)});
    } else if (v->size() != 1 || (*v)[0] != k_schema_version) {
        throw Failure("the database was made by another version of zv-server");
    }
}

// Issues no BEGIN, and the result refers to `c`, which must outlive it.
std::unique_ptr<WriteTx> open_tx(Connection& c) { return std::make_unique<Tx>(c); }

}  // namespace zv::server::store::sqlite
