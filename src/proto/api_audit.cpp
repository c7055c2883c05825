/*
 * Reads and writes an audit page. Reading takes two stages: read_body splits the object into raw
 * row values and the head, then audit::read_rows turns the values into typed rows and a possible
 * stop. Writing goes straight from the typed fields.
 */
#include "proto/api_audit.hpp"

#include "proto/api_fields.hpp"

namespace zv::proto::api {

namespace {

// The page before its rows are read: the raw row values and the head.
struct RawPage {
    std::vector<json::Value> rows;
    std::optional<audit::ChainHead> head;

    static void fields(auto& self, auto& f) {
        // RawRows replaces the usual element reader, so this stage checks only that `rows` is an
        // array.
        f("rows", self.rows, fields::Required, RawRows{});
        f("head", self.head, fields::Optional);
    }

    struct RawRows {
        static json::Result<std::vector<json::Value>> read(const json::Value& v, const std::string& name) {
            if (!v.is_array()) return fields::bad(name, "expected an array");
            return v.get<std::vector<json::Value>>();
        }
    };
};

}  // namespace

json::Result<AuditPage> AuditPage::read(std::string_view body) {
    auto raw = fields::read_body<RawPage>(body);
    if (!raw) return std::unexpected(std::move(raw.error()));
    auto rows = audit::read_rows(raw->rows);
    // Whatever the row failure was, the code becomes wrong_type; only the message tells more.
    if (!rows) return json::fail(json::Code::wrong_type, rows.error().message());
    return AuditPage{std::move(rows->rows), raw->head, std::move(rows->stop)};
}

json::Result<std::string> AuditPage::to_json() const {
    json::Writer w;
    w.begin_object().key("rows");
    fields::write_value(w, rows);
    w.key("head");
    // A missing head is written as null, not left out. `stop` is not written, being the reader's
    // own finding.
    if (head) {
        fields::write_record(w, *head);
    } else {
        w.null();
    }
    w.end_object();
    return w.finish();
}

}  // namespace zv::proto::api
