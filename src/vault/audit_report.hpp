#pragma once
// Audit reports: a vault's verified audit rows as people read them, with record names resolved,
// and the keeping of each vault's verified head in the owner's local state.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "proto/audit.hpp"
#include "proto/audit_chain.hpp"
#include "proto/ids.hpp"
#include "vault/handle.hpp"

namespace zv::vault::audit {

struct AuditEntry {
    std::string action;               // the action's wire word
    std::optional<std::string> name;  // the record's name, or "#" and 8 hex digits of its index
    std::uint64_t seq = 0;
    std::int64_t ts = 0;
    proto::audit::Actor actor = proto::audit::Actor::owner();
    proto::audit::AuditResult result = proto::audit::AuditResult::Ok;
    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// Where verification stopped at a newer row format.
struct Newer {
    std::optional<std::uint64_t> seq;  // when readable
    std::uint64_t format = 0;
    friend bool operator==(const Newer&, const Newer&) = default;
};

struct AuditReport {
    std::optional<proto::audit::ChainHead> head;
    std::optional<Newer> newer;
    std::vector<AuditEntry> entries;
    std::uint64_t new_rows = 0;
};

// One verified row as shown, its name index looked up in `names`.
AuditEntry report(const proto::audit::AuditRow& row, const std::map<proto::ids::NameHmac, std::string>& names);

// Verifies the rows after `known` (and up to `context` rows before it, for display).
[[nodiscard]] std::expected<AuditReport, error::Error> verify(const vault::Handle& handle,
                                                const std::optional<proto::audit::ChainHead>& known,
                                                std::uint64_t context);

// Verified heads by vault id, as the owner's local state keeps them.
using Heads = std::map<std::string, proto::audit::ChainHead>;

// The same, starting from the head `heads` keeps for the vault, and keeping the new head there on
// success. Saving the state is the caller's business.
[[nodiscard]] std::expected<AuditReport, error::Error> verify_recorded(const vault::Handle& handle, Heads& heads,
                                                         std::uint64_t context);

}  // namespace zv::vault::audit
