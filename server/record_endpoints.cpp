// Secrets and configs: listing, histories, reads and writes.
#include <algorithm>
#include <string_view>

#include "crypto/sodium.hpp"
#include "proto/record.hpp"
#include "server/endpoints.hpp"
#include "server/wire.hpp"

namespace zv::server {

namespace {

using proto::audit::AuditAction;

// Both the default page of `list` and its ceiling: a larger `limit` is cut down to this, not
// refused.
constexpr std::size_t k_page = 500;
// Counted in ciphertext bytes. `check_value` applies it to deletes as well as puts, since both
// carry the encrypted name.
constexpr std::size_t k_max_name_ct = 4096;
// A value's envelope adds a small header and the record name (at most 256 bytes) to the value.
constexpr std::uint64_t k_envelope_allowance = 3 + 16 + 4 + 8 + 8 + 2 + 256;

proto::record::RecordKind record_kind(store::Kind k) {
    return k == store::Kind::Secret ? proto::record::RecordKind::Secret : proto::record::RecordKind::Config;
}

std::string kind_word(store::Kind k) { return k == store::Kind::Secret ? "secret" : "config"; }

// An absent value hashes as zero bytes, so a tombstone still yields a well-formed hash; replies
// carry a separate tombstone flag to tell the two apart.
proto::ids::Hash32 hash_of(const std::optional<store::Bytes>& b) {
    static const store::Bytes empty;
    return proto::ids::Hash32(crypto::sha256(b ? crypto::ByteView(*b) : crypto::ByteView(empty)));
}

// A record without `written_by` was written by the owner: `commit_write` sets the field only when
// the caller holds a token.
proto::api::TolerantActor writer_of(const store::Record& r) {
    return proto::api::TolerantActor::known(r.written_by
                                                 ? proto::audit::Actor::token(proto::ids::TokenId(*r.written_by))
                                                 : proto::audit::Actor::owner());
}

// Stored bytes that do not form a signature become a default one, so the rest of the reply can
// still be built.
proto::ids::Sig64 sig_of(const store::Bytes& b) {
    auto s = proto::ids::Sig64::from_bytes(b);
    return s ? *s : proto::ids::Sig64{};
}

// The plaintext length of a binary age v1 file, or none when the bytes are not one: the version
// line, one or more recipient stanzas, the header MAC line, then a 16-byte nonce and a payload
// of 64 KiB chunks each sealed with a 16-byte tag.
std::optional<std::uint64_t> age_plaintext_size(crypto::ByteView ct) {
    constexpr std::string_view version = "age-encryption.org/v1\n";
    std::string_view text(reinterpret_cast<const char*>(ct.data()), ct.size());
    if (!text.starts_with(version)) return std::nullopt;
    std::size_t pos = version.size();
    // Set once a recipient line has been seen; a stanza body or MAC line before that means the
    // header is malformed.
    bool stanza = false;
    for (;;) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.starts_with("---")) {
            // "--- " is 4 characters and a 32-byte MAC is 43 in unpadded base64, so the line must
            // be exactly 47 long.
            if (!stanza || line.size() != 4 + 43 || line[3] != ' ') return std::nullopt;
            break;
        }
        // Other lines can only be stanza bodies, which need a recipient line before them and hold
        // at most 64 characters.
        if (line.starts_with("-> ")) {
            stanza = true;
        } else if (!stanza || line.size() > 64) {
            return std::nullopt;
        }
    }
    std::uint64_t payload = text.size() - pos;
    constexpr std::uint64_t chunk = 64 * 1024, tag = 16, nonce = 16;
    // Even an empty plaintext has one chunk with its tag, so 32 bytes is the least. This also
    // keeps the subtractions below from wrapping.
    if (payload < nonce + tag) return std::nullopt;
    std::uint64_t sealed = payload - nonce;
    // Rounds up to whole sealed chunks of 65552 bytes. A plaintext of 100000 bytes has a payload
    // of 100048, so `sealed` is 100032: two chunks, the last of 34480 bytes, and taking off two
    // tags gives 100000 again.
    std::uint64_t chunks = (sealed + chunk + tag - 1) / (chunk + tag);
    std::uint64_t last = sealed - (chunks - 1) * (chunk + tag);
    // A trailing piece shorter than a tag cannot be a chunk: a `sealed` of 65562 would leave a
    // last chunk of 10 bytes.
    if (last < tag) return std::nullopt;
    return sealed - chunks * tag;
}

// The owner and tokens without a list pass. A list that is present but empty is still a list, and
// admits no name.
bool allow_listed(const Caller& caller, const proto::ids::NameHmac& name) {
    if (!caller.token || !caller.token->allow_list) return true;
    const auto& list = *caller.token->allow_list;
    return std::find(list.begin(), list.end(), name.bytes()) != list.end();
}

}  // namespace

// Pages through the latest records by name index. The client passes `next_cursor` back as `after`
// to go on; a reply without a cursor is the last page.
http::Response list(Env& env, const Caller& caller, const Route& route) {
    auto limit = query_number(route, "limit", k_page, 0xFFFFFFFFu);
    if (!limit) return refuse(limit.error());
    if (*limit == 0) return refuse(ErrorCode::InvalidRequest, "the query parameter \"limit\" must be at least 1");
    std::size_t page = std::min<std::size_t>(*limit, k_page);
    std::optional<store::Id32> after;
    if (auto it = route.query.find("after"); it != route.query.end()) {
        auto h = proto::ids::NameHmac::from_hex(it->second);
        if (!h) return refuse(ErrorCode::InvalidRequest, "the query parameter \"after\" must be a name index");
        after = h->bytes();
    }
    std::vector<store::Record> records;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            // Asks for one record more than the page to learn whether others follow. With a limit
            // of 2 and three records, the third is dropped and the second's index becomes the
            // cursor.
            records = tx.list(caller.vault.id, route.kind, after, page + 1);
        }))
        return refuse(*r);
    proto::api::SecretList out;
    if (records.size() > page) {
        // The extra record must go before the cursor is taken, or the next page would start after
        // a record the client never got.
        records.resize(page);
        out.next_cursor = proto::ids::NameHmac(records.back().name_hmac);
    }
    for (const auto& rec : records) {
        proto::api::SecretListItem item;
        item.name_hmac = proto::ids::NameHmac(rec.name_hmac);
        item.name_ct = proto::ids::B64(rec.name_ct);
        item.version = rec.version;
        item.written_at = rec.written_at;
        // The size of the ciphertext, not of the plaintext the limits are about; 0 for a
        // tombstone.
        item.size = static_cast<std::uint32_t>(rec.value_ct ? rec.value_ct->size() : 0);
        item.tombstone = !rec.value_ct;
        item.generation = rec.generation;
        item.value_ct_hash = hash_of(rec.value_ct);
        item.sig = sig_of(rec.sig);
        out.items.push_back(std::move(item));
    }
    return reply(wire::write(out));
}

// A deleted name still has its tombstone among the records, so it gets a history; only a name with
// no stored record at all is not found.
http::Response versions(Env& env, const Caller& caller, const Route& route) {
    std::vector<store::Record> records;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            records = tx.versions(caller.vault.id, route.kind, route.name->bytes());
        }))
        return refuse(*r);
    if (records.empty()) return refuse(ErrorCode::NotFound, "there is no " + kind_word(route.kind) + " with this index");
    proto::api::VersionList out;
    for (const auto& rec : records) {
        proto::api::VersionMeta m;
        m.version = rec.version;
        m.written_at = rec.written_at;
        m.written_by = writer_of(rec);
        m.size = static_cast<std::uint32_t>(rec.value_ct ? rec.value_ct->size() : 0);
        m.tombstone = !rec.value_ct;
        m.generation = rec.generation;
        m.value_ct_hash = hash_of(rec.value_ct);
        // The history gives only a hash of each encrypted name, where `list` and `record_reply`
        // send the ciphertext itself.
        m.name_ct_hash = proto::ids::Hash32(crypto::sha256(rec.name_ct));
        m.sig = sig_of(rec.sig);
        out.versions.push_back(std::move(m));
    }
    return reply(wire::write(out));
}

// Runs inside the caller's read transaction and needs `route.name` to be set. Without a version in
// the route it takes the latest record, which may be a tombstone. The result has the form `record`
// expects, none included, so that a miss is audited there too.
std::optional<store::Record> read_record(store::ReadTx& tx, const Caller& caller, const Route& route) {
    return route.version ? tx.version(caller.vault.id, route.kind, route.name->bytes(), *route.version)
                         : tx.latest(caller.vault.id, route.kind, route.name->bytes());
}

namespace {

// Version 0 means the request named none. `read_done` replaces it once a record is served; in a
// refused read's row it stays 0.
AuditEntry read_entry(const Caller& caller, const Route& route) {
    AuditEntry e;
    e.actor = caller.actor();
    e.action = route.kind == store::Kind::Secret ? AuditAction::SecretRead : AuditAction::ConfigRead;
    e.name_hmac = route.name;
    e.version = route.version.value_or(0);
    return e;
}

// Why the caller may not have the record, if it may not.
std::optional<Refusal> read_refusal(const Caller& caller, const Route& route, const std::optional<store::Record>& rec) {
    // The order of the checks matters: rights and the allow-list come before existence, so a
    // caller who may not read gets the same answer whether or not the record exists.
    bool secret = route.kind == store::Kind::Secret;
    if (!may(caller, secret ? Right::ReadSecrets : Right::ReadConfigs))
        return Refusal{ErrorCode::Forbidden, describe(caller) + " may not read " + kind_word(route.kind) + "s"};
    // The allow-list limits secrets only; a token with the right to read configs may read each of
    // them.
    if (secret && !allow_listed(caller, *route.name))
        return Refusal{ErrorCode::Forbidden, "this token may read only the secrets on its allow-list"};
    if (!rec)
        return Refusal{ErrorCode::NotFound, route.version ? "there is no such version of this " + kind_word(route.kind)
                                                          : "there is no " + kind_word(route.kind) + " with this index"};
    return std::nullopt;
}

// Logs the version actually served: a request for the latest that finds version 7 is recorded as
// 7, not 0. A tombstone leaves `ct_hash` unset.
AuditEntry read_done(AuditEntry e, const store::Record& rec) {
    e.version = rec.version;
    if (rec.value_ct) e.ct_hash = hash_of(rec.value_ct);
    return e;
}

// A tombstone is a successful reply without `value_ct`, not a "not found".
http::Response record_reply(const store::Record& rec) {
    proto::api::SecretVersion out;
    out.name_hmac = proto::ids::NameHmac(rec.name_hmac);
    out.version = rec.version;
    out.name_ct = proto::ids::B64(rec.name_ct);
    if (rec.value_ct) out.value_ct = proto::ids::B64(*rec.value_ct);
    out.generation = rec.generation;
    out.written_at = rec.written_at;
    out.written_by = writer_of(rec);
    out.tombstone = !rec.value_ct;
    out.sig = sig_of(rec.sig);
    return reply(wire::write(out));
}

}  // namespace

void record(Env& env, const Caller& caller, const Route& route, const std::optional<store::Record>& rec,
            std::optional<std::int64_t> touch, std::function<void(http::Response)> answer) {
    // Takes a record already read and decides, audits and answers. Refusals are audited too, so
    // both outcomes go through the same transaction below; `rec` is dereferenced only when there
    // is no refusal, which implies it is present.
    auto e = read_entry(caller, route);
    auto refused = read_refusal(caller, route, rec);
    AuditEntry row = refused ? e.refused() : read_done(e, *rec);
    // The reply is made here, in parallel with other requests; it leaves once the read is on
    // record.
    auto reply = std::make_shared<http::Response>(refused ? refuse(*refused) : record_reply(*rec));
    // The work may outlive this call, so the row, the reply and `answer` are held by value. `env`
    // is held by reference and must outlive it.
    in_vault_then(
        env, caller,
        [&env, row, touch](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
            if (touch) tx.touch(v.id, *touch);
            // If the row cannot be appended, its error goes to the client in place of the prepared
            // reply, so the record is not handed out unaudited.
            if (auto ok = append_audit(tx, v.id, env.now(), row); !ok) return ok.error();
            return std::nullopt;
        },
        store::Sync::Committed,
        [reply, answer = std::move(answer)](std::optional<Refusal> r) {
            answer(r ? refuse(*r) : std::move(*reply));
        });
}

namespace {

// A write request: its precondition and its body, one shape for both, a delete being a put
// without a value.
struct Written {
    // Picks the right, the limits, the error codes and the writer key throughout the write path.
    bool secret = true;
    // With `match` set, the write replaces that live version; without it, the name must not be
    // live. `write_refusal` enforces this.
    Precondition pre;
    proto::ids::B64 name_ct;
    // None for a delete, which is how the later steps recognise one.
    std::optional<proto::ids::B64> value_ct;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::int64_t written_at = 0;
    proto::ids::Sig64 sig;
};

// Starts the row before the request is parsed, so that even a malformed one can be audited.
// `validate_write` adds the version and the ciphertext hash when it knows them.
AuditEntry write_entry(const Caller& caller, const Route& route, bool deleting) {
    bool secret = route.kind == store::Kind::Secret;
    AuditEntry e;
    e.actor = caller.actor();
    e.action = deleting ? (secret ? AuditAction::SecretDelete : AuditAction::ConfigDelete)
                        : (secret ? AuditAction::SecretPut : AuditAction::ConfigWrite);
    e.name_hmac = route.name;
    return e;
}

// The value's size and form.
std::optional<Refusal> check_value(const Env& env, const Route& route, const Written& w) {
    if (w.name_ct.empty() || w.name_ct.size() > k_max_name_ct)
        return Refusal{ErrorCode::InvalidRequest, "the encrypted name is empty or too long"};
    // A delete has no value to measure, so only its encrypted name is checked.
    if (!w.value_ct) return std::nullopt;
    auto plain = age_plaintext_size(w.value_ct->view());
    if (!plain) return Refusal{ErrorCode::NotAgeCiphertext, "the value is not a binary age v1 ciphertext"};
    std::uint64_t max = w.secret ? env.options.limits.max_value_bytes : env.options.limits.max_config_bytes;
    // The allowance comes to 297 bytes, so with a limit of 65536 a plaintext of up to 65833 bytes
    // passes. The message gives the plain limit, which is what a client's own value is held to.
    if (*plain > max + k_envelope_allowance)
        return Refusal{w.secret ? ErrorCode::ValueTooLarge : ErrorCode::ConfigTooLarge,
                       "the " + kind_word(route.kind) + " is larger than " + std::to_string(max) + " bytes"};
    return std::nullopt;
}

// The caller's right and the request's own shape, before anything is read; `e` learns the
// version and value the request names.
[[nodiscard]] std::expected<Written, Refusal> validate_write(const Env& env, const Caller& caller, const Route& route,
                                                             const http::Request& req, AuditEntry& e) {
    Written w;
    w.secret = route.kind == store::Kind::Secret;
    // Checked before the body is parsed, so a caller without the right learns nothing about
    // whether its request was well formed.
    if (!may(caller, w.secret ? Right::WriteSecrets : Right::WriteConfigs))
        return refusal(ErrorCode::Forbidden, describe(caller) + " may not write " + kind_word(route.kind) + "s");
    auto pre = precondition(req);
    if (!pre) return std::unexpected(pre.error());
    w.pre = *pre;
    // Each method other than DELETE is parsed as a put, so the routes that lead here decide which
    // methods are possible.
    if (req.method == "DELETE") {
        auto b = wire::delete_request(req.body);
        if (!b) return refusal(ErrorCode::InvalidRequest, "the delete request is not valid: " + b.error());
        w.name_ct = b->name_ct, w.generation = b->generation, w.version = b->version, w.written_at = b->written_at,
        w.sig = b->sig;
    } else {
        auto b = wire::put_request(req.body);
        if (!b) return refusal(ErrorCode::InvalidRequest, "the write request is not valid: " + b.error());
        w.name_ct = b->name_ct, w.value_ct = b->value_ct, w.generation = b->generation, w.version = b->version,
        w.written_at = b->written_at, w.sig = b->sig;
    }
    // Filled in before `check_value`, so the row of a value refused for its size or form still
    // says which version and ciphertext were offered. Earlier refusals leave these fields unset.
    e.version = w.version;
    if (w.value_ct) e.ct_hash = proto::ids::Hash32(crypto::sha256(w.value_ct->view()));
    if (auto r = check_value(env, route, w)) return std::unexpected(*r);
    return w;
}

// The record signature, against the descriptor of the generation the record names; the
// generation it checked under, none when the vault has no such generation.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, Refusal> check_signature(
    const Caller& caller, const Route& route, const Written& w, const std::optional<store::Descriptor>& desc) {
    // Not refused here: the empty result can never equal the vault's generation, so
    // `write_refusal` turns it into a stale generation. A record whose signature was not checked
    // therefore cannot be stored.
    if (!desc) return std::nullopt;
    auto d = proto::descriptor::Descriptor::decode(desc->descriptor.bytes);
    if (!d) return refusal(ErrorCode::Internal, "the stored descriptor is damaged");
    // The vault, kind and name come from the caller and the route, not from the body, so a
    // signature made for another vault, kind or name does not verify here. A delete is signed with
    // no value.
    auto ctx = proto::record::RecordContext::make(
        caller.vault_id(), w.generation, record_kind(route.kind), *route.name, w.version, w.written_at,
        w.name_ct.view(), w.value_ct ? std::optional<crypto::ByteView>(w.value_ct->view()) : std::nullopt);
    // Secrets and configs have separate writer keys, so the holder of one cannot sign records of
    // the other kind.
    const auto& writer = w.secret ? d->secret_writer_pub : d->config_writer_pub;
    if (!ctx.verify(writer, w.sig))
        return refusal(ErrorCode::InvalidRequest, "the record signature does not verify under the vault's " +
                                                      kind_word(route.kind) + " writer key");
    return w.generation;
}

// Why the write may not land on the vault as it stands in `tx`, if it may not.
std::optional<Refusal> write_refusal(const Env& env, store::WriteTx& tx, const store::Vault& v, const Route& route,
                                     const Written& w,
                                     std::optional<std::uint32_t> checked_generation) {
    const auto& limits = env.options.limits;
    // Compared again inside the write transaction, because the vault may have moved to a new
    // generation since the signature was checked against a snapshot.
    if (w.generation != v.generation || checked_generation != v.generation)
        return Refusal{ErrorCode::StaleGeneration, "the vault is at generation " + std::to_string(v.generation) +
                                                       ", the record was written for generation " +
                                                       std::to_string(w.generation)};
    // A tombstone counts as the latest version for numbering, but not as live for the precondition
    // and the quota.
    auto latest = tx.latest(v.id, route.kind, route.name->bytes());
    bool live = latest && latest->value_ct.has_value();
    std::string state = !latest ? "does not exist"
                                : (live ? "is live at version " : "was deleted at version ") +
                                      std::to_string(latest->version);
    // For a record live at version 3, a match of 3 passes, while a match of 2 or no match fails.
    // Once it is deleted at 3, each match fails and a write without one passes.
    if (w.pre.match ? !(live && latest->version == *w.pre.match) : live)
        return Refusal{ErrorCode::PreconditionFailed, "the " + kind_word(route.kind) + " " + state};
    // Numbering continues through deletion: a name deleted at version 3 comes back as 4. The
    // version is covered by the signature, so the server cannot assign it and can only refuse a
    // wrong one.
    std::uint64_t next = latest ? latest->version + 1 : 1;
    if (w.version != next)
        return Refusal{ErrorCode::VersionMismatch, "the " + kind_word(route.kind) + " " + state +
                                                       ", so the next version is " + std::to_string(next) + ", not " +
                                                       std::to_string(w.version)};
    // Deletes skip the quotas, so a vault at its limits can still have names removed.
    if (!w.value_ct) return std::nullopt;
    // Only a write that makes a name live adds to the count; replacing a live record is allowed
    // even at the limit.
    if (!live) {
        std::uint64_t count = tx.live_names(v.id, route.kind);
        std::uint64_t max = w.secret ? limits.max_names : limits.max_configs;
        if (count >= max)
            return Refusal{w.secret ? ErrorCode::NameQuotaExceeded : ErrorCode::ConfigQuotaExceeded,
                           "this vault already holds " + std::to_string(count) + " " + kind_word(route.kind) +
                               "s, the most this server keeps"};
    }
    // Encrypted name and value both count. The check comes before old versions are pruned, so room
    // that pruning would free is not credited.
    std::uint64_t new_bytes = w.name_ct.size() + w.value_ct->size();
    if (v.bytes_used + new_bytes > limits.max_vault_bytes)
        return Refusal{ErrorCode::VaultQuotaExceeded,
                       "this vault would exceed " + std::to_string(limits.max_vault_bytes) + " bytes"};
    return std::nullopt;
}

// Stores the version with its audit row in one transaction, or the refusal's row alone; `done`
// gets the outcome once it is committed.
void commit_write(Env& env, const Caller& caller, const Route& route, Written w,
                  std::optional<std::uint32_t> checked_generation, AuditEntry e, std::optional<std::int64_t> touch,
                  std::function<void(std::optional<Refusal>)> done) {
    // Copied out now because the transaction may run after `caller` is gone; none stands for the
    // owner.
    std::optional<store::Id16> by;
    if (caller.token) by = caller.token->id;
    in_vault_then(
        env, caller,
        [&env, route, w = std::move(w), checked_generation, e = std::move(e), by,
         touch](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
            if (touch) tx.touch(v.id, *touch);
            // All checks run before the insert in the same transaction, so no other write can come
            // between them and a refused write stores no record.
            if (auto no = write_refusal(env, tx, v, route, w, checked_generation)) {
                if (auto ok = append_audit(tx, v.id, env.now(), e.refused()); !ok) return ok.error();
                return no;
            }
            store::Record rec;
            rec.kind = route.kind;
            rec.name_hmac = route.name->bytes();
            rec.version = w.version;
            rec.name_ct = w.name_ct.bytes();
            if (w.value_ct) rec.value_ct = w.value_ct->bytes();
            rec.generation = w.generation;
            rec.written_at = w.written_at;
            rec.written_by = by;
            rec.sig = store::Bytes(w.sig.bytes().begin(), w.sig.bytes().end());
            tx.insert_record(v.id, rec);
            const auto& limits = env.options.limits;
            // Runs after the insert, so the new version is among those counted against the limit
            // for its kind.
            tx.prune_versions(v.id, route.kind, rec.name_hmac,
                              w.secret ? limits.max_versions : limits.max_config_versions);
            changed(tx, v);
            if (auto ok = append_audit(tx, v.id, env.now(), e); !ok) return ok.error();
            return std::nullopt;
        },
        store::Sync::Durable, std::move(done));
}

}  // namespace

// Validates the request, fetches the descriptor from a snapshot, verifies the signature, then
// commits. Parsing and signature checking stay outside the write transaction to keep it short;
// `commit_write` repeats whatever may have changed meanwhile. Each path ends in one use of
// `answer`.
void write_record(Env& env, const Caller& caller, const Route& route, const http::Request& req,
                  std::optional<std::int64_t> touch, std::function<void(http::Response)> answer) {
    AuditEntry row = write_entry(caller, route, req.method == "DELETE");
    // A refusal leaves once its row is stored, or as `unavailable` where the row cannot be.
    auto refused = [&](const Refusal& r) {
        in_vault_then(
            env, caller,
            [&env, row = row.refused(), touch](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
                if (touch) tx.touch(v.id, *touch);
                if (auto ok = append_audit(tx, v.id, env.now(), row); !ok) return ok.error();
                return std::nullopt;
            },
            store::Sync::Committed, [r, answer](std::optional<Refusal> s) { answer(refuse(s ? *s : r)); });
    };
    auto w = validate_write(env, caller, route, req, row);
    if (!w) return refused(w.error());

    std::optional<store::Descriptor> desc;
    // Looks up the generation the record names, not the vault's current one. A failed snapshot is
    // answered directly, without an audit row.
    if (auto r = snapshot(env, [&](store::ReadTx& tx) { desc = tx.descriptor(caller.vault.id, w->generation); }))
        return answer(refuse(*r));
    auto checked_generation = check_signature(caller, route, *w, desc);
    if (!checked_generation) return refused(checked_generation.error());

    // Copied first, since `w` is moved away before the callback needs the number.
    const std::uint64_t version = w->version;
    commit_write(env, caller, route, std::move(*w), *checked_generation, std::move(row), touch,
                 [version, answer](std::optional<Refusal> r) {
                     if (r) return answer(refuse(*r));
                     proto::api::PutSecretResponse out;
                     out.version = version;
                     answer(reply(wire::write(out)));
                 });
}

// Returns at most 1000 rows: a `limit` of 5000 is cut, not refused. There is no cursor; the client
// goes on by raising `after`.
http::Response audit(Env& env, const Caller& caller, const Route& route) {
    auto after = query_number(route, "after", 0, ~std::uint64_t{0});
    if (!after) return refuse(after.error());
    auto limit = query_number(route, "limit", 1000, 0xFFFFFFFFu);
    if (!limit) return refuse(limit.error());
    if (*limit == 0) return refuse(ErrorCode::InvalidRequest, "the query parameter \"limit\" must be at least 1");
    std::vector<store::AuditRow> rows;
    std::optional<store::Head> head;
    // Rows and head come from one snapshot, so the head cannot belong to a later state of the
    // chain than the rows.
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            rows = tx.audit_rows(caller.vault.id, *after, std::min<std::uint64_t>(*limit, 1000));
            head = tx.audit_head(caller.vault.id);
        }))
        return refuse(*r);
    std::vector<proto::audit::AuditRow> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(to_proto(row));
    std::optional<proto::audit::ChainHead> h;
    if (head) h = proto::audit::ChainHead{head->seq, proto::ids::Hash32(head->hash)};
    return reply(wire::audit_page(out, h));
}

}  // namespace zv::server
