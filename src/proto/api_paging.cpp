/*
 * Keeps the position of two page loops. The caller requests path(), handles the page, then passes
 * its outcome to advance() and repeats while that gives true. A further page needs a strictly
 * greater position, and both an end and an error set done_, after which advance() gives false and
 * changes nothing.
 */
#include "proto/api_paging.hpp"

#include "proto/api_audit.hpp"

namespace zv::proto::api {

std::string ListingCursor::path(std::string_view base) const {
    std::string out = std::string(base) + "?limit=" + std::to_string(k_list_page_limit);
    if (after_) out += "&after=" + after_->to_hex();
    return out;
}

std::string AuditCursor::path() const {
    return "/v1/audit?after=" + std::to_string(after_) + "&limit=" + std::to_string(k_audit_page_limit);
}

std::expected<bool, PagingError> ListingCursor::advance(const std::optional<ids::NameHmac>& next_cursor) {
    if (done_) return false;
    // Counts the last page too, and one whose cursor is then refused.
    ++pages_;
    if (!next_cursor) {
        done_ = true;
        return false;
    }
    // The first page was asked for without a cursor, so there is nothing to compare and whatever
    // cursor it sends is accepted.
    if (after_ && !(*after_ < *next_cursor)) {
        done_ = true;
        return std::unexpected(PagingError{"the server's listing does not move forward: after cursor " +
                                           after_->to_hex() + " it sent cursor " + next_cursor->to_hex()});
    }
    after_ = next_cursor;
    return true;
}

std::expected<bool, PagingError> AuditCursor::advance(const AuditPage& page) {
    if (done_) return false;
    // 999 rows end the log; 1000 ask for more. Passing this test also means rows is not empty,
    // which back() below relies on.
    if (page.stop || page.rows.size() < k_audit_page_limit) {
        done_ = true;
        return false;
    }
    const std::uint64_t last = page.rows.back().seq;
    // Equality is refused as well, since the same request would be sent again.
    if (last <= after_) {
        done_ = true;
        return std::unexpected(PagingError{"the server's audit log does not move forward: asked for rows after seq " +
                                           std::to_string(after_) + ", it sent a full page ending at seq " +
                                           std::to_string(last)});
    }
    after_ = last;
    return true;
}

}  // namespace zv::proto::api
