// Reading the audit log after a verified head and checking that the server neither rewrote,
// dropped nor forked what this client verified before.
#include "vault/handle.hpp"

namespace zv::vault {

namespace {

using proto::api::ErrorCode;

}  // namespace

std::expected<AuditRows, error::Error> Handle::audit_rows(std::uint64_t after,
                                                          std::optional<std::uint64_t> last_of_interest) const {
    AuditRows out;
    // A full page must end after the position asked for, or the reading would never end.
    proto::api::AuditCursor cursor(after);
    while (true) {
        auto page = api_.audit(auth(), cursor.after());
        if (!page) {
            if (page.error().is(ErrorCode::Forbidden))
                return std::unexpected(error::Error::Forbidden{label_ + ": this credential may not read the audit log"});
            return std::unexpected(api_error(page.error()));
        }
        notice(page->expires_at);
        auto& served = page->value;
        auto more = cursor.advance(served);
        if (!more) return std::unexpected(unexpected_reply(more.error()));
        const std::uint64_t position = served.rows.empty() ? cursor.after() : served.rows.back().seq;
        for (auto& row : served.rows) out.rows.push_back(std::move(row));
        out.head = std::move(served.head);
        out.stop = std::move(served.stop);
        if (!*more || (last_of_interest && position >= *last_of_interest)) break;
    }
    return out;
}

std::expected<VerifiedAudit, error::Error> Handle::verify_audit(const std::optional<proto::audit::ChainHead>& pin,
                                                                std::uint64_t context) const {
    const std::string failed = label_ + ": audit verification FAILED";
    auto main = audit_rows(pin ? pin->seq : 0, std::nullopt);
    if (!main) return std::unexpected(std::move(main.error()));
    auto verified = proto::audit::verify_rows(pin, main->rows, main->head, main->stop);
    if (!verified) return std::unexpected(error::Error::audit_chain(verified.error(), failed));

    std::vector<proto::audit::AuditRow> shown;
    if (pin && context != 0 && pin->seq != 0) {
        const std::uint64_t from = pin->seq > context ? pin->seq - context : 0;
        auto before = audit_rows(from, pin->seq);
        if (!before) return std::unexpected(std::move(before.error()));
        for (auto& row : before->rows)
            if (row.seq <= pin->seq) shown.push_back(std::move(row));
        if (!shown.empty()) {
            std::optional<proto::audit::ChainHead> start;
            if (shown.front().seq >= 2) start = proto::audit::ChainHead{shown.front().seq - 1, shown.front().prev};
            auto head = proto::audit::verify_chain(start, shown);
            if (!head) return std::unexpected(error::Error::audit_chain(head.error(), failed));
            if (!*head || **head != *pin)
                return std::unexpected(error::Error::context(
                    error::Error::integrity(label_, proto::integrity::IntegrityError::Mismatch{"audit rows"}), failed));
        }
    }
    const std::uint64_t new_rows = main->rows.size();
    for (auto& row : main->rows) shown.push_back(std::move(row));

    std::map<proto::ids::NameHmac, std::string> names;
    for (const RecordKind kind : {RecordKind::Secret, RecordKind::Config}) {
        // Names only decorate the report; a listing that fails leaves rows shown by index.
        if (auto items = list_kind(view(), kind))
            for (auto& item : *items) names.insert_or_assign(item.name_hmac, std::move(item.name));
    }
    return VerifiedAudit{std::move(*verified), std::move(main->stop), std::move(shown), std::move(names), new_rows};
}

}  // namespace zv::vault
