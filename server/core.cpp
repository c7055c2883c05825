/*
 * Turns refusals into HTTP replies and decides what a caller may do. An error code gets its status
 * from status_of and its body from wire::error_body, and reply joins the two. Caller's methods
 * derive the audit actor, the scope and the lookup keys from the vault and the optional token, and
 * may judges rights by that scope. Activity keeps its noted times in shards, each under its own
 * mutex.
 */
#include "server/core.hpp"

#include <algorithm>

#include "server/wire.hpp"

namespace zv::server {

unsigned status_of(ErrorCode code) noexcept {
    switch (code) {
    case ErrorCode::Unauthorized:
    case ErrorCode::TokenExpired:
        return 401;
    case ErrorCode::Forbidden:
        return 403;
    case ErrorCode::NotFound:
        return 404;
    case ErrorCode::Conflict:
    case ErrorCode::StaleGeneration:
    case ErrorCode::ChallengeReused:
    case ErrorCode::VersionMismatch:
    case ErrorCode::NameQuotaExceeded:
    case ErrorCode::TokenQuotaExceeded:
    case ErrorCode::ConfigQuotaExceeded:
        return 409;
    case ErrorCode::PreconditionFailed:
        return 412;
    case ErrorCode::ValueTooLarge:
    case ErrorCode::ConfigTooLarge:
    case ErrorCode::VaultQuotaExceeded:
        return 413;
    case ErrorCode::PreconditionRequired:
        return 428;
    case ErrorCode::RateLimited:
        return 429;
    case ErrorCode::Internal:
        return 500;
    case ErrorCode::Unavailable:
        return 503;
    // Codes without a case above answer 400, so a new code that needs another status needs a case
    // here.
    default:
        return 400;
    }
}

http::Response refuse(ErrorCode code, std::string message) {
    return reply(wire::error_body(code, message), status_of(code));
}

http::Response refuse(const Refusal& r) {
    auto resp = refuse(r.code, r.message);
    // A nonzero status replaces the code's own, while the body still names the code.
    if (r.status) resp.status = r.status;
    if (!r.allow.empty()) resp.headers.emplace_back("allow", r.allow);
    if (r.retry_after) resp.headers.emplace_back("retry-after", std::to_string(r.retry_after));
    return resp;
}

std::optional<proto::sig::SigParams> signature(std::string_view header) {
    auto sig = proto::sig::SigParams::parse(header);
    // A round trip: what was parsed is written out again and must equal the header byte for byte.
    if (!sig || sig->to_header_value() != header) return std::nullopt;
    return std::move(*sig);
}

http::Response slow_down(std::string message) {
    auto r = refuse(ErrorCode::RateLimited, std::move(message));
    r.headers.emplace_back("retry-after", "1");
    return r;
}

// Each pair is a rate per second and the most that can be spent at once. Hourly and daily options
// are divided down to seconds: 86400 audit rows a day give 1 a second and 8640 at once.
Guards::Guards(const Options& o)
    : per_address(o.requests_per_address, 10.0 * o.requests_per_address),
      // Thirty seconds' worth at once: at the default rate, some fourteen whole reads of a vault at
      // the default name cap (one request a name), so back-to-back jobs on one token are not slowed.
      per_credential(o.requests_per_credential, 30.0 * o.requests_per_credential),
      creations(o.vaults_per_address / 3600.0, o.vaults_per_address),
      audit_rows(o.audit_rows_per_credential / 86400.0, o.audit_rows_per_credential / 10.0) {}

http::Response reply(std::string body, unsigned status) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

http::Front api_front(http::Settings settings, http::Admit admit, http::FaultReply fault) {
    http::Front front;
    front.settings = settings;
    front.admit = std::move(admit);
    front.fault = std::move(fault);
    front.fixed = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
    return front;
}

bool Activity::due(const store::Id16& vault, std::int64_t now) {
    Shard& s = shard(vault);
    std::lock_guard lock(s.mu);
    auto [it, fresh] = s.noted.emplace(vault, now);
    if (fresh) return true;
    // A vault noted at 1000 is not due at 1059 but is at 1060. A clock set back to 990 is due at
    // once; otherwise a time noted in the future would hold back storing until the clock caught
    // up.
    if (now - it->second < 60 && now >= it->second) return false;
    it->second = now;
    return true;
}

// The next due for this vault then returns true whatever the time; no other method of Activity
// removes an entry.
void Activity::forget(const store::Id16& vault) {
    Shard& s = shard(vault);
    std::lock_guard lock(s.mu);
    s.noted.erase(vault);
}

proto::audit::Actor Caller::actor() const {
    if (!token) return proto::audit::Actor::owner();
    return proto::audit::Actor::token(proto::ids::TokenId(token->id));
}

std::optional<proto::api::Scope> Caller::scope() const {
    if (!token) return std::nullopt;
    return proto::api::Scope::from_position(token->scope);
}

// The vault id in front keeps equal nonces in two vaults apart.
NonceKey Caller::nonce_key() const {
    NonceKey k{};
    std::copy(vault.id.begin(), vault.id.end(), k.begin());
    std::copy(sig.nonce.begin(), sig.nonce.end(), k.begin() + 16);
    return k;
}

std::string credential_key(const store::Id16& vault, const std::optional<store::Id16>& token) {
    std::string key(vault.begin(), vault.end());
    if (token) key.append(token->begin(), token->end());
    else key.append(16, '\0');
    return key;
}

std::string Caller::credential() const {
    return credential_key(vault.id, token ? std::optional<store::Id16>(token->id) : std::nullopt);
}

bool may(const Caller& caller, Right right) {
    using S = proto::api::Scope;
    if (caller.is_owner()) return true;
    auto scope = caller.scope();
    // The owner has already returned, so an absent scope means a token whose stored number gave
    // none. It gets no right, not even List.
    if (!scope) return false;
    switch (right) {
    case Right::List:
        return true;
    case Right::ReadSecrets:
        return *scope == S::Read || *scope == S::Admin;
    case Right::ReadConfigs:
        return *scope == S::Read || *scope == S::Admin || *scope == S::Config || *scope == S::ConfigWrite;
    case Right::WriteSecrets:
        // Append may write secrets it cannot read back, since ReadSecrets leaves it out.
        return *scope == S::Append || *scope == S::Admin;
    case Right::WriteConfigs:
        return *scope == S::Append || *scope == S::Admin || *scope == S::ConfigWrite;
    case Right::Tokens:
        return *scope == S::Admin;
    // Owners returned at the top, so this denies every token, Admin included.
    case Right::Owner:
        return false;
    }
    return false;
}

std::string describe(const Caller& caller) {
    if (caller.is_owner()) return "the owner";
    auto scope = caller.scope();
    return "a " + (scope ? scope->to_string() : std::string("unknown")) + " token";
}

}  // namespace zv::server
