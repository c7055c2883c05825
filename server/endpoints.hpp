#pragma once
// The operations behind each endpoint, and the helpers they share.
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "proto/api.hpp"
#include "server/audit_trail.hpp"
#include "server/core.hpp"
#include "server/routes.hpp"

namespace zv::server {

// ---- shared ----

// A write precondition from "if-match" or "if-none-match".
struct Precondition {
    std::optional<std::uint64_t> match;  // none: "if-none-match: *"
};
[[nodiscard]] std::expected<Precondition, Refusal> precondition(const http::Request& request);

// Why a write of version `next` may not replace a record versioned from 1 (a child list, a
// revoked-token list) that stands at `current` (none: never written), `what` naming it; none
// when it may.
[[nodiscard]] std::optional<Refusal> next_version_refused(std::string_view what, std::optional<std::uint64_t> current,
                                                          const Precondition& pre, std::uint64_t next);

// Runs `fn` in a write transaction of its own. A refusal of `fn` keeps whatever it wrote (its
// audit row), except an `internal` one: a job that could not finish keeps nothing. A store failure
// becomes `unavailable`.
using WriteJob = std::function<std::optional<Refusal>(store::WriteTx&)>;
std::optional<Refusal> in_write(Env& env, const WriteJob& fn, store::Sync sync = store::Sync::Durable);

// The same once the caller's vault (and token) are found still standing, remembering the
// request's nonce there. `fn` gets the vault as stored now.
using VaultJob = std::function<std::optional<Refusal>(store::WriteTx&, const store::Vault&)>;
std::optional<Refusal> in_vault(Env& env, const Caller& caller, const VaultJob& fn,
                                store::Sync sync = store::Sync::Durable);
// The same without holding the thread: `done` gets the outcome once the job is committed.
void in_vault_then(Env& env, const Caller& caller, VaultJob fn, store::Sync sync,
                   std::function<void(std::optional<Refusal>)> done);

// Reads through one snapshot; a store failure becomes `unavailable`.
std::optional<Refusal> snapshot(Env& env, const std::function<void(store::ReadTx&)>& fn);

// Bumps the vault's revision: every change does.
void changed(store::WriteTx& tx, const store::Vault& vault);

// Appends the caller's audit row for an operation that changed nothing (a read or a refusal);
// the row is committed before this returns and reaches the disk with the next durable commit.
std::optional<Refusal> audit_only(Env& env, const Caller& caller, const AuditEntry& entry);

// An audited request: its row, which the endpoint goes on filling in, and its refusals, each of
// which stores that row, marked refused as it then stands, before it answers.
class Audited {
public:
    Audited(Env& env, const Caller& caller, AuditEntry entry) : row(std::move(entry)), env_(env), caller_(caller) {}
    Audited(Env& env, const Caller& caller, proto::audit::AuditAction action);

    // `r`, or `unavailable` when its row cannot be stored.
    [[nodiscard]] http::Response refused(const Refusal& r) const;
    // For an endpoint only the owner may use: the refusal of anyone else, who may not `what`.
    [[nodiscard]] std::optional<http::Response> owner_only(std::string_view what) const;

    AuditEntry row;

private:
    Env& env_;
    const Caller& caller_;
};

proto::descriptor::SignedDescriptor signed_descriptor(const store::Descriptor& d);
proto::api::SignedBundle signed_bundle(const store::Signed& s);
store::Signed stored(const proto::api::SignedBundle& b);

// ---- unsigned ----
http::Response capabilities(Env& env);
http::Response challenge(Env& env, const http::Request& request);
http::Response create_vault(Env& env, const http::Request& request);
http::Response report_token(Env& env, const http::Request& request);

// ---- signed ----
http::Response status(Env& env, const Caller& caller);
http::Response delete_vault(Env& env, const Caller& caller, const http::Request& req);
http::Response descriptors(Env& env, const Caller& caller, const Route& route);
http::Response children_get(Env& env, const Caller& caller);
http::Response children_put(Env& env, const Caller& caller, const http::Request& request);
http::Response revoked_get(Env& env, const Caller& caller);
http::Response revoked_put(Env& env, const Caller& caller, const http::Request& request);
http::Response rotate(Env& env, const Caller& caller, const http::Request& request);
http::Response register_token(Env& env, const Caller& caller, const http::Request& request);
http::Response token_self(Env& env, const Caller& caller);
http::Response revoke(Env& env, const Caller& caller, const Route& route);
http::Response list(Env& env, const Caller& caller, const Route& route);
http::Response versions(Env& env, const Caller& caller, const Route& route);
// The record a read names, as of the snapshot `tx`.
std::optional<store::Record> read_record(store::ReadTx& tx, const Caller& caller, const Route& route);
// A record read: `answer` gets the reply once the read's audit row (and the vault's activity at
// `touch`, if given) is committed; it may be called before this returns.
void record(Env& env, const Caller& caller, const Route& route, const std::optional<store::Record>& found,
            std::optional<std::int64_t> touch, std::function<void(http::Response)> answer);
// A record write or delete: `answer` gets the reply once the version (or the refusal's row, and the
// vault's activity at `touch`, if given) is committed, without holding the thread meanwhile; it
// may be called before this returns.
void write_record(Env& env, const Caller& caller, const Route& route, const http::Request& request,
                  std::optional<std::int64_t> touch, std::function<void(http::Response)> answer);
http::Response audit(Env& env, const Caller& caller, const Route& route);

}  // namespace zv::server
