#pragma once
// Page loops over the record listing and the audit log that end even against a server that
// repeats itself: every further page must start after the one before.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/ids.hpp"

namespace zv::proto::api {

struct AuditPage;

inline constexpr std::uint32_t k_list_page_limit = 500;
inline constexpr std::uint32_t k_audit_page_limit = 1000;

struct PagingError {
    std::string message;
    std::string to_string() const { return message; }
    friend bool operator==(const PagingError&, const PagingError&) = default;
};

// The `after` of a record listing: none for the first page, then each page's `next_cursor`.
class ListingCursor {
public:
    // The cursor to send with the next request; none for the first page.
    const std::optional<ids::NameHmac>& after() const noexcept { return after_; }
    bool done() const noexcept { return done_; }
    // "{base}?limit=500", then "{base}?limit=500&after={cursor}".
    std::string path(std::string_view base) const;
    std::uint64_t pages() const noexcept { return pages_; }

    // After a page has been handled: true when another page is to be fetched. A cursor that does
    // not come after the one just sent would loop for ever, and is refused.
    [[nodiscard]] std::expected<bool, PagingError> advance(const std::optional<ids::NameHmac>& next_cursor);

private:
    std::optional<ids::NameHmac> after_;
    std::uint64_t pages_ = 0;
    bool done_ = false;
};

// The `after` of the audit log: the known head's seq (0 without one), then each full page's last seq.
class AuditCursor {
public:
    explicit AuditCursor(std::uint64_t after = 0) noexcept : after_(after) {}

    std::uint64_t after() const noexcept { return after_; }
    bool done() const noexcept { return done_; }
    // "/v1/audit?after={after}&limit=1000".
    std::string path() const;

    // After a page: true when another page is to be fetched. Reading stops after a short page or
    // one that carries a stop; a full page whose last row does not come after `after` is refused.
    [[nodiscard]] std::expected<bool, PagingError> advance(const AuditPage& page);

private:
    std::uint64_t after_;
    bool done_ = false;
};

}  // namespace zv::proto::api
