/*
 * Checks how audit rows are read from JSON, served in pages and verified as a hash chain, and how
 * a chain head is kept as TOML. Rows come from genuine(), which ties a row to its predecessor
 * through prev; row_text() turns them to text, edited() alters one member and page() wraps the
 * result. That text goes through AuditPage::read, whose rows, head and stop are then handed to
 * verify_rows. Between pages AuditCursor decides whether another request is due, so advance() must
 * see a page before after() is read for the next one.
 */
#include <gtest/gtest.h>

#include "proto/api.hpp"
#include "proto/audit_toml.hpp"
#include "tests/cpp/proto/wire_fixtures.hpp"

using namespace zv::proto;
using namespace zv::proto::api;
using namespace zv::proto::audit;
using namespace fixtures;

namespace {

// Builds a row that passes chain verification: the caller passes the hash of the row before it, or
// a value-initialised hash for seq 1, and must call in seq order to get a linked log.
AuditRow genuine(std::uint64_t seq, const ids::Hash32& prev) {
    AuditRow r;
    r.seq = seq;
    r.ts = static_cast<std::int64_t>(seq) * 10;
    // The cast keeps only the low byte, so ids repeat every 256 rows: seq 2500 gives 196. The
    // tests rely on the hash links and not on distinct ids.
    r.actor = Actor::token(filled<ids::TokenId>(static_cast<std::uint8_t>(seq)));
    r.action = AuditAction::SecretRead;
    r.name_hmac = filled<ids::NameHmac>(0x11);
    r.prev = prev;
    // Computed last, from the filled-in row. Changing a field after this point would leave a stale
    // hash behind.
    r.hash = *r.expected_hash();
    return r;
}

std::string row_text(const AuditRow& r) {
    zv::json::Writer w;
    r.write_json(w);
    return w.finish().value();
}

// A row object with one member replaced ("" drops it) or added.
std::string edited(const std::string& text, const std::string& key, const std::string& value) {
    // The value is JSON text and not a plain string, so a string member needs its own quotes:
    // "\"x\"" sets the string x, while "null" sets a JSON null.
    auto v = zv::json::parse(text).value();
    if (value.empty()) {
        v.erase(key);
    } else {
        v[key] = zv::json::parse(value).value();
    }
    return v.dump();
}

std::string edited(const AuditRow& r, const std::string& key, const std::string& value) {
    return edited(row_text(r), key, value);
}

// Rows are pasted in as raw text, which lets a test place something that is no row object at all,
// such as 7, in the array. The head is raw text too and defaults to JSON null.
std::string page(const std::vector<std::string>& rows, const std::string& head = "null") {
    std::string out = "{\"rows\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
    return out + "],\"head\":" + head + "}";
}

}  // namespace

// Fields left unset here show their defaults in the text: owner, vault_create, ok and version 0.
// The filler hash 0xAA is not computed from the row and still reads back, so read_json leaves hash
// checking to verify_rows.
TEST(AuditRows, GoldenTextInKeyOrder) {
    AuditRow r;
    r.seq = 1;
    r.ts = -1;
    r.prev = filled<ids::Hash32>(0);
    r.hash = filled<ids::Hash32>(0xAA);
    r.subject = filled<ids::TokenId>(2);
    const std::string golden = "{\"v\":1,\"seq\":1,\"ts\":-1,\"actor\":{\"kind\":\"owner\"},\"action\":\"vault_create\","
                               "\"name_hmac\":null,\"subject\":" + vid(2) + ",\"result\":\"ok\",\"version\":0,"
                               "\"ct_hash\":null,\"prev\":" + h32(0) + ",\"hash\":" + h32(0xAA) + "}";
    EXPECT_EQ(row_text(r), golden);
    EXPECT_EQ(AuditRow::read_json(zv::json::parse(golden).value(), "").value(), r);
}

TEST(AuditRows, ReadingRules) {
    const AuditRow r = genuine(3, filled<ids::Hash32>(1));
    const auto read_row = [](const std::string& text) { return AuditRow::read_json(zv::json::parse(text).value(), ""); };
    // Absent version is 0; null optionals read like absent ones.
    EXPECT_EQ(read_row(edited(r, "version", ""))->version, 0u);
    // Absent and null differ for version: leaving it out gives 0, but an explicit null is refused.
    // The optional fields below take both.
    EXPECT_FALSE(read_row(edited(r, "version", "null")));
    EXPECT_EQ(read_row(edited(r, "name_hmac", "null"))->name_hmac, std::nullopt);
    EXPECT_EQ(read_row(edited(r, "subject", ""))->subject, std::nullopt);
    const auto extra = read_row(edited(r, "note", "\"harmless\""));
    // ASSERT and not EXPECT, because the next line calls error(), which may only be used when
    // there is no value.
    ASSERT_FALSE(extra);
    EXPECT_NE(extra.error().message.find("unknown field \"note\""), std::string::npos) << extra.error().message;
    EXPECT_FALSE(read_row(edited(r, "seq", "-1")));
    // 256 is one past the largest number that fits in eight bits.
    EXPECT_FALSE(read_row(edited(r, "v", "256")));
    EXPECT_FALSE(read_row(edited(r, "actor", R"({"kind":"Owner"})")));
    EXPECT_FALSE(read_row(edited(r, "actor", R"("owner")")));
    // A null id counts as no id, so this is still the plain owner. The kind word itself is matched
    // by case, as the refusal of "Owner" above shows.
    EXPECT_EQ(read_row(edited(r, "actor", R"({"id":null,"kind":"owner"})"))->actor, Actor::owner());
    EXPECT_FALSE(read_row(edited(r, "result", R"("Ok")")));
    // Sequence numbers are u64: every one reads, and nothing past them.
    EXPECT_EQ(read_row(edited(r, "seq", "9223372036854775808"))->seq, 9223372036854775808ull);
    EXPECT_EQ(read_row(edited(r, "seq", "18446744073709551615"))->seq, 18446744073709551615ull);
    // A whole value written with a fraction part is still not an integer.
    EXPECT_FALSE(read_row(edited(r, "seq", "1.0")));
}

TEST(AuditPages, ChainVerifiesAcrossPageBoundaries) {
    // 2500 rows served in pages of 1000 after the known head at seq 0.
    std::vector<AuditRow> log;
    ids::Hash32 prev{};
    for (std::uint64_t s = 1; s <= 2500; ++s) {
        log.push_back(genuine(s, prev));
        prev = log.back().hash;
    }
    const ChainHead served{2500, log.back().hash};
    // The extra member is there on purpose: the head tolerates unknown members, while a row
    // refuses them.
    const std::string head = "{\"seq\":2500,\"hash\":" + q(served.hash.to_hex()) + ",\"extra\":1}";
    AuditCursor cursor;
    std::vector<AuditRow> joined;
    std::optional<ChainHead> last_head;
    std::vector<std::uint64_t> afters;
    while (true) {
        afters.push_back(cursor.after());
        std::vector<std::string> rows;
        // Plays the server: it starts just after the cursor and stops at the page limit or the end
        // of the log. The three rounds yield rows 1 to 1000, 1001 to 2000 and 2001 to 2500.
        for (std::uint64_t s = cursor.after() + 1; s <= 2500 && rows.size() < k_audit_page_limit; ++s)
            rows.push_back(row_text(log[s - 1]));
        const auto p = AuditPage::read(page(rows, head));
        ASSERT_TRUE(p) << p.error().message;
        joined.insert(joined.end(), p->rows.begin(), p->rows.end());
        last_head = p->head;
        const auto more = cursor.advance(*p);
        ASSERT_TRUE(more);
        // The third page holds 500 rows, fewer than the limit, so advance() returns false and the
        // loop ends without a request for an empty page.
        if (!*more) break;
    }
    EXPECT_EQ(afters, (std::vector<std::uint64_t>{0, 1000, 2000}));
    // The short last page does not move the cursor: it stays at 2000 although row 2500 was read.
    EXPECT_EQ(cursor.path(), "/v1/audit?after=2000&limit=1000");
    // With no known head, verification starts at the first row. The joined rows must then lead to
    // the head sent with the last page.
    const auto v = verify_rows(std::nullopt, joined, last_head, std::nullopt);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->head, served);
    EXPECT_EQ(v->rows, 2500u);
    // The same log verified from a head in the middle of the second page.
    const std::vector<AuditRow> tail(log.begin() + 1499, log.end());
    // Index 1498 holds seq 1499, and the tail starts at index 1499 with seq 1500. The known head's
    // hash therefore has to match the prev of the first tail row; an index off by one would break
    // the link.
    EXPECT_EQ(verify_rows(ChainHead{1499, log[1498].hash}, tail, served, std::nullopt)->head, served);
}

TEST(AuditPages, RepeatedPagesEndTheLoop) {
    std::vector<std::string> rows;
    ids::Hash32 prev{};
    for (std::uint64_t s = 1; s <= k_audit_page_limit; ++s) {
        const auto r = genuine(s, prev);
        prev = r.hash;
        rows.push_back(row_text(r));
    }
    const auto full = AuditPage::read(page(rows)).value();
    AuditCursor cursor(0);
    // The page holds exactly the limit, so more rows may follow and the cursor moves to the last
    // seq in it, 1000.
    ASSERT_TRUE(cursor.advance(full).value());
    EXPECT_EQ(cursor.after(), 1000u);
    // The server answers "after 1000" with the same page again.
    const auto again = cursor.advance(full);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "the server's audit log does not move forward: asked for rows after seq 1000, it sent a full page "
              "ending at seq 1000");
    // A refused page also finishes the cursor, so a caller that looks only at done() cannot loop
    // forever on a server that repeats itself.
    EXPECT_TRUE(cursor.done());
    // An empty page ends the loop.
    AuditCursor other(7);
    EXPECT_FALSE(other.advance(AuditPage{}).value());
}

TEST(AuditPages, ListingCursorMustMoveForward) {
    ListingCursor c;
    EXPECT_EQ(c.after(), std::nullopt);
    // With no cursor yet, the path leaves out the after parameter altogether.
    EXPECT_EQ(c.path("/v1/secrets"), "/v1/secrets?limit=500");
    // Empty pages with a cursor keep the listing going while the cursor moves forward.
    ASSERT_TRUE(c.advance(filled<ids::NameHmac>(0x10)).value());
    ASSERT_TRUE(c.advance(filled<ids::NameHmac>(0x20)).value());
    EXPECT_EQ(c.after(), filled<ids::NameHmac>(0x20));
    EXPECT_EQ(c.path("/v1/configs"), "/v1/configs?limit=500&after=" + hex(0x20, 32));
    // Equal counts as not moving: the next cursor must be strictly greater than the current one.
    // The smaller value 0x1F further down is refused for the same reason.
    const auto repeated = c.advance(filled<ids::NameHmac>(0x20));
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().message.find("does not move forward"), std::string::npos);
    ListingCursor back;
    ASSERT_TRUE(back.advance(filled<ids::NameHmac>(0x20)).value());
    EXPECT_FALSE(back.advance(filled<ids::NameHmac>(0x1F)));
    ListingCursor last;
    // A missing next cursor is the normal end of a listing, so this is a value of false and not an
    // error. The page that ends it is still counted, hence pages() is 1.
    EXPECT_FALSE(last.advance(std::nullopt).value());
    EXPECT_TRUE(last.done());
    EXPECT_EQ(last.pages(), 1u);
}

TEST(AuditPages, StopsAndFailures) {
    const AuditRow r1 = genuine(1, ids::Hash32{});
    const AuditRow r2 = genuine(2, r1.hash);
    const AuditRow r3 = genuine(3, r2.hash);
    // A newer row format: two rows and a stop naming that row's seq.
    const auto newer = AuditPage::read(page({row_text(r1), row_text(r2), edited(r3, "v", "2"), "\"ignored\""},
                                            "{\"seq\":77,\"hash\":" + h32(7) + "}"));
    // Reading stops at the third row without failing the page. The fourth element is a bare string
    // that would be malformed as a row, and it does no harm because nothing after the stop is
    // examined.
    ASSERT_TRUE(newer) << newer.error().message;
    EXPECT_EQ(newer->rows.size(), 2u);
    EXPECT_EQ(newer->stop, (RowStop{RowStop::NewerFormat{3, 2}}));
    const auto v = verify_rows(std::nullopt, newer->rows, newer->head, newer->stop);
    ASSERT_TRUE(v);
    // The served head claims seq 77, but the rows end at 2. After a stop for a newer format, the
    // result is the head actually reached, marked by stopped_early(), and not the one the server
    // claimed.
    EXPECT_EQ(v->head, (ChainHead{2, r2.hash}));
    EXPECT_TRUE(v->stopped_early());
    // The format number is enough to stop on. The seq is reported only if the row has one, so here
    // it is nullopt.
    EXPECT_EQ(AuditPage::read(page({"{\"v\":3}"}))->stop, (RowStop{RowStop::NewerFormat{std::nullopt, 3}}));

    // Unknown words stop reading; verification then asks for an upgrade.
    const auto action = AuditPage::read(page({row_text(r1), edited(r2, "action", "\"secret_peek\"")}));
    ASSERT_TRUE(action);
    // The stop keeps the seq, the field and the unknown word, which verify_rows needs for its
    // message. Unlike a newer format, this stop makes verification fail.
    EXPECT_EQ(action->stop, (RowStop{RowStop::UnknownValue{2, "action", "secret_peek"}}));
    const auto fail = verify_rows(std::nullopt, action->rows, std::nullopt, action->stop);
    EXPECT_EQ(fail.error().message(),
              "audit row 2 records the action \"secret_peek\", which this client does not know; upgrade it to verify "
              "this chain");
    const auto actor = AuditPage::read(page({edited(r1, "actor", R"({"kind":"robot"})")}));
    EXPECT_EQ(actor->stop, (RowStop{RowStop::UnknownValue{1, "actor", "robot"}}));
    // An unknown action is reported before an unknown actor.
    const auto both = AuditPage::read(page({edited(edited(r1, "actor", R"({"kind":"robot"})"), "action", "\"x\"")}));
    EXPECT_EQ(both->stop, (RowStop{RowStop::UnknownValue{1, "action", "x"}}));

    // Here the format is known or unusable, so a bad row is an error and not a stop. A row that is
    // no object, such as 7, is reported like one without v.
    const struct {
        std::string raw;
        std::string message;
    } failures[] = {
        {"7", "an audit row has no format `v`"},
        {edited(r1, "v", ""), "an audit row has no format `v`"},
        {edited(r1, "v", "\"1\""), "an audit row's format `v` is not a number"},
        {edited(r1, "v", "-1"), "an audit row's format `v` is not a number"},
        {edited(r1, "v", "1.0"), "an audit row's format `v` is not a number"},
        {edited(r1, "v", "0"), "audit row format 0 does not exist"},
        {edited(r1, "extra", "1"), "an audit row is malformed: unknown field \"extra\""},
        {edited(r1, "actor", R"({"kind":"token"})"), "an audit row is malformed: missing field \"actor.id\""},
        {edited(r1, "prev", "\"00\""), "an audit row is malformed: field \"prev\": expected 64 hexadecimal characters"},
    };
    for (const auto& f : failures) {
        // The bad row follows a good one, which shows that a malformed row fails the whole page
        // and the rows before it are not returned.
        const auto p = AuditPage::read(page({row_text(r1), f.raw}));
        ASSERT_FALSE(p) << f.raw;
        // Only the start of the message is compared, so further detail after the expected text
        // does not fail the test.
        EXPECT_EQ(p.error().message.substr(0, f.message.size()), f.message) << p.error().message;
    }
    EXPECT_FALSE(AuditPage::read(R"({"head":null})"));
    EXPECT_FALSE(AuditPage::read(R"({"rows":{}})"));
    // A repeated key is refused instead of letting one of the two win.
    EXPECT_FALSE(AuditPage::read(R"({"rows":[],"rows":[]})"));
    EXPECT_FALSE(AuditPage::read("{\"rows\":[],\"head\":{\"seq\":1}}"));
    // A page may lack a head, carry unknown members and end in a blank. Only rows is required.
    EXPECT_TRUE(AuditPage::read(R"({"rows":[],"other":[1]} )"));
}

TEST(ChainHeads, TomlForm) {
    const ChainHead head{42, filled<ids::Hash32>(0xAB)};
    EXPECT_EQ(head.to_toml(), "seq = 42\nhash = " + h32(0xAB) + "\n");
    // The extra key shows that a stored head may share its table with other settings.
    const auto table = toml::parse(head.to_toml() + "other = true\n");
    EXPECT_EQ(head_from_toml(table).value(), head);
    // The seq must be a non-negative integer, and both keys must be present.
    EXPECT_FALSE(head_from_toml(toml::parse("seq = -1\nhash = " + h32(1))));
    EXPECT_FALSE(head_from_toml(toml::parse("seq = 1.5\nhash = " + h32(1))));
    EXPECT_FALSE(head_from_toml(toml::parse("hash = " + h32(1))));
    EXPECT_FALSE(head_from_toml(toml::parse("seq = 1")));
    EXPECT_FALSE(head_from_toml(toml::parse("seq = 1\nhash = \"abc\"")));
    // Upper-case text reads as the same hash.
    EXPECT_EQ(head_from_toml(toml::parse("seq = 42\nhash = \"" + std::string(64, 'A') + "\""))->hash,
              filled<ids::Hash32>(0xAA));
}
