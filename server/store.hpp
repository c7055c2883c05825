#pragma once
// The storage behind zv-server. Callers see typed rows and two kinds of transaction; the SQLite
// back end lives in sqlite_store.*, and another database can implement the same interface
// without touching the HTTP or authorisation code.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/secret.hpp"

namespace zv::server::store {

using Bytes = crypto::Bytes;  // the same buffers the protocol types hand over
using Id16 = std::array<std::uint8_t, 16>;
using Id32 = std::array<std::uint8_t, 32>;

// Thrown by transaction methods when the database fails; Store::read and Store::write catch it
// and report the failure, so it never leaves this layer.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Kind : std::uint8_t { Secret = 0, Config = 1 };

struct Vault {
    Id16 id{};
    Id32 owner_sign_pub{};
    Id32 owner_box_pub{};
    std::uint32_t generation = 0;
    std::uint64_t revision = 0;
    std::int64_t created_at = 0;
    std::int64_t last_active_at = 0;
    std::uint64_t bytes_used = 0;
};

struct Signed {
    Bytes bytes;  // a descriptor encoding or sealed bundle bytes
    Bytes sig;
};

struct Descriptor {
    std::uint32_t generation = 0;
    Signed descriptor;
    Signed owner_bundle;
};

struct Token {
    Id16 vault{};
    Id16 id{};
    Id32 auth_pub{};
    Id32 box_pub{};
    std::uint8_t scope = 0;  // position in the scope enumeration
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::optional<std::vector<Id32>> allow_list;
    // The owner-sealed names of the allow-list, when the owner registered them.
    std::optional<Bytes> allow_names;
    bool revoked = false;
    std::uint32_t bundle_generation = 0;
    Signed bundle;
};

struct Record {
    Kind kind = Kind::Secret;
    Id32 name_hmac{};
    std::uint64_t version = 0;
    Bytes name_ct;
    std::optional<Bytes> value_ct;  // none for a tombstone
    std::uint32_t generation = 0;
    std::int64_t written_at = 0;
    std::optional<Id16> written_by;  // none: the owner; else the token id
    Bytes sig;
};

// What a rotation needs to know about each stored version.
struct VersionKey {
    Id32 name_hmac{};
    std::uint64_t version = 0;
    bool tombstone = false;
};

struct Children {
    std::uint64_t version = 0;
    Bytes ct;
    Bytes sig;
};

// The owner's signed list of the tokens it revoked: the ids, 16 bytes each, in the list's order.
struct RevokedList {
    std::uint64_t version = 0;
    Bytes ids;
    Bytes sig;
};

struct AuditRow {
    std::uint64_t seq = 0;
    std::int64_t ts = 0;
    std::optional<Id16> actor;  // none: the owner
    std::uint8_t action = 0;    // position in the action enumeration
    std::optional<Id32> name_hmac;
    std::optional<Id16> subject;
    std::uint8_t result = 0;  // 0 ok, 1 refused
    std::uint64_t version = 0;
    std::optional<Id32> ct_hash;
    Id32 prev{};
    Id32 hash{};
};

// A vault id its owner deleted.
struct Deleted {
    std::optional<Id32> owner_sign_pub;  // none for one deleted before the server kept this
    std::int64_t deleted_at = 0;
};

struct Head {
    std::uint64_t seq = 0;
    Id32 hash{};
};

class ReadTx {
public:
    virtual ~ReadTx() = default;

    virtual std::optional<Vault> vault(const Id16& id) = 0;
    virtual std::optional<Descriptor> descriptor(const Id16& vault, std::uint32_t generation) = 0;
    virtual std::vector<Descriptor> descriptors_after(const Id16& vault, std::uint32_t generation) = 0;

    virtual std::optional<Token> token(const Id16& vault, const Id16& id) = 0;
    // The vault's tokens that are not revoked, oldest first.
    virtual std::vector<Token> tokens(const Id16& vault) = 0;
    // Every registration of this token id, in any vault, revoked or not.
    virtual std::vector<Token> tokens_with_id(const Id16& id) = 0;

    virtual std::optional<Record> latest(const Id16& vault, Kind kind, const Id32& name_hmac) = 0;
    virtual std::optional<Record> version(const Id16& vault, Kind kind, const Id32& name_hmac,
                                          std::uint64_t version) = 0;
    // Every stored version of one name, oldest first.
    virtual std::vector<Record> versions(const Id16& vault, Kind kind, const Id32& name_hmac) = 0;
    // The latest version of each name above `after` (all names when none), in index order.
    virtual std::vector<Record> list(const Id16& vault, Kind kind, const std::optional<Id32>& after,
                                     std::size_t limit) = 0;
    virtual std::vector<VersionKey> version_keys(const Id16& vault, Kind kind) = 0;
    // Names whose latest version holds a value.
    virtual std::uint64_t live_names(const Id16& vault, Kind kind) = 0;

    virtual std::optional<Children> children(const Id16& vault) = 0;
    virtual std::optional<RevokedList> revoked_list(const Id16& vault) = 0;

    // The audit log outlives deletion: a vault re-created at the same id continues its chain.
    virtual std::optional<Head> audit_head(const Id16& vault) = 0;
    virtual std::vector<AuditRow> audit_rows(const Id16& vault, std::uint64_t after, std::size_t limit) = 0;

    virtual bool challenge_used(const Bytes& id) = 0;
    virtual std::optional<Bytes> meta(const std::string& key) = 0;
    // Request nonces still inside the freshness window, with their signing times.
    virtual std::vector<std::pair<Bytes, std::int64_t>> nonces_since(std::int64_t ts) = 0;
    // Vaults idle since before `ts`.
    virtual std::vector<Id16> idle_vaults(std::int64_t before) = 0;
    // A vault id its owner deleted: it is never created again.
    virtual std::optional<Deleted> deleted_by_owner(const Id16& vault) = 0;
};

class WriteTx : public ReadTx {
public:
    virtual void create_vault(const Vault& vault, const Descriptor& first) = 0;
    // Removes everything of the vault but its audit log.
    virtual void delete_vault(const Id16& id) = 0;
    // Remembers that the owner deleted the vault (expiry is not remembered).
    virtual void remember_deleted(const Id16& id, const Id32& owner_sign_pub, std::int64_t ts) = 0;
    virtual void touch(const Id16& id, std::int64_t ts) = 0;
    virtual void set_revision(const Id16& id, std::uint64_t revision) = 0;
    virtual void set_generation(const Id16& id, std::uint32_t generation) = 0;
    virtual void add_descriptor(const Id16& vault, const Descriptor& descriptor) = 0;

    virtual void insert_token(const Token& token) = 0;
    // Marks the token revoked and drops what only a live token needs (its allow-list names).
    virtual void revoke_token(const Id16& vault, const Id16& id) = 0;
    virtual void set_token_bundle(const Id16& vault, const Id16& id, std::uint32_t generation,
                                  const Signed& bundle) = 0;
    virtual void set_token_allow_list(const Id16& vault, const Id16& id, const std::vector<Id32>& list) = 0;

    // Stores one version and keeps the vault's byte count.
    virtual void insert_record(const Id16& vault, const Record& record) = 0;
    // Drops the oldest versions of a name beyond the newest `keep`.
    virtual void prune_versions(const Id16& vault, Kind kind, const Id32& name_hmac, std::uint64_t keep) = 0;
    virtual void delete_records(const Id16& vault) = 0;

    virtual void put_children(const Id16& vault, const Children& children) = 0;
    virtual void put_revoked_list(const Id16& vault, const RevokedList& list) = 0;
    virtual void append_audit(const Id16& vault, const AuditRow& row) = 0;

    virtual void use_challenge(const Bytes& id, std::int64_t expires_at) = 0;
    virtual void set_meta(const std::string& key, const Bytes& value) = 0;
    virtual void remember_nonce(const Bytes& key, std::int64_t ts) = 0;
    // Forgets nonces signed before `ts` and challenges expired before `now`.
    virtual void prune(std::int64_t nonce_ts, std::int64_t now) = 0;
};

// The work of a write. An error it returns rolls back everything it wrote, and the store reports
// that error as the write's.
using WriteFn = std::function<std::expected<void, std::string>(WriteTx&)>;

// How far a write must have gone before Store::write returns.
enum class Sync {
    Durable,    // on disk: survives a crash of the machine
    Committed,  // committed: survives the process; on disk with the next durable commit or checkpoint
};

class Store {
public:
    virtual ~Store() = default;
    // Runs `fn` over one consistent snapshot. Returns an error text when the database fails.
    [[nodiscard]] virtual std::optional<std::string> read(const std::function<void(ReadTx&)>& fn) = 0;
    // Runs `fn` in a transaction of its own and returns once it is committed as `sync` asks, or
    // an error text when it was not (nothing of `fn` then remains).
    [[nodiscard]] virtual std::optional<std::string> write(WriteFn fn, Sync sync = Sync::Durable) = 0;
    // The same without holding the thread: `done` gets what write() would return, from the
    // thread that commits `fn`, never this one. `done` must be quick: a group commit waits for it.
    // `lane` names whose write it is (a credential): a group takes one queued write of each lane
    // in turn, so that one lane's burst does not all go before another lane's write.
    virtual void write_then(WriteFn fn, Sync sync, std::function<void(std::optional<std::string>)> done,
                            std::string lane = {}) = 0;
};

}  // namespace zv::server::store
