// Capabilities, proof-of-work challenges, vault creation and deletion, status, descriptors and
// child lists.
#include <algorithm>

#include "crypto/sodium.hpp"
#include "proto/pow.hpp"
#include "server/endpoints.hpp"
#include "server/service.hpp"
#include "server/wire.hpp"
#include "zv_version.hpp"

namespace zv::server {

namespace {

inline constexpr const char* k_server_name = "zv-server " ZV_VERSION;

using proto::audit::AuditAction;

// Gives the number of seconds a challenge stays open. Difficulty 20 means 1048576 hashes, 1048576
// / 250000 = 4, so 604 seconds; difficulty 30 gives 4294 more seconds, so 4894. The division
// rounds down, so below difficulty 18 the work adds nothing. The shift needs a difficulty under
// 64.
std::int64_t challenge_lifetime(std::uint8_t difficulty) {
    // Ten minutes, plus time for the expected 2^d hashes on a slow machine.
    std::int64_t work = static_cast<std::int64_t>((std::uint64_t{1} << difficulty) / 250000);
    // The cap keeps a high difficulty from producing a challenge that stays open almost without
    // end: at difficulty 40 the work term alone is 4398046 seconds.
    return std::min<std::int64_t>(600 + work, 7 * k_day);
}

std::string integrity_text(const proto::integrity::IntegrityError& e) { return e.message(); }

}  // namespace

http::Response capabilities(Env& env) {
    proto::api::Capabilities c;
    c.protocols = {std::string(proto::api::k_protocol)};
    c.formats = proto::api::Formats{1, 1, 1, 1, 1, 1};
    // Zero switches the feature off, so the field is left out rather than sent as 0. The idle
    // expiry below follows the same rule.
    if (env.options.pow_difficulty != 0) c.proof_of_work = proto::api::ProofOfWork{env.options.pow_difficulty};
    if (env.options.idle_expiry_days != 0) c.idle_expiry_days = env.options.idle_expiry_days;
    c.limits = env.options.limits;
    c.server = k_server_name;
    return reply(wire::write(c));
}

http::Response challenge(Env& env, const http::Request& req) {
    // The body is parsed only to refuse a malformed request; nothing in it shapes the challenge.
    auto body = wire::challenge_request(req.body);
    if (!body) return refuse(ErrorCode::InvalidRequest, "the challenge request is not valid: " + body.error());
    proto::pow::Challenge c;
    // This id is what commit_creation later marks as used, so each challenge needs its own.
    c.id = crypto::random_array<16>();
    c.difficulty = env.options.pow_difficulty;
    c.expires_at = env.now() + challenge_lifetime(c.difficulty);
    proto::api::ChallengeResponse r;
    // Nothing is stored here. The challenge is issued under env.challenge_key, and check_work
    // opens it with the same key, so changing the key makes outstanding challenges useless.
    r.challenge = c.issue(env.challenge_key);
    r.difficulty = c.difficulty;
    r.expires_at = c.expires_at;
    return reply(wire::write(r));
}

namespace {

// A creation request whose owner signature verified, with the body it signed.
struct Creation {
    proto::sig::SigParams sig;
    proto::api::CreateVaultRequest body;
    // The vault id followed by the request's own nonce, so equal nonces sent for different vaults
    // do not collide. It is filled in only after the signature has verified.
    NonceKey nonce{};
};

// The owner's signature over the request and the vault id it names; takes the request's nonce.
[[nodiscard]] std::expected<Creation, Refusal> validate_creation(Env& env, const http::Request& req, std::int64_t now) {
    // No vault is stored yet, so there is no saved key to check against. The key comes from the
    // body and counts only because the vault id must derive from it.
    if (!req.authorization) return refusal(ErrorCode::Unauthorized, "creating a vault must be signed by its owner");
    auto sig = signature(*req.authorization);
    if (!sig || !sig->actor.is_owner())
        return refusal(ErrorCode::Unauthorized, "the authorization header is not the owner's request signature");
    if (!within(sig->ts, now, env.options.freshness_secs))
        return refusal(ErrorCode::Unauthorized,
                       "the request was signed too far from the server's time; check the clock");

    auto body = wire::create_vault_request(req.body);
    if (!body) return refusal(ErrorCode::InvalidRequest, "the vault creation request is not valid: " + body.error());
    const auto& b = *body;
    // The id in the signature header, the id in the body and the id derived from the key must all
    // agree. Without the derivation check below, anyone could claim an id with a key of their own.
    if (!(b.vault_id == sig->vault))
        return refusal(ErrorCode::VaultIdMismatch, "the body names another vault than the signature");
    if (!(proto::ids::VaultId::from_owner_sign_pub(b.owner_sign_pub.bytes()) == b.vault_id))
        return refusal(ErrorCode::VaultIdMismatch, "the vault id does not derive from the owner's signing key");

    // The signature is checked over the raw body as received, not over the parsed record, along
    // with the method, target and conditional headers. Writing the record out again could change
    // bytes and break a good signature.
    proto::sig::RequestParts parts{req.method, req.target, crypto::as_bytes(req.body), req.if_match,
                                   req.if_none_match};
    std::string text = proto::sig::signing_input(sig->actor, sig->vault, sig->ts, sig->nonce, parts);
    if (!proto::integrity::verify_ed25519(b.owner_sign_pub, crypto::as_bytes(text), sig->sig, "request"))
        return refusal(ErrorCode::Unauthorized, "the request signature does not verify");
    // This empties sig and body, and b refers into body, so everything below reads from c.
    Creation c{std::move(*sig), std::move(*body), {}};
    std::copy(c.sig.vault.bytes().begin(), c.sig.vault.bytes().end(), c.nonce.begin());
    std::copy(c.sig.nonce.begin(), c.sig.nonce.end(), c.nonce.begin() + 16);
    // Taken last, so a request that fails an earlier check does not use up its nonce. Once taken
    // it is not given back: a refusal later in create_vault still means signing afresh.
    if (!env.replay.insert(c.nonce, c.sig.ts))
        return refusal(ErrorCode::Unauthorized, "this request was already received; sign each request afresh");
    return c;
}

// The proof of work the request carries, or none when the server asks none.
[[nodiscard]] std::expected<std::optional<proto::pow::Challenge>, Refusal> check_work(
    const Env& env, const proto::api::CreateVaultRequest& b, std::int64_t now) {
    // One without the other is refused even when the server asks for no work.
    if (b.challenge.has_value() != b.nonce.has_value())
        return refusal(ErrorCode::InvalidRequest, "a challenge and its nonce come together");
    if (!b.challenge) {
        if (env.options.pow_difficulty != 0)
            return refusal(ErrorCode::InvalidProofOfWork,
                           "creating a vault on this server needs a proof of work; ask for a challenge first");
        return std::nullopt;
    }
    // A challenge that was sent is checked even when the server asks for none, so a bad one is
    // refused rather than ignored.
    auto c = proto::pow::Challenge::open(*b.challenge, env.challenge_key, now);
    if (!c) {
        // Expiry has its own code so that a client can tell it should fetch a new challenge, not
        // that its answer was wrong.
        if (c.error().kind() == proto::pow::PowError::Expired)
            return refusal(ErrorCode::ChallengeExpired, "the challenge has expired; ask for a new one");
        return refusal(ErrorCode::InvalidProofOfWork, std::string(c.error().message()));
    }
    // The difficulty is the one inside the opened challenge, not the current option, so a changed
    // setting does not spoil work already under way.
    if (!proto::pow::verify(*b.challenge, c->difficulty, *b.nonce))
        return refusal(ErrorCode::InvalidProofOfWork, "the nonce does not solve the challenge");
    // Nothing is marked as used yet. The caller hands the challenge to commit_creation, which does
    // that in the same transaction as the vault.
    return *c;
}

// What is stored must be what every reader will check.
std::optional<Refusal> check_keys(const proto::api::CreateVaultRequest& b) {
    auto d = b.descriptor.verify_for(b.vault_id, b.owner_sign_pub);
    if (!d) return Refusal{ErrorCode::InvalidRequest, "the descriptor does not check: " + integrity_text(d.error())};
    // commit_creation stores the vault and this descriptor as generation 1 without looking again,
    // so any other number must be stopped here.
    if (d->generation != 1 || !(d->prev_hash == proto::ids::Hash32{}))
        return Refusal{ErrorCode::InvalidRequest, "a new vault's descriptor is generation 1 with no previous hash"};
    // The bundle is checked against the same signing key and vault id as the descriptor, so both
    // must come from the one owner.
    if (auto ok = b.owner_bundle.verify(b.owner_sign_pub, b.vault_id, proto::ids::TokenId{},
                                        proto::api::k_owner_bundle_code, 1);
        !ok)
        return Refusal{ErrorCode::InvalidRequest, "the owner bundle does not check: " + integrity_text(ok.error())};
    return std::nullopt;
}

// Stores the vault, its first descriptor and its audit row in one transaction.
std::optional<Refusal> commit_creation(Env& env, const Creation& c, const std::optional<proto::pow::Challenge>& solved,
                                       std::int64_t now) {
    const auto& b = c.body;
    auto id = b.vault_id.bytes();
    return in_write(env, [&](store::WriteTx& tx) -> std::optional<Refusal> {
        // An idle vault past its time gives way.
        if (auto expired = expire_vault(env, tx, id, false); !expired) return expired.error();
        AuditEntry entry;
        entry.action = AuditAction::VaultCreate;
        // This refusal and the next come before the challenge is marked, so solved work is not
        // spent on an id that cannot be created. Both leave a refused row in the audit log.
        if (tx.vault(id)) {
            if (auto ok = append_audit(tx, id, now, entry.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::Conflict, "a vault with this id already exists"};
        }
        // What its owner deleted stays gone: its tokens may not come back with it.
        if (tx.deleted_by_owner(id)) {
            if (auto ok = append_audit(tx, id, now, entry.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::Forbidden, std::string(proto::api::k_vault_deleted_message)};
        }
        if (solved) {
            store::Bytes cid(solved->id.begin(), solved->id.end());
            // Check and mark belong in one write transaction. Done apart, two requests carrying
            // the same challenge could both pass.
            if (tx.challenge_used(cid))
                return Refusal{ErrorCode::ChallengeReused, "this challenge was already used; ask for a new one"};
            // The expiry is kept with the id because the mark matters only until then; afterwards
            // check_work refuses the challenge as expired anyway.
            tx.use_challenge(cid, solved->expires_at);
        }
        store::Vault v;
        v.id = id;
        v.owner_sign_pub = b.owner_sign_pub.bytes();
        v.owner_box_pub = b.owner_box_pub.bytes();
        // Must equal the generation of the first descriptor below, since status looks the
        // descriptor up by the vault's generation.
        v.generation = 1;
        v.revision = 1;
        v.created_at = now;
        v.last_active_at = now;
        store::Descriptor first;
        first.generation = 1;
        first.descriptor = {b.descriptor.descriptor.bytes(),
                            store::Bytes(b.descriptor.sig.bytes().begin(), b.descriptor.sig.bytes().end())};
        first.owner_bundle = stored(b.owner_bundle);
        tx.create_vault(v, first);
        // validate_creation put the nonce into env.replay; this records it in the store as well,
        // together with the vault it created.
        tx.remember_nonce(store::Bytes(c.nonce.begin(), c.nonce.end()), c.sig.ts);
        if (auto ok = append_audit(tx, id, now, entry); !ok) return ok.error();
        return std::nullopt;
    });
}

}  // namespace

// Checks the signature, then the work, then the keys, and only then writes. The clock is read
// once, so freshness, challenge expiry, creation time and the reported expiry all rest on the same
// moment.
http::Response create_vault(Env& env, const http::Request& req) {
    std::int64_t now = env.now();
    auto c = validate_creation(env, req, now);
    if (!c) return refuse(c.error());
    auto solved = check_work(env, c->body, now);
    if (!solved) return refuse(solved.error());
    if (auto r = check_keys(c->body)) return refuse(*r);
    // Vaults cost their creator something even without a proof of work.
    if (!env.guards.creations.take(req.peer))
        return slow_down("this address created as many vaults as this server allows for now; try later");

    if (auto r = commit_creation(env, *c, *solved, now)) return refuse(*r);
    // The id may have belonged to an idle vault that the commit just cleared away, so activity
    // held under it must not carry over to the new one.
    env.activity.forget(c->body.vault_id.bytes());

    proto::api::CreateVaultResponse r;
    r.vault_id = c->body.vault_id;
    r.generation = 1;
    auto resp = reply(wire::write(r), 201);
    if (env.options.idle_expiry_days != 0) {
        r.expires_at = now + env.idle_secs();
        // The first reply already holds finished text, so setting the expiry means writing the
        // body again. The header is added after that, because the new response replaces the old
        // one.
        resp = reply(wire::write(r), 201);
        resp.headers.emplace_back("x-zv-expires-at", std::to_string(*r.expires_at));
    }
    return resp;
}

http::Response status(Env& env, const Caller& caller) {
    // Decided once and used for the read, the reply and the audit row, so the three cannot
    // disagree.
    bool with_tokens = may(caller, Right::Tokens);
    proto::api::VaultStatus s;
    std::optional<store::Descriptor> current;
    store::Vault v;
    std::vector<store::Token> tokens;
    std::uint64_t configs = 0;
    // All reads share one snapshot, so the descriptor belongs to the generation reported beside
    // it. The vault is read again because caller.vault was loaded earlier; if it has gone since,
    // current stays empty and the request is refused below.
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            auto fresh = tx.vault(caller.vault.id);
            if (!fresh) return;
            v = *fresh;
            current = tx.descriptor(v.id, v.generation);
            if (with_tokens) tokens = tx.tokens(v.id);
            configs = tx.live_names(v.id, store::Kind::Config);
        }))
        return refuse(*r);
    if (!current) return refuse(ErrorCode::Unauthorized, "the server does not know this vault");

    std::int64_t now = env.now();
    s.vault_id = caller.vault_id();
    s.generation = v.generation;
    s.revision = v.revision;
    s.owner_sign_pub = proto::ids::Key32(v.owner_sign_pub);
    s.owner_box_pub = proto::ids::Key32(v.owner_box_pub);
    s.descriptor = signed_descriptor(*current);
    s.config_count = static_cast<std::uint32_t>(configs);
    s.created_at = v.created_at;
    // The larger value wins, so a stored time ahead of this clock is not moved back.
    s.last_active_at = std::max(v.last_active_at, now);  // this request is activity
    if (env.options.idle_expiry_days != 0) s.expires_at = now + env.idle_secs();
    s.bytes_used = v.bytes_used;
    s.limits = env.options.limits;
    if (with_tokens) {
        std::vector<proto::api::TokenSummary> list;
        for (const auto& t : tokens) {
            proto::api::TokenSummary ts;
            ts.token_id = proto::ids::TokenId(t.id);
            ts.scope = proto::api::TolerantScope::known(*proto::api::Scope::from_position(t.scope));
            ts.created_at = t.created_at;
            ts.expires_at = t.expires_at;
            ts.box_pub = proto::ids::Key32(t.box_pub);
            // No allow list and an empty one are different answers: the first leaves the field
            // unset, the second sends an empty list.
            if (t.allow_list) {
                std::vector<proto::ids::NameHmac> allow;
                for (const auto& h : *t.allow_list) allow.emplace_back(h);
                ts.allow_list = std::move(allow);
            }
            if (t.allow_names) ts.allow_names = proto::ids::B64(*t.allow_names);
            list.push_back(std::move(ts));
        }
        // Set only for callers with the right, so an absent list means "not shown to you" and an
        // empty one means there are no tokens.
        s.tokens = std::move(list);
    }
    // An admin token listing the tokens is on record; the owner's status carries the list as a
    // matter of course (every owner opening reads it), and is not.
    if (with_tokens && caller.token) {
        AuditEntry e;
        e.actor = caller.actor();
        e.action = AuditAction::TokenList;
        // Written before the reply, so if the row cannot be recorded the list is not handed out.
        if (auto r = audit_only(env, caller, e)) return refuse(*r);
    }
    if (caller.is_owner()) s.owner_bundle = signed_bundle(current->owner_bundle);
    return reply(wire::write(s));
}

http::Response delete_vault(Env& env, const Caller& caller, const http::Request& req) {
    Audited op(env, caller, AuditAction::VaultDelete);
    // An "if-match" names the revision the deleter last copied from; anything written since
    // refuses the deletion, so that write is not lost with the vault.
    std::optional<std::uint64_t> revision;
    // With neither header, revision stays empty and the vault is deleted whatever its revision.
    if (req.if_match || req.if_none_match) {
        auto pre = precondition(req);
        // A precondition that parsed but holds no match came from if-none-match, which has no
        // meaning for a deletion.
        if (pre && !pre->match) pre = refusal(ErrorCode::InvalidRequest, "deleting a vault takes if-match, not if-none-match");
        if (!pre) return op.refused(pre.error());
        revision = pre->match;
    }
    // The right and the revision are tested inside the write transaction, against the vault as it
    // is now. With if-match 7 and a vault at revision 9, the deletion is refused and the refusal
    // is audited.
    auto r = in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
        if (!may(caller, Right::Owner)) {
            if (auto ok = append_audit(tx, v.id, env.now(), op.row.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::Forbidden, "only the owner may delete a vault, not " + describe(caller)};
        }
        if (revision && *revision != v.revision) {
            if (auto ok = append_audit(tx, v.id, env.now(), op.row.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::PreconditionFailed, "the vault is at revision " + std::to_string(v.revision) +
                                                              ", not " + std::to_string(*revision) +
                                                              "; it changed since the deleter last read it"};
        }
        tx.delete_vault(v.id);
        // Leaves a mark that outlives the vault: commit_creation asks deleted_by_owner and refuses
        // to create the id again.
        tx.remember_deleted(v.id, v.owner_sign_pub, env.now());
        if (auto ok = append_audit(tx, v.id, env.now(), op.row); !ok) return ok.error();
        return std::nullopt;
    });
    if (r) return refuse(*r);
    return reply("{\"vault_id\":\"" + caller.vault_id().to_hex() + "\"}");
}

http::Response descriptors(Env& env, const Caller& caller, const Route& route) {
    // The upper bound is the largest 32-bit value, so the cast below loses nothing.
    auto after = query_number(route, "after", 0, 0xFFFFFFFFu);
    if (!after) return refuse(after.error());
    proto::api::DescriptorList list;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            for (const auto& d : tx.descriptors_after(caller.vault.id, static_cast<std::uint32_t>(*after)))
                list.descriptors.push_back(signed_descriptor(d));
        }))
        return refuse(*r);
    return reply(wire::write(list));
}

// Unlike children_put, a refusal here writes no audit row.
http::Response children_get(Env& env, const Caller& caller) {
    if (!may(caller, Right::Owner))
        return refuse(ErrorCode::Forbidden, "only the owner may read the child list, not " + describe(caller));
    std::optional<store::Children> ch;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) { ch = tx.children(caller.vault.id); })) return refuse(*r);
    // Absence means that no list was ever written, which the owner must be able to tell from a
    // list that is stored.
    if (!ch) return refuse(ErrorCode::NotFound, "this vault has no child list yet");
    proto::children::ChildrenBlob blob;
    blob.version = ch->version;
    blob.ct = proto::ids::B64(ch->ct);
    if (auto s = proto::ids::Sig64::from_bytes(ch->sig)) blob.sig = *s;
    return reply(wire::write(blob));
}

http::Response children_put(Env& env, const Caller& caller, const http::Request& req) {
    Audited op(env, caller, AuditAction::ChildrenWrite);
    if (auto no = op.owner_only("write the child list")) return *no;
    auto pre = precondition(req);
    if (!pre) return op.refused(pre.error());
    auto blob = wire::children_blob(req.body);
    if (!blob) return op.refused({ErrorCode::InvalidRequest, "the child list is not valid: " + blob.error()});
    // Filled in before the signature check, so a row for a refused write also shows which version
    // and ciphertext were offered. The hash identifies the content without putting it in the log.
    op.row.version = blob->version;
    op.row.ct_hash = proto::ids::Hash32(crypto::sha256(blob->ct.view()));
    if (auto ok = blob->verify(caller.vault_id(), proto::ids::Key32(caller.vault.owner_sign_pub)); !ok)
        return op.refused({ErrorCode::InvalidRequest, "the child list does not check: " + ok.error().message()});

    auto r = in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
        // Read inside the write transaction: of two writers who both saw version 4 and send
        // version 5, the second is compared with the 5 that the first stored.
        auto current = tx.children(v.id);
        if (auto no = next_version_refused("the child list", current ? std::optional(current->version) : std::nullopt,
                                           *pre, blob->version)) {
            if (auto ok = append_audit(tx, v.id, env.now(), op.row.refused()); !ok) return ok.error();
            return no;
        }
        tx.put_children(v.id, {blob->version, blob->ct.bytes(),
                               store::Bytes(blob->sig.bytes().begin(), blob->sig.bytes().end())});
        changed(tx, v);
        if (auto ok = append_audit(tx, v.id, env.now(), op.row); !ok) return ok.error();
        return std::nullopt;
    });
    if (r) return refuse(*r);
    return reply("{\"version\":" + std::to_string(blob->version) + "}");
}

}  // namespace zv::server
