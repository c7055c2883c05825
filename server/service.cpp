#include "server/service.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <thread>

#include "crypto/sodium.hpp"
#include "proto/integrity.hpp"
#include "server/endpoints.hpp"
#include "server/wire.hpp"

namespace zv::server {

namespace {

constexpr const char* k_challenge_key = "challenge_key";
constexpr const char* k_not_a_signature = "the authorization header is not a request signature";
constexpr const char* k_signed_before_start =
    "this read was signed before the server started; sign it afresh after the wait";

constexpr const char* k_credential_rate = "this credential sends more requests than this server takes; slow down";

constexpr const char* k_expiry_failed = "an idle vault could not be expired: ";

// How far one request may move the test clock either way: a century, far past any lifetime the
// server keeps, and far short of where its sums of times would overflow.
constexpr std::int64_t k_clock_reach = 100LL * 365 * 24 * 60 * 60;
constexpr const char* k_clock_too_far = "advance must lie within 3153600000 seconds (100 years) either way";

Refusal unauthorized(std::string message) { return {ErrorCode::Unauthorized, std::move(message)}; }

bool verifies(const http::Request& req, const proto::sig::SigParams& sig, const proto::ids::Key32& key) {
    proto::sig::RequestParts parts{req.method, req.target, crypto::as_bytes(req.body), req.if_match,
                                   req.if_none_match};
    std::string text = proto::sig::signing_input(sig.actor, sig.vault, sig.ts, sig.nonce, parts);
    return proto::integrity::verify_ed25519(key, crypto::as_bytes(text), sig.sig, "request").has_value();
}

// Whether the operation appends to the vault's audit log.
bool audited(Op op) {
    switch (op) {
    case Op::List:
    case Op::Versions:
    case Op::Descriptors:
    case Op::Audit:
    case Op::TokenSelf:
    case Op::ChildrenGet:
    // The revoked-token list keeps no row: the revocations themselves are audited.
    case Op::RevokedGet:
    case Op::RevokedPut:
        return false;
    default:
        return true;
    }
}

// Expires those of `ids` still idle, as a store write: a row that cannot be made keeps nothing.
[[nodiscard]] std::expected<void, std::string> expiring(Env& env, store::WriteTx& tx,
                                                       const std::vector<store::Id16>& ids) {
    for (const auto& id : ids)
        if (auto done = expire_vault(env, tx, id, false); !done) return std::unexpected(done.error().message);
    return {};
}

// The key of the credential a signature names, before it is checked.
std::string claimed_credential(const proto::sig::SigParams& sig) {
    std::optional<store::Id16> token;
    if (const auto& t = sig.actor.token_id()) token = t->bytes();
    return credential_key(sig.vault.bytes(), token);
}

}  // namespace

Service::Service(const Options& options, store::Store& store, Warn warn)
    : warn_(std::move(warn)), guards_(options), env_{options, store, clock_, replay_, activity_, guards_, {}} {}

std::expected<void, std::string> Service::init() {
    std::optional<store::Bytes> key;
    bool first_start = false;
    auto err = env_.store.write([&](store::WriteTx& tx) -> std::expected<void, std::string> {
        key = tx.meta(k_challenge_key);
        if (!key) {
            first_start = true;
            auto fresh = crypto::random_array<32>();
            key = store::Bytes(fresh.begin(), fresh.end());
            tx.set_meta(k_challenge_key, *key);
        }
        return {};
    });
    if (err) return std::unexpected(*err);
    if (key->size() != 32) return std::unexpected(std::string("the stored challenge key is damaged"));
    std::copy(key->begin(), key->end(), env_.challenge_key.begin());

    if (!first_start) {
        started_at_ = env_.now();
        // Reads signed in this second may have reached a server before this one; clients whose
        // clocks agree with ours are then never asked to wait.
        while (env_.now() <= started_at_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Nonces of changing requests survive a restart, so those cannot be replayed across one.
    std::int64_t since = env_.now() - env_.options.freshness_secs - 1;
    err = env_.store.read([&](store::ReadTx& tx) {
        for (const auto& [k, ts] : tx.nonces_since(since)) {
            if (k.size() != 32) continue;
            NonceKey nk{};
            std::copy(k.begin(), k.end(), nk.begin());
            replay_.insert(nk, ts);
        }
    });
    if (err) return std::unexpected(*err);
    return {};
}

std::size_t Service::body_cap(const std::string& method, const std::string& path) const {
    const auto& l = env_.options.limits;
    // Base64 grows bytes by a third; the rest is room for the other members.
    std::uint64_t value = std::max<std::uint64_t>(l.max_value_bytes, l.max_config_bytes);
    std::uint64_t cap = (value + 4096) * 4 / 3 + 64 * 1024;
    if (method == "POST" && path == "/v1/vault/rotations") {
        // Every stored version travels in a rotation.
        std::uint64_t versions = static_cast<std::uint64_t>(l.max_names) * l.max_versions +
                                 static_cast<std::uint64_t>(l.max_configs) * l.max_config_versions;
        cap = l.max_vault_bytes * 4 / 3 + versions * 2048 + static_cast<std::uint64_t>(l.max_tokens) * 1024 +
              1024 * 1024;
    }
    if (method == "GET") cap = 64 * 1024;
    // What anyone may send unsigned (or signed by a key the server learns from the body) is small.
    if (method == "POST" && (path == "/v1/vaults" || path == "/v1/challenges" || path == "/v1/tokens/report"))
        cap = 16 * 1024;
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::uint64_t{1} << 31));
}

std::optional<http::Response> Service::admit(http::Request& req, std::uint64_t length) {
    auto r = route(req.method, req.path, req.query, env_.options.test_controls);
    if (!r) return refuse(r.error());
    if (req.repeated_header)
        return refuse(ErrorCode::InvalidRequest, "the " + *req.repeated_header + " header is given more than once");
    if (length > body_cap(req.method, req.path)) {
        auto code = r->op == Op::Put && r->kind == store::Kind::Config ? ErrorCode::ConfigTooLarge
                                                                       : ErrorCode::ValueTooLarge;
        return refuse(code, "the request body is larger than this server accepts (" +
                                std::to_string(body_cap(req.method, req.path)) + " bytes)");
    }
    if (credential_spent(req, *r)) return slow_down(k_credential_rate);
    if (!guards_.per_address.take(req.peer))
        return slow_down("this address sends more requests than this server takes; slow down");
    if (length == 0 || !(r->signed_request() || r->op == Op::CreateVault)) return std::nullopt;

    // A body is read only for a request signed by someone this server knows, at a fresh time;
    // the signature itself covers the body and is checked once it is in.
    if (!req.authorization) return refuse(unauthorized("this request must be signed"));
    auto sig = signature(*req.authorization);
    if (!sig) return refuse(unauthorized(k_not_a_signature));
    std::int64_t now = env_.now();
    if (!within(sig->ts, now, env_.options.freshness_secs))
        return refuse(unauthorized("the request was signed too far from the server's time; check the clock"));
    // Its body's memory is charged to the vault and actor it names, besides its address. Anyone
    // may name them until the body is in, so bodies from addresses the credential has not signed
    // from lately draw on a share of their own, which leaves its own clients theirs.
    std::string credential = sig->vault.to_hex() + "/" + sig->actor.to_string();
    const bool known = guards_.signed_from.has(claimed_credential(*sig), req.peer);
    if (!known) credential += " unproven";
    if (r->op == Op::CreateVault) {
        if (!sig->actor.is_owner())
            return refuse(unauthorized("the authorization header is not the owner's request signature"));
        req.credential = credential;
        return std::nullopt;
    }
    bool exists = false;
    auto err = env_.store.read([&](store::ReadTx& tx) {
        auto v = tx.vault(sig->vault.bytes());
        if (!v || env_.expired(*v, now)) return;
        if (const auto& t = sig->actor.token_id()) {
            auto token = tx.token(v->id, t->bytes());
            exists = token && !token->revoked;
        } else {
            exists = true;
        }
    });
    if (err) return refuse(ErrorCode::Unavailable, k_store_failed);
    if (!exists) return refuse(unauthorized("the server does not know this vault, or this token"));
    req.credential = credential;
    req.known_sender = known;
    return std::nullopt;
}

http::Response Service::fault(http::Fault fault, const std::string& message) {
    switch (fault) {
    case http::Fault::Malformed:
        return refuse(ErrorCode::InvalidRequest, message);
    case http::Fault::HeadTooLarge: {
        auto r = refuse(ErrorCode::InvalidRequest, message);
        r.status = 431;
        return r;
    }
    case http::Fault::Timeout: {
        auto r = refuse(ErrorCode::InvalidRequest, message);
        r.status = 408;
        return r;
    }
    case http::Fault::AddressFull:
        return slow_down(message);
    case http::Fault::Busy:
    case http::Fault::Full:
        break;
    }
    auto r = refuse(ErrorCode::Unavailable, message);
    r.headers.emplace_back("retry-after", "1");
    return r;
}

std::optional<http::Response> Service::handle(const http::Request& req, const http::Later& later) {
    try {
        auto r = route(req.method, req.path, req.query, env_.options.test_controls);
        if (!r) return refuse(r.error());
        if (req.repeated_header)
            return refuse(ErrorCode::InvalidRequest, "the " + *req.repeated_header + " header is given more than once");
        if (req.body_too_large) {
            auto code = r->op == Op::Put && r->kind == store::Kind::Config ? ErrorCode::ConfigTooLarge
                                                                           : ErrorCode::ValueTooLarge;
            return refuse(code, "the request body is larger than this server accepts (" +
                                    std::to_string(body_cap(req.method, req.path)) + " bytes)");
        }
        return dispatch(req, *r, later);
    } catch (const std::exception& e) {
        return refuse(ErrorCode::Internal, std::string("the server failed: ") + e.what());
    }
}

std::optional<http::Response> Service::dispatch(const http::Request& req, const Route& r, const http::Later& later) {
    switch (r.op) {
    case Op::Capabilities:
        return capabilities(env_);
    case Op::Challenge:
        return challenge(env_, req);
    case Op::CreateVault:
        return create_vault(env_, req);
    case Op::ReportToken:
        return report_token(env_, req);
    case Op::TestClock:
        return test_clock(req);
    case Op::TestExpire:
        return test_expire(req);
    default:
        break;
    }

    // A record read finds its record in the snapshot that finds the caller.
    std::optional<store::Record> preloaded;
    std::function<void(store::ReadTx&, const Caller&)> also;
    if (r.op == Op::Record)
        also = [&](store::ReadTx& tx, const Caller& who) { preloaded = read_record(tx, who, r); };
    auto caller = authenticate(req, also);
    if (!caller) return refuse(caller.error());
    const Caller& c = *caller;
    // Each credential spends its own allowance, refusals included: no token's rows cost the owner.
    if (audited(r.op) && !guards_.audit_rows.take(c.credential()))
        return slow_down("this credential wrote as many audit rows as this server allows for now; try later");

    // Every authenticated request is activity and pushes the vault's expiry forward.
    std::int64_t now = env_.now();
    if (auto no = remember_ahead(c, now)) return refuse(*no);
    std::optional<std::string> expires;
    if (env_.options.idle_expiry_days != 0) expires = std::to_string(now + env_.idle_secs());
    if (r.op == Op::Record || r.op == Op::Put || r.op == Op::Delete) {
        // The activity is stored with the request's audit row, before the reply. A write waits
        // for its commit in the store's queue, not on this thread: a burst of one credential's
        // writes holds no loop that serves the others.
        std::optional<std::int64_t> touch;
        if (env_.activity.due(c.vault.id, now)) touch = now;
        auto answer = [later, expires](http::Response resp) {
            if (expires && resp.status != 401) resp.headers.emplace_back("x-zv-expires-at", *expires);
            later(std::move(resp));
        };
        if (r.op == Op::Record) record(env_, c, r, preloaded, touch, std::move(answer));
        else write_record(env_, c, r, req, touch, std::move(answer));
        return std::nullopt;
    }

    http::Response resp;
    switch (r.op) {
    case Op::Status:
        resp = status(env_, c);
        break;
    case Op::DeleteVault:
        resp = delete_vault(env_, c, req);
        break;
    case Op::Descriptors:
        resp = descriptors(env_, c, r);
        break;
    case Op::ChildrenGet:
        resp = children_get(env_, c);
        break;
    case Op::ChildrenPut:
        resp = children_put(env_, c, req);
        break;
    case Op::RevokedGet:
        resp = revoked_get(env_, c);
        break;
    case Op::RevokedPut:
        resp = revoked_put(env_, c, req);
        break;
    case Op::Rotate:
        resp = rotate(env_, c, req);
        break;
    case Op::RegisterToken:
        resp = register_token(env_, c, req);
        break;
    case Op::TokenSelf:
        resp = token_self(env_, c);
        break;
    case Op::Revoke:
        resp = revoke(env_, c, r);
        break;
    case Op::List:
        resp = list(env_, c, r);
        break;
    case Op::Versions:
        resp = versions(env_, c, r);
        break;
    case Op::Audit:
        resp = audit(env_, c, r);
        break;
    default:
        return refuse(ErrorCode::Internal, "the server has no handler for this endpoint");
    }

    if (r.op != Op::DeleteVault) {
        if (env_.activity.due(c.vault.id, now)) {
            // Stored before the reply, so the next request already counts it.
            auto id = c.vault.id;
            auto touch = [id, now](store::WriteTx& tx) -> std::expected<void, std::string> {
                tx.touch(id, now);
                return {};
            };
            if (env_.store.write(touch, store::Sync::Committed))
                env_.activity.forget(id);  // not stored: the next request tries again
        }
        if (expires && resp.status != 401) resp.headers.emplace_back("x-zv-expires-at", *expires);
    } else {
        env_.activity.forget(c.vault.id);
    }
    return resp;
}

std::expected<Caller, Refusal> Service::authenticate(const http::Request& req,
                                                     const std::function<void(store::ReadTx&, const Caller&)>& also) {
    if (!req.authorization) return std::unexpected(unauthorized("this request must be signed"));
    auto sig = signature(*req.authorization);
    if (!sig) return std::unexpected(unauthorized(k_not_a_signature));
    std::int64_t now = env_.now();
    if (!within(sig->ts, now, env_.options.freshness_secs))
        return std::unexpected(unauthorized("the request was signed at " + std::to_string(sig->ts) +
                                            ", too far from the server's time " + std::to_string(now) +
                                            "; check the clock"));

    Caller caller;
    caller.sig = *sig;
    caller.read = req.method == "GET";
    bool found = false;
    bool expired = false;
    std::optional<store::Deleted> deleted;
    auto store_error = env_.store.read([&](store::ReadTx& tx) {
        auto v = tx.vault(sig->vault.bytes());
        if (!v) {
            if (sig->actor.is_owner()) deleted = tx.deleted_by_owner(sig->vault.bytes());
            return;
        }
        if (env_.expired(*v, now)) {
            expired = true;
            return;
        }
        caller.vault = *v;
        found = true;
        if (const auto& t = sig->actor.token_id()) caller.token = tx.token(v->id, t->bytes());
        if (also) also(tx, caller);
    });
    if (store_error) return std::unexpected(Refusal{ErrorCode::Unavailable, k_store_failed});
    if (expired) {
        auto id = sig->vault.bytes();
        Env* env = &env_;
        env_.store.write_then(
            [env, id](store::WriteTx& tx) { return expiring(*env, tx, {id}); }, store::Sync::Committed,
            [warn = warn_](std::optional<std::string> err) {
                if (err && warn) warn(k_expiry_failed + *err);
            });
    }
    if (!found) {
        // Only the deleted vault's owner learns that it was deleted rather than never known.
        if (deleted && deleted->owner_sign_pub && verifies(req, *sig, proto::ids::Key32(*deleted->owner_sign_pub)))
            return std::unexpected(unauthorized(std::string(proto::api::k_vault_deleted_message)));
        return std::unexpected(unauthorized("the server does not know this vault"));
    }

    proto::ids::Key32 key(caller.vault.owner_sign_pub);
    if (sig->actor.token_id()) {
        if (!caller.token || caller.token->revoked)
            return std::unexpected(unauthorized("the server does not know this token, or it was revoked"));
        key = proto::ids::Key32(caller.token->auth_pub);
    }

    if (!verifies(req, *sig, key)) return std::unexpected(unauthorized("the request signature does not verify"));

    // The window of reads seen before the start is gone: a read signed by then is refused, and the
    // client signs afresh once its clock has passed the start.
    if (req.method == "GET" && sig->ts <= started_at_) {
        Refusal wait{ErrorCode::RateLimited, k_signed_before_start};
        wait.retry_after = static_cast<std::uint64_t>(started_at_ - sig->ts) + 1;
        return std::unexpected(std::move(wait));
    }

    if (!env_.replay.insert(caller.nonce_key(), sig->ts))
        return std::unexpected(unauthorized("this request was already received; sign each request afresh"));
    if (auto no = charge(req, caller)) return std::unexpected(std::move(*no));

    if (caller.token && caller.token->expires_at <= now)
        return std::unexpected(Refusal{ErrorCode::TokenExpired, "this token expired at " +
                                                                    std::to_string(caller.token->expires_at)});
    return caller;
}

bool Service::credential_spent(const http::Request& req, const Route& r) {
    if (!r.signed_request() || !req.authorization) return false;
    auto sig = signature(*req.authorization);
    if (!sig) return false;
    // Only requests whose signature verified ever empty a credential's bucket, so a claim alone
    // cannot hold anyone back; once empty, its requests are turned away before costing a check.
    return !guards_.per_credential.has(claimed_credential(*sig));
}

std::optional<Refusal> Service::charge(const http::Request& req, const Caller& caller) {
    // A verified request with a fresh nonce is its credential's own: charged to it, and the
    // address gets back what its head paid, so one credential ignoring its refusals uses up
    // nothing of the others that share its address.
    guards_.per_address.give(req.peer);
    guards_.signed_from.note(caller.credential(), req.peer);
    if (guards_.per_credential.take(caller.credential())) return std::nullopt;
    return Refusal{ErrorCode::RateLimited, k_credential_rate, 0, {}, 1};
}

std::optional<Refusal> Service::remember_ahead(const Caller& caller, std::int64_t now) {
    // Reads signed at or before the start are refused after a restart, and changes keep their
    // nonces; a request signed ahead of the clock could come back after a restart, so its nonce
    // is stored before it is served.
    if (caller.sig.ts <= now) return std::nullopt;
    auto key = caller.nonce_key();
    auto remember = [key, ts = caller.sig.ts](store::WriteTx& tx) -> std::expected<void, std::string> {
        tx.remember_nonce(store::Bytes(key.begin(), key.end()), ts);
        return {};
    };
    if (env_.store.write(remember, store::Sync::Committed)) return Refusal{ErrorCode::Unavailable, k_store_failed};
    return std::nullopt;
}

std::expected<bool, Refusal> expire_vault(Env& env, store::WriteTx& tx, const store::Id16& vault, bool force) {
    auto v = tx.vault(vault);
    std::int64_t now = env.now();
    if (!v || (!force && !env.expired(*v, now))) return false;
    tx.delete_vault(vault);
    AuditEntry e;
    e.action = proto::audit::AuditAction::VaultExpire;
    if (auto ok = append_audit(tx, vault, now, e); !ok) return std::unexpected(ok.error());
    env.activity.forget(vault);
    return true;
}

std::optional<std::string> Service::housekeeping() {
    std::int64_t now = env_.now();
    std::int64_t oldest = now - env_.options.freshness_secs - 1;
    replay_.forget_before(oldest);
    for (Buckets* b : {&guards_.per_address, &guards_.per_credential, &guards_.creations, &guards_.audit_rows})
        b->forget_full();
    guards_.signed_from.forget_old();
    std::vector<store::Id16> idle;
    if (env_.options.idle_expiry_days != 0) {
        auto err = env_.store.read([&](store::ReadTx& tx) { idle = tx.idle_vaults(now - env_.idle_secs()); });
        if (err) return "idle vaults could not be listed: " + *err;
    }
    Env* env = &env_;
    auto err = env_.store.write([env, idle, oldest, now](store::WriteTx& tx) -> std::expected<void, std::string> {
        if (auto expired = expiring(*env, tx, idle); !expired) return expired;
        tx.prune(oldest, now);
        return {};
    });
    if (err) return "idle vaults could not be expired, nor old nonces and challenges pruned: " + *err;
    return std::nullopt;
}

void Service::scheduled_housekeeping() {
    if (auto failed = housekeeping(); failed && warn_) warn_(*failed);
}

http::Response Service::test_clock(const http::Request& req) {
    auto v = json::parse(req.body);
    std::optional<std::int64_t> advance;
    if (v) {
        if (auto o = json::Object::from(*v)) {
            if (auto a = o->get<std::int64_t>("advance")) advance = *a;
        }
    }
    if (!advance) return refuse(ErrorCode::InvalidRequest, "the body must be {\"advance\": SECONDS}");
    if (*advance > k_clock_reach || *advance < -k_clock_reach) return refuse(ErrorCode::InvalidRequest, k_clock_too_far);
    clock_.advance(*advance);
    if (housekeeping()) return refuse(ErrorCode::Unavailable, k_store_failed);
    return reply("{\"now\":" + std::to_string(env_.now()) + "}");
}

http::Response Service::test_expire(const http::Request& req) {
    auto v = json::parse(req.body);
    std::optional<proto::ids::VaultId> id;
    if (v) {
        if (auto o = json::Object::from(*v)) {
            if (auto s = o->get<std::string>("vault_id")) {
                if (auto parsed = proto::ids::VaultId::from_hex(*s)) id = *parsed;
            }
        }
    }
    if (!id) return refuse(ErrorCode::InvalidRequest, "the body must be {\"vault_id\": HEX}");
    bool done = false;
    auto raw = id->bytes();
    if (auto r = in_write(env_, [&](store::WriteTx& tx) -> std::optional<Refusal> {
            auto expired = expire_vault(env_, tx, raw, true);
            if (!expired) return expired.error();
            done = *expired;
            return std::nullopt;
        }))
        return refuse(*r);
    if (!done) return refuse(ErrorCode::NotFound, "there is no such vault");
    return reply("{\"expired\":\"" + id->to_hex() + "\"}");
}

// ---- helpers shared by the endpoints ----

[[nodiscard]] std::expected<Precondition, Refusal> precondition(const http::Request& req) {
    if (req.if_match && req.if_none_match)
        return refusal(ErrorCode::InvalidRequest, "send either if-match or if-none-match, not both");
    if (req.if_none_match) {
        if (*req.if_none_match != "*")
            return refusal(ErrorCode::InvalidRequest, "if-none-match takes only *");
        return Precondition{};
    }
    if (req.if_match) {
        const std::string& t = *req.if_match;
        std::uint64_t v = 0;
        bool digits = !t.empty() && t.size() <= 20 && std::all_of(t.begin(), t.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (digits) {
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            digits = ec == std::errc() && p == t.data() + t.size();
        }
        if (!digits) return refusal(ErrorCode::InvalidRequest, "if-match takes a version number");
        return Precondition{v};
    }
    return refusal(ErrorCode::PreconditionRequired,
                   "a write needs if-match with the version it replaces, or if-none-match: *");
}

std::optional<Refusal> next_version_refused(std::string_view what, std::optional<std::uint64_t> current,
                                            const Precondition& pre, std::uint64_t next) {
    if (pre.match ? current != pre.match : current.has_value())
        return Refusal{ErrorCode::PreconditionFailed,
                       std::string(what) + " is at " +
                           (current ? "version " + std::to_string(*current) : std::string("no version")) +
                           ", not what the write expected"};
    const std::uint64_t due = current ? *current + 1 : 1;
    if (next != due)
        return Refusal{ErrorCode::VersionMismatch, std::string(what) + "'s next version is " + std::to_string(due)};
    return std::nullopt;
}

namespace {

// The store write of a job: it stores the job's refusal in `out`, and an `internal` one rolls
// back what the job wrote.
store::WriteFn answering(WriteJob fn, std::shared_ptr<std::optional<Refusal>> out) {
    return [fn = std::move(fn), out = std::move(out)](store::WriteTx& tx) -> std::expected<void, std::string> {
        *out = fn(tx);
        if (*out && (*out)->code == ErrorCode::Internal) return std::unexpected((*out)->message);
        return {};
    };
}

// What a finished job answers: its own `internal` refusal before the store's failure.
std::optional<Refusal> outcome(const std::optional<std::string>& err, std::optional<Refusal> out) {
    if (out && out->code == ErrorCode::Internal) return out;
    if (err) return Refusal{ErrorCode::Unavailable, k_store_failed};
    return out;
}

// The write job of in_vault.
WriteJob vault_job(Env& env, const Caller& caller, VaultJob fn) {
    std::optional<store::Id16> token;
    if (caller.token) token = caller.token->id;
    // The nonce of a change or a refused change outlives a restart, so it cannot be replayed
    // across one; reads signed by the start are refused after it, and those signed ahead of the
    // clock keep their nonces on their own.
    std::optional<NonceKey> nonce;
    if (!caller.read) nonce = caller.nonce_key();
    return [&env, id = caller.vault.id, token, nonce, ts = caller.sig.ts,
            fn = std::move(fn)](store::WriteTx& tx) -> std::optional<Refusal> {
        auto v = tx.vault(id);
        if (!v || env.expired(*v, env.now())) return unauthorized("the server does not know this vault");
        if (token) {
            auto t = tx.token(v->id, *token);
            if (!t || t->revoked) return unauthorized("the server does not know this token, or it was revoked");
        }
        if (nonce) tx.remember_nonce(store::Bytes(nonce->begin(), nonce->end()), ts);
        return fn(tx, *v);
    };
}

}  // namespace

std::optional<Refusal> in_write(Env& env, const WriteJob& fn, store::Sync sync) {
    auto out = std::make_shared<std::optional<Refusal>>();
    auto err = env.store.write(answering(fn, out), sync);
    return outcome(err, std::move(*out));
}

std::optional<Refusal> in_vault(Env& env, const Caller& caller, const VaultJob& fn, store::Sync sync) {
    return in_write(env, vault_job(env, caller, fn), sync);
}

void in_vault_then(Env& env, const Caller& caller, VaultJob fn, store::Sync sync,
                   std::function<void(std::optional<Refusal>)> done) {
    auto out = std::make_shared<std::optional<Refusal>>();
    env.store.write_then(answering(vault_job(env, caller, std::move(fn)), out), sync,
                         [out, done = std::move(done)](std::optional<std::string> err) {
                             done(outcome(err, std::move(*out)));
                         },
                         caller.credential());
}

std::optional<Refusal> snapshot(Env& env, const std::function<void(store::ReadTx&)>& fn) {
    if (env.store.read(fn)) return Refusal{ErrorCode::Unavailable, k_store_failed};
    return std::nullopt;
}

void changed(store::WriteTx& tx, const store::Vault& vault) { tx.set_revision(vault.id, vault.revision + 1); }

std::optional<Refusal> audit_only(Env& env, const Caller& caller, const AuditEntry& entry) {
    return in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
        if (auto ok = append_audit(tx, v.id, env.now(), entry); !ok) return ok.error();
        return std::nullopt;
    }, store::Sync::Committed);
}

Audited::Audited(Env& env, const Caller& caller, proto::audit::AuditAction action) : env_(env), caller_(caller) {
    row.actor = caller.actor();
    row.action = action;
}

http::Response Audited::refused(const Refusal& r) const {
    if (auto s = audit_only(env_, caller_, row.refused())) return refuse(*s);
    return refuse(r);
}

std::optional<http::Response> Audited::owner_only(std::string_view what) const {
    if (may(caller_, Right::Owner)) return std::nullopt;
    return refused({ErrorCode::Forbidden, "only the owner may " + std::string(what) + ", not " + describe(caller_)});
}

proto::descriptor::SignedDescriptor signed_descriptor(const store::Descriptor& d) {
    proto::descriptor::SignedDescriptor s;
    s.descriptor = proto::ids::B64(d.descriptor.bytes);
    if (auto sig = proto::ids::Sig64::from_bytes(d.descriptor.sig)) s.sig = *sig;
    return s;
}

proto::api::SignedBundle signed_bundle(const store::Signed& b) {
    proto::api::SignedBundle s;
    s.sealed = proto::ids::B64(b.bytes);
    if (auto sig = proto::ids::Sig64::from_bytes(b.sig)) s.sig = *sig;
    return s;
}

store::Signed stored(const proto::api::SignedBundle& b) {
    return {b.sealed.bytes(), store::Bytes(b.sig.bytes().begin(), b.sig.bytes().end())};
}

}  // namespace zv::server
