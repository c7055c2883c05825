#pragma once
// One page of a vault's audit log as the server serves it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "proto/audit.hpp"
#include "proto/audit_chain.hpp"

namespace zv::proto::api {

struct AuditPage {
    std::vector<audit::AuditRow> rows;
    // The server's head of the whole log.
    std::optional<audit::ChainHead> head;
    // Where reading stopped: the first row this client cannot verify.
    std::optional<audit::RowStop> stop;

    friend bool operator==(const AuditPage&, const AuditPage&) = default;

    // Reads `rows` (raw values, then read_rows) and `head`; a failing row fails the whole page.
    static json::Result<AuditPage> read(std::string_view body);
    // {"rows":[...],"head":...}: what a server sends.
    json::Result<std::string> to_json() const;
};

}  // namespace zv::proto::api
