/*
 * Reads raw JSON audit rows into typed ones and checks that they form an unbroken hash chain
 * ending where the server says it does. read_rows yields the leading rows it understands, plus a
 * stop when it meets a newer format or an unknown word. verify_rows takes those rows and that
 * stop, picks a starting head from what the client already knows, has verify_chain walk the rows,
 * and compares the resulting head with the served one. The message methods put each outcome into
 * words.
 */
#include "proto/audit_chain.hpp"

#include "base/overload.hpp"
#include "proto/path.hpp"

#include <limits>

namespace zv::proto::audit {

namespace {

// The seq can be absent because a stop takes it from a raw row that was never fully parsed.
std::string seq_text(const std::optional<std::uint64_t>& seq) {
    return seq ? std::to_string(*seq) : std::string("?");
}

}  // namespace

std::string ChainError::message() const {
    return std::visit(
        base::Overload{
            [](const NotContiguous& e) {
                return "audit rows are not contiguous: expected seq " + std::to_string(e.expected) + ", found " +
                       std::to_string(e.found);
            },
            [](const BrokenLink& e) {
                return "audit row " + std::to_string(e.seq) + " does not link to the row before it";
            },
            [](const Altered& e) {
                return "audit row " + std::to_string(e.seq) + " has been altered: its hash does not match its contents";
            },
            [](const Rollback& e) {
                return "possible rollback: this client verified the chain up to seq " + std::to_string(e.known) +
                       ", the server now ends at " + std::to_string(e.served);
            },
            [](const Fork& e) {
                return "possible fork: the row at seq " + std::to_string(e.seq) +
                       " differs from the one this client verified";
            },
            [](const HeadMismatch&) { return std::string("the server's audit head does not match the rows it served"); },
            [](const NewerFormat& e) {
                return "audit row " + std::to_string(e.seq) + " is in row format " + std::to_string(e.format) +
                       ", which this build cannot hash";
            },
            [](const UnknownValue& e) {
                return "audit row " + seq_text(e.seq) + " records the " + e.field + " " + path::quote(e.value) +
                       ", which this client does not know; upgrade it to verify this chain";
            },
        },
        v_);
}

std::optional<std::string> Verified::stop_notice() const {
    if (!stop) return std::nullopt;
    if (const auto* s = std::get_if<RowStop::NewerFormat>(&stop->v)) {
        return "audit verification STOPPED EARLY at row " + seq_text(s->seq) + ": it is in row format " +
               std::to_string(s->format) +
               ", which this build cannot hash, so that row and every row after it were NOT verified; upgrade this "
               "client to verify them";
    }
    const auto& u = std::get<RowStop::UnknownValue>(stop->v);
    return "audit verification STOPPED EARLY at row " + seq_text(u.seq) + ": it records the " + u.field + " " +
           path::quote(u.value) + ", which this client does not know";
}

namespace {

// Gives null for a non-object as well as for a missing key, so callers can probe raw input of any
// shape. The pointer refers into v and lives no longer than it.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto& members = v.get_ref<const json::Value::object_t&>();
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

// A non-negative JSON integer, else none.
std::optional<std::uint64_t> natural(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A non-negative number may be stored as signed, so it is accepted here too; -1 and 1.0 both
    // give none.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// The word of an enumeration member: the string itself, or an object's string `kind`.
std::optional<std::string> word_of(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (const json::Value* kind = member(*v, "kind"); kind != nullptr && kind->is_string()) return kind->get<std::string>();
    return std::nullopt;
}

}  // namespace

std::string RowError::message() const {
    return std::visit(
        base::Overload{
            [](const NoFormat&) { return std::string("an audit row has no format `v`"); },
            [](const FormatNotNumber&) { return std::string("an audit row's format `v` is not a number"); },
            [](const Malformed& e) { return "an audit row is malformed: " + e.detail; },
            [](const NoSuchFormat& e) { return "audit row format " + std::to_string(e.v) + " does not exist"; },
        },
        v_);
}

// A stop is not an error: the rows before it are returned with it and can still be verified. An
// error discards everything read so far.
[[nodiscard]] std::expected<ReadRows, RowError> read_rows(const std::vector<json::Value>& raw) {
    ReadRows out;
    for (const json::Value& value : raw) {
        // Taken from the raw value up front, so that a stop can name its row even when the typed
        // read fails or is never tried.
        const auto seq_hint = natural(member(value, "seq"));
        const json::Value* v = member(value, "v");
        if (v == nullptr) return std::unexpected(RowError::NoFormat{});
        const auto format = natural(v);
        if (!format) return std::unexpected(RowError::FormatNotNumber{});
        // Must precede the typed read: a newer format may bring other keys, which AuditRow
        // refuses, and the row would then be reported as malformed.
        if (*format > 1) {
            out.stop = RowStop{RowStop::NewerFormat{seq_hint, *format}};
            return out;
        }
        auto row = AuditRow::read_json(value, "");
        if (!row) {
            // Looks for the cause of the failed read. An action word outside the table means a
            // newer vocabulary, so reading stops here instead of failing.
            if (const auto action = word_of(member(value, "action")); action && !AuditAction::parse(*action)) {
                out.stop = RowStop{RowStop::UnknownValue{seq_hint, "action", *action}};
                return out;
            }
            const auto actor = word_of(member(value, "actor"));
            // With a known actor word the fault lies elsewhere: {"kind":"token"} without an id is
            // malformed, while an unlisted kind becomes a stop.
            if (!actor || Actor::knows_word(*actor)) return std::unexpected(RowError::Malformed{row.error().message});
            out.stop = RowStop{RowStop::UnknownValue{seq_hint, "actor", *actor}};
            return out;
        }
        // Larger formats were caught above, so only 0 gets here.
        if (row->v != 1) return std::unexpected(RowError::NoSuchFormat{row->v});
        out.rows.push_back(std::move(*row));
    }
    return out;
}

// Walks the rows from the head before them and returns the head after them. Without a start, the
// first row must have seq 1 and a default-initialized link.
[[nodiscard]] std::expected<std::optional<ChainHead>, ChainError> verify_chain(const std::optional<ChainHead>& start,
                                                                 const std::vector<AuditRow>& rows) {
    constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
    // At the largest seq there is no next row: every row is out of place.
    bool exhausted = false;
    std::uint64_t expected_seq = 1;
    ids::Hash32 link{};
    if (start) {
        // Adding one here would wrap to 0 and let the numbering begin again.
        if (start->seq == k_max) {
            exhausted = true;
            expected_seq = k_max;
        } else {
            expected_seq = start->seq + 1;
        }
        link = start->hash;
    }
    for (const AuditRow& row : rows) {
        // Catches gaps, repeats and reordering alike: after a start at seq 7, a first row of 10
        // reports expected 8, found 10.
        if (exhausted || row.seq != expected_seq) return std::unexpected(ChainError::NotContiguous{expected_seq, row.seq});
        // Ties the row to its predecessor's hash. The check below covers prev as well, so the link
        // cannot be changed without changing the row's hash.
        if (row.prev != link) return std::unexpected(ChainError::BrokenLink{row.seq});
        const auto expected = row.expected_hash();
        if (!expected) return std::unexpected(ChainError::NewerFormat{row.seq, row.v});
        if (*expected != row.hash) return std::unexpected(ChainError::Altered{row.seq});
        link = row.hash;
        if (expected_seq == k_max) {
            exhausted = true;
        } else {
            ++expected_seq;
        }
    }
    // Nothing was walked, so the head stays as it was, possibly none; back() below needs at least
    // one row.
    if (rows.empty()) return start;
    return ChainHead{rows.back().seq, rows.back().hash};
}

[[nodiscard]] std::expected<Verified, ChainError> verify_rows(const std::optional<ChainHead>& known,
                                                const std::vector<AuditRow>& rows,
                                                const std::optional<ChainHead>& served,
                                                const std::optional<RowStop>& stop) {
    std::optional<ChainHead> start;
    if (known) {
        // A client that has verified rows treats a server with no head as rolled back to seq 0.
        if (!served) return std::unexpected(ChainError::Rollback{known->seq, 0});
        if (served->seq < known->seq) return std::unexpected(ChainError::Rollback{known->seq, served->seq});
        // Hashes are comparable only at equal seq. If the served head is further on, the fork
        // shows up in the walk instead, when the first new row fails to link to the known hash.
        if (served->seq == known->seq && served->hash != known->hash)
            return std::unexpected(ChainError::Fork{known->seq});
        start = known;
    } else if (!rows.empty() && rows.front().seq > 1) {
        // Nothing pinned yet: the first row's link is taken on trust.
        start = ChainHead{rows.front().seq - 1, rows.front().prev};
    }
    // Runs before the stop is considered, so a broken or altered row in the readable part is
    // reported first.
    auto walked = verify_chain(start, rows);
    if (!walked) return std::unexpected(std::move(walked.error()));
    std::optional<ChainHead> head = std::move(*walked);
    const auto count = static_cast<std::uint64_t>(rows.size());
    if (stop) {
        // An unknown word fails the whole verification, whereas a newer format gives a partial
        // result whose head and count cover just the rows walked.
        if (const auto* u = std::get_if<RowStop::UnknownValue>(&stop->v))
            return std::unexpected(ChainError::UnknownValue{u->seq, u->field, u->value});
        // The log runs on past rows this build cannot hash; the served head cannot be compared.
        return Verified{head, count, stop};
    }
    // Catches rows missing from the end: rows up to 10 with a served head at 12 fail. No rows and
    // no heads at all compare equal and pass with a count of 0.
    if (head != served) return std::unexpected(ChainError::HeadMismatch{});
    return Verified{head, count, std::nullopt};
}

}  // namespace zv::proto::audit
