#include "vault/audit_report.hpp"

namespace zv::vault::audit {

AuditEntry report(const proto::audit::AuditRow& row, const std::map<proto::ids::NameHmac, std::string>& names) {
    AuditEntry entry;
    entry.action = std::string(row.action.word());
    if (row.name_hmac) {
        auto it = names.find(*row.name_hmac);
        entry.name = it != names.end() ? it->second : "#" + vault::short_index(*row.name_hmac);
    }
    entry.seq = row.seq;
    entry.ts = row.ts;
    entry.actor = row.actor;
    entry.result = row.result;
    return entry;
}

[[nodiscard]] std::expected<AuditReport, error::Error> verify(const vault::Handle& handle,
                                                const std::optional<proto::audit::ChainHead>& known,
                                                std::uint64_t context) {
    auto verified = handle.verify_audit(known, context);
    if (!verified) return std::unexpected(std::move(verified.error()));
    AuditReport out;
    out.head = verified->verified.head;
    if (verified->stop)
        if (const auto* newer = std::get_if<proto::audit::RowStop::NewerFormat>(&verified->stop->v))
            out.newer = Newer{newer->seq, newer->format};
    out.entries.reserve(verified->rows.size());
    for (const auto& row : verified->rows) out.entries.push_back(report(row, verified->names));
    out.new_rows = verified->new_rows;
    return out;
}

[[nodiscard]] std::expected<AuditReport, error::Error> verify_recorded(const vault::Handle& handle, Heads& heads,
                                                         std::uint64_t context) {
    const std::string key = handle.vault_id().to_hex();
    std::optional<proto::audit::ChainHead> known;
    if (auto it = heads.find(key); it != heads.end()) known = it->second;
    auto out = verify(handle, known, context);
    if (!out) return out;
    if (out->head) heads.insert_or_assign(key, *out->head);
    return out;
}

}  // namespace zv::vault::audit
