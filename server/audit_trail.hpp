#pragma once
// The server's side of the audit log: appending chained rows inside a write transaction, and
// turning stored rows back into protocol rows.
#include <expected>
#include <optional>

#include "proto/audit.hpp"
#include "proto/ids.hpp"
#include "server/core.hpp"
#include "server/store.hpp"

namespace zv::server {

struct AuditEntry {
    proto::audit::Actor actor = proto::audit::Actor::owner();
    proto::audit::AuditAction action = proto::audit::AuditAction::VaultCreate;
    std::optional<proto::ids::NameHmac> name_hmac;
    std::optional<proto::ids::TokenId> subject;
    proto::audit::AuditResult result = proto::audit::AuditResult::Ok;
    std::uint64_t version = 0;
    std::optional<proto::ids::Hash32> ct_hash;

    AuditEntry refused() const {
        AuditEntry e = *this;
        e.result = proto::audit::AuditResult::Refused;
        return e;
    }
};

// Chains one row after the vault's last and stores it in the same transaction; an `internal`
// refusal when the row cannot be made, and the caller must then keep nothing of the transaction.
[[nodiscard]] std::expected<void, Refusal> append_audit(store::WriteTx& tx, const store::Id16& vault, std::int64_t ts,
                                                        const AuditEntry& entry);

proto::audit::AuditRow to_proto(const store::AuditRow& row);

}  // namespace zv::server
