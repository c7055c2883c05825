#include "server/fault_store.hpp"

#include <memory>
#include <string>

namespace zv::server::store {

namespace {

// Every statement of a transaction goes through the store's step() first. The reads, shared by
// both kinds of transaction; `Base` is the interface served, `inner_` the transaction wrapped.
template <class Base>
class FaultReads : public Base {
public:
    FaultReads(Base& inner, FaultStore& store) : inner_(inner), store_(store) {}

    std::optional<Vault> vault(const Id16& id) override {
        store_.step("vault");
        return inner_.vault(id);
    }
    std::optional<Descriptor> descriptor(const Id16& vault, std::uint32_t generation) override {
        store_.step("descriptor");
        return inner_.descriptor(vault, generation);
    }
    std::vector<Descriptor> descriptors_after(const Id16& vault, std::uint32_t generation) override {
        store_.step("descriptors_after");
        return inner_.descriptors_after(vault, generation);
    }
    std::optional<Token> token(const Id16& vault, const Id16& id) override {
        store_.step("token");
        return inner_.token(vault, id);
    }
    std::vector<Token> tokens(const Id16& vault) override {
        store_.step("tokens");
        return inner_.tokens(vault);
    }
    std::vector<Token> tokens_with_id(const Id16& id) override {
        store_.step("tokens_with_id");
        return inner_.tokens_with_id(id);
    }
    std::optional<Record> latest(const Id16& vault, Kind kind, const Id32& name_hmac) override {
        store_.step("latest");
        return inner_.latest(vault, kind, name_hmac);
    }
    std::optional<Record> version(const Id16& vault, Kind kind, const Id32& name_hmac, std::uint64_t version) override {
        store_.step("version");
        return inner_.version(vault, kind, name_hmac, version);
    }
    std::vector<Record> versions(const Id16& vault, Kind kind, const Id32& name_hmac) override {
        store_.step("versions");
        return inner_.versions(vault, kind, name_hmac);
    }
    std::vector<Record> list(const Id16& vault, Kind kind, const std::optional<Id32>& after, std::size_t limit) override {
        store_.step("list");
        return inner_.list(vault, kind, after, limit);
    }
    std::vector<VersionKey> version_keys(const Id16& vault, Kind kind) override {
        store_.step("version_keys");
        return inner_.version_keys(vault, kind);
    }
    std::uint64_t live_names(const Id16& vault, Kind kind) override {
        store_.step("live_names");
        return inner_.live_names(vault, kind);
    }
    std::optional<Children> children(const Id16& vault) override {
        store_.step("children");
        return inner_.children(vault);
    }
    std::optional<Head> audit_head(const Id16& vault) override {
        store_.step("audit_head");
        return inner_.audit_head(vault);
    }
    std::vector<AuditRow> audit_rows(const Id16& vault, std::uint64_t after, std::size_t limit) override {
        store_.step("audit_rows");
        return inner_.audit_rows(vault, after, limit);
    }
    bool challenge_used(const Bytes& id) override {
        store_.step("challenge_used");
        return inner_.challenge_used(id);
    }
    std::optional<Bytes> meta(const std::string& key) override {
        store_.step("meta");
        return inner_.meta(key);
    }
    std::vector<std::pair<Bytes, std::int64_t>> nonces_since(std::int64_t ts) override {
        store_.step("nonces_since");
        return inner_.nonces_since(ts);
    }
    std::vector<Id16> idle_vaults(std::int64_t before) override {
        store_.step("idle_vaults");
        return inner_.idle_vaults(before);
    }

protected:
    Base& inner_;
    FaultStore& store_;
};

using FaultReadTx = FaultReads<ReadTx>;

class FaultWriteTx final : public FaultReads<WriteTx> {
public:
    using FaultReads::FaultReads;

    void create_vault(const Vault& vault, const Descriptor& first) override {
        store_.step("create_vault");
        inner_.create_vault(vault, first);
    }
    void delete_vault(const Id16& id) override {
        store_.step("delete_vault");
        inner_.delete_vault(id);
    }
    void touch(const Id16& id, std::int64_t ts) override {
        store_.step("touch");
        inner_.touch(id, ts);
    }
    void set_revision(const Id16& id, std::uint64_t revision) override {
        store_.step("set_revision");
        inner_.set_revision(id, revision);
    }
    void set_generation(const Id16& id, std::uint32_t generation) override {
        store_.step("set_generation");
        inner_.set_generation(id, generation);
    }
    void add_descriptor(const Id16& vault, const Descriptor& descriptor) override {
        store_.step("add_descriptor");
        inner_.add_descriptor(vault, descriptor);
    }
    void insert_token(const Token& token) override {
        store_.step("insert_token");
        inner_.insert_token(token);
    }
    void revoke_token(const Id16& vault, const Id16& id) override {
        store_.step("revoke_token");
        inner_.revoke_token(vault, id);
    }
    void set_token_bundle(const Id16& vault, const Id16& id, std::uint32_t generation, const Signed& bundle) override {
        store_.step("set_token_bundle");
        inner_.set_token_bundle(vault, id, generation, bundle);
    }
    void insert_record(const Id16& vault, const Record& record) override {
        store_.step("insert_record");
        inner_.insert_record(vault, record);
    }
    void prune_versions(const Id16& vault, Kind kind, const Id32& name_hmac, std::uint64_t keep) override {
        store_.step("prune_versions");
        inner_.prune_versions(vault, kind, name_hmac, keep);
    }
    void delete_records(const Id16& vault) override {
        store_.step("delete_records");
        inner_.delete_records(vault);
    }
    void put_children(const Id16& vault, const Children& children) override {
        store_.step("put_children");
        inner_.put_children(vault, children);
    }
    void append_audit(const Id16& vault, const AuditRow& row) override {
        store_.step("append_audit");
        inner_.append_audit(vault, row);
    }
    void use_challenge(const Bytes& id, std::int64_t expires_at) override {
        store_.step("use_challenge");
        inner_.use_challenge(id, expires_at);
    }
    void set_meta(const std::string& key, const Bytes& value) override {
        store_.step("set_meta");
        inner_.set_meta(key, value);
    }
    void remember_nonce(const Bytes& key, std::int64_t ts) override {
        store_.step("remember_nonce");
        inner_.remember_nonce(key, ts);
    }
    void prune(std::int64_t nonce_ts, std::int64_t now) override {
        store_.step("prune");
        inner_.prune(nonce_ts, now);
    }
};

}  // namespace

void FaultStore::arm(std::uint64_t k) {
    std::lock_guard lock(mu_);
    counting_ = true;
    steps_ = 0;
    fail_at_ = k;
    fired_ = false;
}

void FaultStore::disarm() {
    std::lock_guard lock(mu_);
    counting_ = false;
    steps_ = 0;
    fail_at_ = 0;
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
    std::lock_guard lock(mu_);
    if (!counting_) return;
    if (++steps_ != fail_at_) return;
    fired_ = true;
    throw Failure(std::string("injected fault at ") + what);
}

std::optional<std::string> FaultStore::read(const std::function<void(ReadTx&)>& fn) {
    return inner_.read([&](ReadTx& tx) {
        FaultReadTx faulty(tx, *this);
        fn(faulty);
    });
}

std::function<void(WriteTx&)> FaultStore::wrap(std::function<void(WriteTx&)> fn) {
    return [this, fn = std::move(fn)](WriteTx& tx) {
        FaultWriteTx faulty(tx, *this);
        fn(faulty);
        // The commit: a failure here throws away everything the function did.
        step("commit");
    };
}

std::optional<std::string> FaultStore::write(std::function<void(WriteTx&)> fn, Sync sync) {
    return inner_.write(wrap(std::move(fn)), sync);
}

void FaultStore::write_then(std::function<void(WriteTx&)> fn, Sync sync,
                            std::function<void(std::optional<std::string>)> done) {
    inner_.write_then(wrap(std::move(fn)), sync, std::move(done));
}

void FaultStore::write_later(std::function<void(WriteTx&)> fn) { inner_.write_later(wrap(std::move(fn))); }

}  // namespace zv::server::store
