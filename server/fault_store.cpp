/*
 * Wraps a store so that a chosen step of its transactions throws, be it a statement or the commit.
 * read, write and write_then hand the inner store a job that puts a faulty transaction around the
 * real one, and each statement of that wrapper calls step before it is forwarded. step counts,
 * compares with the armed number or name, and throws Failure on a match. The counters live in the
 * FaultStore, so a count runs on across transactions until the store is armed again or disarmed.
 */
#include "server/fault_store.hpp"

#include <memory>
#include <string>

namespace zv::server::store {

namespace {

// Every statement of a transaction goes through the store's step() first, a step named after the
// statement; then the wrapped transaction runs it.
#define ZV_STEP_THEN(statement, ...) \
    store_.step(#statement);         \
    return inner_.statement(__VA_ARGS__)

// The reads, shared by both kinds of transaction; `Base` is the interface served, `inner_` the
// transaction wrapped.
template <class Base>
class FaultReads : public Base {
public:
    // Both are kept as references and must outlive the wrapper, which lives for one call of a job.
    FaultReads(Base& inner, FaultStore& store) : inner_(inner), store_(store) {}

    // The macro uses its first argument both as text and as a method name: this becomes
    // step("vault"), then inner_.vault(id). The method names here are therefore the names arm_at
    // takes. Since step comes first, a failing statement never reaches the wrapped transaction.
    std::optional<Vault> vault(const Id16& id) override { ZV_STEP_THEN(vault, id); }
    std::optional<Descriptor> descriptor(const Id16& vault, std::uint32_t generation) override {
        ZV_STEP_THEN(descriptor, vault, generation);
    }
    std::vector<Descriptor> descriptors_after(const Id16& vault, std::uint32_t generation) override {
        ZV_STEP_THEN(descriptors_after, vault, generation);
    }
    std::optional<Token> token(const Id16& vault, const Id16& id) override { ZV_STEP_THEN(token, vault, id); }
    std::vector<Token> tokens(const Id16& vault) override { ZV_STEP_THEN(tokens, vault); }
    std::vector<Token> tokens_with_id(const Id16& id) override { ZV_STEP_THEN(tokens_with_id, id); }
    std::optional<Record> latest(const Id16& vault, Kind kind, const Id32& name_hmac) override {
        ZV_STEP_THEN(latest, vault, kind, name_hmac);
    }
    std::optional<Record> version(const Id16& vault, Kind kind, const Id32& name_hmac, std::uint64_t version) override {
        ZV_STEP_THEN(version, vault, kind, name_hmac, version);
    }
    std::vector<Record> versions(const Id16& vault, Kind kind, const Id32& name_hmac) override {
        ZV_STEP_THEN(versions, vault, kind, name_hmac);
    }
    std::vector<Record> list(const Id16& vault, Kind kind, const std::optional<Id32>& after, std::size_t limit) override {
        ZV_STEP_THEN(list, vault, kind, after, limit);
    }
    std::vector<VersionKey> version_keys(const Id16& vault, Kind kind) override {
        ZV_STEP_THEN(version_keys, vault, kind);
    }
    std::uint64_t live_names(const Id16& vault, Kind kind) override { ZV_STEP_THEN(live_names, vault, kind); }
    std::optional<Children> children(const Id16& vault) override { ZV_STEP_THEN(children, vault); }
    std::optional<RevokedList> revoked_list(const Id16& vault) override { ZV_STEP_THEN(revoked_list, vault); }
    std::optional<Head> audit_head(const Id16& vault) override { ZV_STEP_THEN(audit_head, vault); }
    std::vector<AuditRow> audit_rows(const Id16& vault, std::uint64_t after, std::size_t limit) override {
        ZV_STEP_THEN(audit_rows, vault, after, limit);
    }
    bool challenge_used(const Bytes& id) override { ZV_STEP_THEN(challenge_used, id); }
    std::optional<Bytes> meta(const std::string& key) override { ZV_STEP_THEN(meta, key); }
    std::vector<std::pair<Bytes, std::int64_t>> nonces_since(std::int64_t ts) override {
        ZV_STEP_THEN(nonces_since, ts);
    }
    std::vector<Id16> idle_vaults(std::int64_t before) override { ZV_STEP_THEN(idle_vaults, before); }
    std::optional<Deleted> deleted_by_owner(const Id16& vault) override { ZV_STEP_THEN(deleted_by_owner, vault); }

protected:
    // Typed as Base, so that FaultWriteTx holds a WriteTx and can forward writes through the same
    // macro as reads.
    Base& inner_;
    FaultStore& store_;
};

using FaultReadTx = FaultReads<ReadTx>;

// Inherits the reads over WriteTx, so a read made inside a write transaction counts as a step too.
// A new write statement needs the macro here as well, or it could not be made to fail.
class FaultWriteTx final : public FaultReads<WriteTx> {
public:
    using FaultReads::FaultReads;

    void create_vault(const Vault& vault, const Descriptor& first) override {
        ZV_STEP_THEN(create_vault, vault, first);
    }
    void delete_vault(const Id16& id) override { ZV_STEP_THEN(delete_vault, id); }
    void remember_deleted(const Id16& id, const Id32& owner_sign_pub, std::int64_t ts) override {
        ZV_STEP_THEN(remember_deleted, id, owner_sign_pub, ts);
    }
    void touch(const Id16& id, std::int64_t ts) override { ZV_STEP_THEN(touch, id, ts); }
    void set_revision(const Id16& id, std::uint64_t revision) override { ZV_STEP_THEN(set_revision, id, revision); }
    void set_generation(const Id16& id, std::uint32_t generation) override {
        ZV_STEP_THEN(set_generation, id, generation);
    }
    void add_descriptor(const Id16& vault, const Descriptor& descriptor) override {
        ZV_STEP_THEN(add_descriptor, vault, descriptor);
    }
    void insert_token(const Token& token) override { ZV_STEP_THEN(insert_token, token); }
    void revoke_token(const Id16& vault, const Id16& id) override { ZV_STEP_THEN(revoke_token, vault, id); }
    void set_token_bundle(const Id16& vault, const Id16& id, std::uint32_t generation, const Signed& bundle) override {
        ZV_STEP_THEN(set_token_bundle, vault, id, generation, bundle);
    }
    void set_token_allow_list(const Id16& vault, const Id16& id, const std::vector<Id32>& list) override {
        ZV_STEP_THEN(set_token_allow_list, vault, id, list);
    }
    void insert_record(const Id16& vault, const Record& record) override { ZV_STEP_THEN(insert_record, vault, record); }
    void prune_versions(const Id16& vault, Kind kind, const Id32& name_hmac, std::uint64_t keep) override {
        ZV_STEP_THEN(prune_versions, vault, kind, name_hmac, keep);
    }
    void delete_records(const Id16& vault) override { ZV_STEP_THEN(delete_records, vault); }
    void put_children(const Id16& vault, const Children& children) override {
        ZV_STEP_THEN(put_children, vault, children);
    }
    void put_revoked_list(const Id16& vault, const RevokedList& list) override {
        ZV_STEP_THEN(put_revoked_list, vault, list);
    }
    void append_audit(const Id16& vault, const AuditRow& row) override { ZV_STEP_THEN(append_audit, vault, row); }
    void use_challenge(const Bytes& id, std::int64_t expires_at) override {
        ZV_STEP_THEN(use_challenge, id, expires_at);
    }
    void set_meta(const std::string& key, const Bytes& value) override { ZV_STEP_THEN(set_meta, key, value); }
    void remember_nonce(const Bytes& key, std::int64_t ts) override { ZV_STEP_THEN(remember_nonce, key, ts); }
    void prune(std::int64_t nonce_ts, std::int64_t now) override { ZV_STEP_THEN(prune, nonce_ts, now); }
};

#undef ZV_STEP_THEN

}  // namespace

// Fails the k-th step from now, counted from 1: arm(3) lets two steps pass and throws at the
// third. With 0 nothing fails, as the count is raised before it is compared, and steps then tells
// how many steps a run takes.
void FaultStore::arm(std::uint64_t k) {
    std::lock_guard lock(mu_);
    counting_ = true;
    steps_ = 0;
    fail_at_ = k;
    fail_named_.clear();
    fired_ = false;
}

// Fails the first step of this name, such as "insert_record" or "commit", wherever it falls. An
// empty name matches nothing, so the steps are only counted.
void FaultStore::arm_at(std::string_view what) {
    std::lock_guard lock(mu_);
    counting_ = true;
    steps_ = 0;
    fail_at_ = 0;
    fail_named_ = what;
    fired_ = false;
}

// Sets the count back to 0, so steps must be read before this. fired_ is left alone and can still
// be asked for afterwards.
void FaultStore::disarm() {
    std::lock_guard lock(mu_);
    counting_ = false;
    steps_ = 0;
    fail_at_ = 0;
    fail_named_.clear();
}

std::uint64_t FaultStore::steps() const {
    std::lock_guard lock(mu_);
    return steps_;
}

bool FaultStore::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

void FaultStore::step(const char* what) {
    // The guard also unlocks when the throw below unwinds, so the store can go on being used after
    // a fault.
    std::lock_guard lock(mu_);
    if (!counting_) return;
    const bool named = !fail_named_.empty() && fail_named_ == what;
    // The increment stands first so that each step counts, a named one included. A numbered fault
    // fires once, because the count then moves past it: after arm(3), the fourth step goes
    // through.
    if (++steps_ != fail_at_ && !named) return;
    // A name would match again at the next statement of that kind. Clearing it makes the fault
    // fire once: after arm_at("touch"), a second touch passes.
    fail_named_.clear();
    fired_ = true;
    throw Failure(std::string("injected fault at ") + what);
}

// The wrapper dies when fn returns, so fn must not keep the reference it gets. Reads have no
// commit step; only their statements count.
std::optional<std::string> FaultStore::read(const std::function<void(ReadTx&)>& fn) {
    return inner_.read([&](ReadTx& tx) {
        FaultReadTx faulty(tx, *this);
        fn(faulty);
    });
}

// The job returned captures this, so the FaultStore must still exist when the job runs, which for
// write_then may be after the call has returned.
WriteFn FaultStore::wrap(WriteFn fn) {
    return [this, fn = std::move(fn)](WriteTx& tx) -> std::expected<void, std::string> {
        FaultWriteTx faulty(tx, *this);
        // A job that returns an error passes it on unchanged and skips the commit step, so
        // "commit" is counted only for jobs that succeed.
        if (auto done = fn(faulty); !done) return done;
        // The commit: a failure here throws away everything the function did.
        step("commit");
        return {};
    };
}

std::optional<std::string> FaultStore::write(WriteFn fn, Sync sync) {
    return inner_.write(wrap(std::move(fn)), sync);
}

void FaultStore::write_then(WriteFn fn, Sync sync, std::function<void(std::optional<std::string>)> done,
                            std::string lane) {
    // Only the job is wrapped. done and lane go through untouched, so done learns of an injected
    // fault in whatever way the inner store reports a job that threw.
    inner_.write_then(wrap(std::move(fn)), sync, std::move(done), std::move(lane));
}


}  // namespace zv::server::store
