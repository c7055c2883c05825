// Token registration, a token's view of itself, revocation and leak reports.
#include <algorithm>

#include "crypto/sodium.hpp"
#include "proto/integrity.hpp"
#include "server/endpoints.hpp"
#include "server/wire.hpp"

namespace zv::server {

namespace {

using proto::audit::AuditAction;

constexpr std::uint64_t k_default_ttl = 90 * 86400;
constexpr std::uint64_t k_default_admin_ttl = 86400;
constexpr std::size_t k_max_allow_list = 10000;
// Sealed names: room for the longest list of long names.
constexpr std::size_t k_max_allow_names = 4 * 1024 * 1024;
constexpr const char* k_report_replayed = "this report was already received; sign each report afresh";

// The replay window's key of a report: its signed text names the token and the time.
NonceKey report_key(const crypto::Bytes& signed_text) {
    NonceKey key{};
    auto digest = crypto::sha256(signed_text);
    std::copy(digest.begin(), digest.end(), key.begin());
    return key;
}

}  // namespace

http::Response register_token(Env& env, const Caller& caller, const http::Request& req) {
    Audited op(env, caller, AuditAction::TokenMint);
    if (auto no = op.owner_only("register tokens")) return *no;
    auto body = wire::register_token_request(req.body);
    if (!body) return op.refused({ErrorCode::InvalidRequest, "the token registration is not valid: " + body.error()});
    const auto& b = *body;
    op.row.subject = b.token_id;

    // A lifetime of 0 asks for the server's default.
    std::uint64_t ttl = b.ttl_secs;
    if (ttl == 0) ttl = b.scope == proto::api::Scope::Admin ? k_default_admin_ttl : k_default_ttl;
    std::uint64_t max_ttl = static_cast<std::uint64_t>(env.options.max_token_ttl_days) * k_day;
    if (ttl > max_ttl)
        return op.refused({ErrorCode::TtlTooLong, "a token lives at most " +
                                                      std::to_string(env.options.max_token_ttl_days) + " days here"});
    if (b.allow_list && b.allow_list->size() > k_max_allow_list)
        return op.refused({ErrorCode::InvalidRequest, "the allow-list is too long"});
    if (b.allow_names && !b.allow_list)
        return op.refused({ErrorCode::InvalidRequest, "the allow-list's names come without an allow-list"});
    if (b.allow_names && b.allow_names->bytes().size() > k_max_allow_names)
        return op.refused({ErrorCode::InvalidRequest, "the allow-list's names are too long"});
    if (auto ok = b.bundle.verify(proto::ids::Key32(caller.vault.owner_sign_pub), caller.vault_id(), b.token_id,
                                  b.scope.bundle_code(), b.generation);
        !ok)
        return op.refused({ErrorCode::InvalidRequest, "the token's bundle does not check: " + ok.error().message()});

    std::int64_t now = env.now();
    std::int64_t expires_at = now + static_cast<std::int64_t>(ttl);
    auto r = in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
        auto no = [&](ErrorCode code, std::string message) -> std::optional<Refusal> {
            if (auto ok = append_audit(tx, v.id, now, op.row.refused()); !ok) return ok.error();
            return Refusal{code, std::move(message)};
        };
        if (b.generation != v.generation)
            return no(ErrorCode::StaleGeneration, "the vault is at generation " + std::to_string(v.generation));
        if (tx.token(v.id, b.token_id.bytes())) return no(ErrorCode::Conflict, "this token id is already registered");
        auto live = tx.tokens(v.id);
        auto count = std::count_if(live.begin(), live.end(), [&](const store::Token& t) { return t.expires_at > now; });
        if (static_cast<std::uint64_t>(count) >= env.options.limits.max_tokens)
            return no(ErrorCode::TokenQuotaExceeded,
                      "this vault already has " + std::to_string(count) + " live tokens, the most this server keeps");
        store::Token t;
        t.vault = v.id;
        t.id = b.token_id.bytes();
        t.auth_pub = b.auth_pub.bytes();
        t.box_pub = b.box_pub.bytes();
        t.scope = b.scope.position();
        t.created_at = now;
        t.expires_at = expires_at;
        if (b.allow_list) {
            std::vector<store::Id32> list;
            for (const auto& h : *b.allow_list) list.push_back(h.bytes());
            t.allow_list = std::move(list);
            if (b.allow_names) t.allow_names = b.allow_names->bytes();
        }
        t.bundle_generation = b.generation;
        t.bundle = stored(b.bundle);
        tx.insert_token(t);
        changed(tx, v);
        if (auto ok = append_audit(tx, v.id, now, op.row); !ok) return ok.error();
        return std::nullopt;
    });
    if (r) return refuse(*r);
    proto::api::RegisterTokenResponse out;
    out.token_id = b.token_id;
    out.expires_at = expires_at;
    return reply(wire::write(out), 201);
}

http::Response token_self(Env& env, const Caller& caller) {
    if (!caller.token) return refuse(ErrorCode::Forbidden, "the owner has no token of its own to describe");
    std::optional<store::Descriptor> current;
    std::optional<store::Token> token;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) {
            auto v = tx.vault(caller.vault.id);
            if (!v) return;
            current = tx.descriptor(v->id, v->generation);
            token = tx.token(v->id, caller.token->id);
        }))
        return refuse(*r);
    if (!current || !token) return refuse(ErrorCode::Unauthorized, "the server does not know this token");
    proto::api::TokenSelf out;
    out.token_id = proto::ids::TokenId(token->id);
    out.vault_id = caller.vault_id();
    out.scope = proto::api::TolerantScope::known(*proto::api::Scope::from_position(token->scope));
    out.expires_at = token->expires_at;
    if (token->allow_list) {
        std::vector<proto::ids::NameHmac> list;
        for (const auto& h : *token->allow_list) list.emplace_back(h);
        out.allow_list = std::move(list);
    }
    out.owner_sign_pub = proto::ids::Key32(caller.vault.owner_sign_pub);
    out.descriptor = signed_descriptor(*current);
    out.bundle = signed_bundle(token->bundle);
    return reply(wire::write(out));
}

http::Response revoke(Env& env, const Caller& caller, const Route& route) {
    AuditEntry e;
    e.actor = caller.actor();
    e.action = AuditAction::TokenRevoke;
    e.subject = route.token;
    proto::api::RevokeResponse out;
    auto r = in_vault(env, caller, [&](store::WriteTx& tx, const store::Vault& v) -> std::optional<Refusal> {
        auto now = env.now();
        if (!may(caller, Right::Tokens)) {
            if (auto ok = append_audit(tx, v.id, now, e.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::Forbidden, "revoking a token needs the owner or an admin token, not " +
                                                     describe(caller)};
        }
        auto t = tx.token(v.id, route.token->bytes());
        if (!t) {
            if (auto ok = append_audit(tx, v.id, now, e.refused()); !ok) return ok.error();
            return Refusal{ErrorCode::NotFound, "this vault has no token " + route.token->to_hex()};
        }
        if (!t->revoked) {
            tx.revoke_token(v.id, t->id);
            changed(tx, v);
            out.revoked.push_back(*route.token);
        }
        if (auto ok = append_audit(tx, v.id, now, e); !ok) return ok.error();
        return std::nullopt;
    });
    if (r) return refuse(*r);
    return reply(wire::write(out));
}

http::Response report_token(Env& env, const http::Request& req) {
    auto body = wire::report_token_request(req.body);
    if (!body) return refuse(ErrorCode::InvalidRequest, "the report is not valid: " + body.error());
    const auto& b = *body;
    std::int64_t now = env.now();
    if (!within(b.ts, now, env.options.freshness_secs))
        return refuse(ErrorCode::Unauthorized, "the report was signed too far from the server's time; check the clock");

    std::vector<store::Token> found;
    if (auto r = snapshot(env, [&](store::ReadTx& tx) { found = tx.tokens_with_id(b.token_id.bytes()); }))
        return refuse(*r);
    auto input = proto::api::report_signing_input(b.token_id, b.ts);
    std::vector<store::Id16> vaults;  // where the report's signature is this token's
    for (const auto& t : found)
        if (proto::integrity::verify_ed25519(proto::ids::Key32(t.auth_pub), input, b.sig, "report"))
            vaults.push_back(t.vault);
    if (vaults.empty()) return refuse(ErrorCode::Unauthorized, "the report is not signed by a token this server knows");
    // A token revoked stays revoked, so a report of one already revoked everywhere can change
    // nothing and adds no row: it is answered as having nothing to revoke, replayed or not, since
    // its honest holder may well report twice within one second. A replay of a report that would
    // still revoke something is refused.
    const bool live = std::ranges::any_of(found, [&](const store::Token& t) {
        return !t.revoked && std::ranges::find(vaults, t.vault) != vaults.end();
    });
    if (live && !env.replay.insert(report_key(input), b.ts)) return refuse(ErrorCode::Unauthorized, k_report_replayed);

    proto::api::RevokeResponse out;
    std::vector<store::Id16> reported;  // where a row was added
    auto refused = in_write(env, [&](store::WriteTx& tx) -> std::optional<Refusal> {
        reported.clear();
        for (const auto& vid : vaults) {
            auto v = tx.vault(vid);
            if (!v || env.expired(*v, now)) continue;
            auto t = tx.token(vid, b.token_id.bytes());
            // A token already revoked has nothing left to report: no row, so a leaked one cannot
            // grow the log.
            if (!t || t->revoked) continue;
            AuditEntry entry;
            entry.actor = proto::audit::Actor::token(b.token_id);
            entry.action = AuditAction::TokenReport;
            entry.subject = b.token_id;
            tx.revoke_token(vid, t->id);
            changed(tx, *v);
            if (std::find(out.revoked.begin(), out.revoked.end(), b.token_id) == out.revoked.end())
                out.revoked.push_back(b.token_id);
            reported.push_back(vid);
            if (auto ok = append_audit(tx, vid, now, entry); !ok) return ok.error();
        }
        return std::nullopt;
    });
    if (refused) return refuse(*refused);
    // Each row is the token's, on its own allowance. A spent allowance puts off no revocation:
    // a token is revoked, and so reported, once.
    for (const auto& vid : reported) (void)env.guards.audit_rows.take(credential_key(vid, b.token_id.bytes()));
    return reply(wire::write(out));
}

}  // namespace zv::server
