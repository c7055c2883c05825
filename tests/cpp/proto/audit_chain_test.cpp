/*
 * Builds audit rows linked by hash, damages them in chosen ways and checks what verify_chain and
 * verify_rows report. chain makes valid rows from a first seq and a previous hash, and head_of
 * turns a row into the head that a client remembers or a server claims. verify_rows takes the
 * known head, the rows, the served head and an optional stop, which says why reading the rows
 * ended early. The row tests fix the byte layout under the hash, since a changed byte there would
 * make existing chains fail to verify.
 */
#include <gtest/gtest.h>

#include "proto/audit.hpp"
#include "proto/audit_chain.hpp"

using namespace zv::proto;
using namespace zv::proto::audit;

namespace {

ids::Hash32 filled(std::uint8_t b) {
    ids::Hash32::Array a{};
    a.fill(b);
    return ids::Hash32(a);
}

ids::TokenId token(std::uint8_t b) {
    ids::TokenId::Array a{};
    a.fill(b);
    return ids::TokenId(a);
}

// A genuine chain of n rows starting after `start` (seq, hash).
std::vector<AuditRow> chain(std::uint64_t first_seq, ids::Hash32 prev, std::size_t n) {
    std::vector<AuditRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
        AuditRow r;
        r.seq = first_seq + i;
        r.ts = 1'700'000'000 + static_cast<std::int64_t>(i);
        // Even rows are by the owner and odd ones by a token, so a chain covers both ways an actor
        // enters the hash.
        r.actor = i % 2 ? Actor::token(token(static_cast<std::uint8_t>(i))) : Actor::owner();
        r.action = AuditAction::SecretPut;
        r.version = i;
        r.prev = prev;
        // The hash goes last because it covers the fields set above, the link included. A test
        // that edits a row afterwards must compute it again, unless the stale hash is the point.
        r.hash = *r.expected_hash();
        prev = r.hash;
        rows.push_back(r);
    }
    return rows;
}

ChainHead head_of(const AuditRow& r) { return ChainHead{r.seq, r.hash}; }

}  // namespace

TEST(AuditRow, HashInputLayout) {
    AuditRow r;
    // Eight different bytes, so a wrong byte order would show in the layout below.
    r.seq = 0x0102030405060708;
    r.ts = -2;
    r.action = AuditAction::TokenReport;
    r.result = AuditResult::Refused;
    r.version = 9;
    r.prev = filled(0xEE);
    const auto small = r.hash_input();
    ASSERT_TRUE(small);
    ASSERT_EQ(small->size(), 64u);
    // Numbers are big-endian, and -2 is in two's complement. The sizes 1 + 8 + 8 + 1 + 2 + 1 + 1 +
    // 1 + 8 + 1 make 32 bytes, and the previous hash fills the other 32. An absent optional still
    // takes one zero byte, so presence is part of what is hashed.
    const std::vector<std::uint8_t> want_head = {1, 1, 2, 3, 4, 5, 6, 7, 8,                  // format, seq
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,  // ts
                                                 0,                                          // owner
                                                 0, 12,                                      // action code
                                                 0,                                          // no name index
                                                 1,                                          // refused
                                                 0,                                          // no subject
                                                 0, 0, 0, 0, 0, 0, 0, 9,                     // version
                                                 0};                                         // no ct hash
    EXPECT_TRUE(std::equal(want_head.begin(), want_head.end(), small->begin()));
    EXPECT_TRUE(std::all_of(small->begin() + 32, small->end(), [](std::uint8_t b) { return b == 0xEE; }));

    // With the optional parts set, the 64 bytes grow by 16 for the actor's id, 32 for the name
    // index, 16 for the subject and 32 for the ciphertext hash, which makes 160.
    r.actor = Actor::token(token(0x11));
    r.name_hmac = ids::NameHmac(filled(0x22).bytes());
    r.subject = token(0x33);
    r.ct_hash = filled(0x44);
    const auto big = r.hash_input();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), k_max_hash_input);
    // result (1) sits between the name index and the subject.
    EXPECT_EQ((*big)[17], 1);
    // Byte 17 marks a token, its id fills 18 to 33 and the action code 34 and 35, so the name
    // index flag is at 36. The index follows in 37 to 68, then the result at 69, the subject flag
    // at 70 and the subject from 71.
    EXPECT_EQ((*big)[36], 1);
    EXPECT_EQ((*big)[36 + 1 + 32], 1);
    EXPECT_EQ((*big)[36 + 1 + 32 + 1], 1);
    EXPECT_EQ((*big)[36 + 1 + 32 + 2], 0x33);
}

TEST(AuditRow, OnlyFormatOneHashes) {
    AuditRow r;
    // Rows outside format 1 give no hash at all rather than one computed with the wrong layout.
    for (std::uint8_t v : {0, 2, 255}) {
        r.v = v;
        EXPECT_FALSE(r.hash_input()) << int(v);
        EXPECT_FALSE(r.expected_hash()) << int(v);
    }
    r.v = 1;
    EXPECT_TRUE(r.expected_hash());
}

TEST(AuditRow, ActionCodesAndWords) {
    EXPECT_EQ(AuditAction::parse("vault_create")->code(), 1);
    EXPECT_EQ(AuditAction::parse("vault_delete")->code(), 4);
    EXPECT_EQ(AuditAction::parse("config_read")->code(), 32);
    EXPECT_FALSE(AuditAction::parse("Vault_create"));
    // Code 3 must stay out of the list: no action may carry it.
    for (auto code : AuditAction::k_codes) EXPECT_NE(code, 3);
}

TEST(AuditChain, GenuineChainsVerify) {
    const auto rows = chain(1, ids::Hash32{}, 5);
    const auto v = verify_rows(std::nullopt, rows, head_of(rows.back()), std::nullopt);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->head, head_of(rows.back()));
    EXPECT_EQ(v->rows, 5u);
    EXPECT_FALSE(v->stopped_early());
    EXPECT_FALSE(v->stop_notice());

    // Continue from a known head.
    const auto more = chain(6, rows.back().hash, 3);
    // The known head supplies both the seq that must come next, 6, and the hash that the first new
    // row must link to.
    const auto w = verify_rows(head_of(rows.back()), more, head_of(more.back()), std::nullopt);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->head, head_of(more.back()));

    // Nothing known and the first row later than 1: its link is taken on trust.
    const auto late = chain(40, filled(0x99), 2);
    EXPECT_TRUE(verify_rows(std::nullopt, late, head_of(late.back()), std::nullopt));
}

TEST(AuditChain, EmptyLogs) {
    const auto none = verify_rows(std::nullopt, {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->head, std::nullopt);
    EXPECT_EQ(none->rows, 0u);
    // With no rows and nothing known there is no head to compare, so a claimed head is a mismatch
    // even at seq 0 with a zero hash.
    EXPECT_EQ(verify_rows(std::nullopt, {}, ChainHead{0, ids::Hash32{}}, std::nullopt).error(),
              ChainError(ChainError::HeadMismatch{}));
    const ChainHead five{5, filled(5)};
    EXPECT_EQ(verify_rows(five, {}, five, std::nullopt)->head, five);
    // The server claims seq 7 but serves nothing after 5. Its head is ahead of the known one, so
    // this is a mismatch and not a rollback.
    EXPECT_EQ(verify_rows(five, {}, ChainHead{7, filled(7)}, std::nullopt).error(),
              ChainError(ChainError::HeadMismatch{}));
}

TEST(AuditChain, EachFaultHasItsOwnFailure) {
    const auto rows = chain(1, ids::Hash32{}, 6);
    const ChainHead served = head_of(rows.back());
    const ChainHead known3 = head_of(rows[2]);

    // Index 3 is the row with seq 4, so the faults below are reported one higher than their index.
    auto tampered = rows;
    tampered[3].version = 77;  // contents changed, links intact
    auto reordered = rows;
    std::swap(reordered[3], reordered[4]);
    auto dropped = rows;
    dropped.erase(dropped.begin() + 3);
    auto relinked = rows;
    // The hash is computed again after the link is changed, so the row agrees with itself and only
    // the link to row 4 can give it away.
    relinked[4].prev = filled(1);
    relinked[4].hash = *relinked[4].expected_hash();
    auto truncated = rows;
    // The remaining five rows form a valid chain; only the served head, still at seq 6, reveals
    // the missing one.
    truncated.pop_back();
    auto newer = rows;
    newer[2].v = 2;

    // The first fault met decides the error. In the reordered case the row with seq 5 also links
    // to the wrong hash, but the gap in seq is reported, so seq is checked before the link. For a
    // fork past the head, the served seq 6 is beyond the known 3 and the heads cannot be compared
    // directly; the link of row 4 exposes it instead.
    const struct {
        const char* name;
        std::optional<ChainHead> known;
        std::vector<AuditRow> rows;
        std::optional<ChainHead> served;
        ChainError want;
        const char* message;
    } cases[] = {
        {"tampered", std::nullopt, tampered, served, ChainError::Altered{4},
         "audit row 4 has been altered: its hash does not match its contents"},
        {"reordered", std::nullopt, reordered, served, ChainError::NotContiguous{4, 5},
         "audit rows are not contiguous: expected seq 4, found 5"},
        {"dropped", std::nullopt, dropped, served, ChainError::NotContiguous{4, 5},
         "audit rows are not contiguous: expected seq 4, found 5"},
        {"relinked", std::nullopt, relinked, served, ChainError::BrokenLink{5},
         "audit row 5 does not link to the row before it"},
        {"truncated", std::nullopt, truncated, served, ChainError::HeadMismatch{},
         "the server's audit head does not match the rows it served"},
        {"rolled back", head_of(rows[4]), {}, known3, ChainError::Rollback{5, 3},
         "possible rollback: this client verified the chain up to seq 5, the server now ends at 3"},
        {"no served head", known3, {}, std::nullopt, ChainError::Rollback{3, 0},
         "possible rollback: this client verified the chain up to seq 3, the server now ends at 0"},
        {"forked", ChainHead{3, filled(3)}, {}, known3, ChainError::Fork{3},
         "possible fork: the row at seq 3 differs from the one this client verified"},
        {"fork past the head", ChainHead{3, filled(3)}, {rows.begin() + 3, rows.end()}, served,
         ChainError::BrokenLink{4}, "audit row 4 does not link to the row before it"},
        {"newer format inside a run", std::nullopt, newer, served, ChainError::NewerFormat{3, 2},
         "audit row 3 is in row format 2, which this build cannot hash"},
    };
    for (const auto& c : cases) {
        const auto r = verify_rows(c.known, c.rows, c.served, std::nullopt);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().message();
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST(AuditChain, WalkReportsNewerFormatRow) {
    auto rows = chain(1, ids::Hash32{}, 2);
    rows[1].v = 3;
    // The walk reports the format by itself, without a served head or a stop to compare with.
    const auto r = verify_chain(std::nullopt, rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ChainError(ChainError::NewerFormat{2, 3}));
    EXPECT_EQ(r.error().message(), "audit row 2 is in row format 3, which this build cannot hash");
}

TEST(AuditChain, NoRowAfterTheLargestSeq) {
    const ChainHead top{UINT64_MAX, filled(1)};
    AuditRow r;
    r.seq = 0;
    r.prev = top.hash;
    r.hash = *r.expected_hash();
    // Adding one to the largest seq would wrap to 0. The row is built to match that, with a
    // correct link and hash, and must still be refused.
    EXPECT_EQ(verify_chain(top, {r}).error(), ChainError(ChainError::NotContiguous{UINT64_MAX, 0}));
    // With no rows to walk, the known head is handed back unchanged.
    EXPECT_EQ(verify_chain(top, {})->value(), top);
}

TEST(AuditChain, NewerFormatStopVerifiesWhatCameBeforeAndSaysSoLoudly) {
    const auto rows = chain(1, ids::Hash32{}, 2);
    // As a stop, the newer format allows a successful result with a notice. The same format on a
    // row inside the list is an error, as tested above.
    const RowStop stop{RowStop::NewerFormat{3, 2}};
    // Whatever the served head says, the rows before the stop are verified and the stop is reported.
    for (const auto& served : {std::optional<ChainHead>{}, std::optional<ChainHead>{ChainHead{99, filled(9)}}}) {
        const auto v = verify_rows(std::nullopt, rows, served, stop);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->head, head_of(rows.back()));
        EXPECT_EQ(v->rows, 2u);
        EXPECT_TRUE(v->stopped_early());
        EXPECT_EQ(v->stop, stop);
        ASSERT_TRUE(v->stop_notice());
        EXPECT_NE(v->stop_notice()->find("STOPPED EARLY at row 3"), std::string::npos) << *v->stop_notice();
        EXPECT_NE(v->stop_notice()->find("row format 2"), std::string::npos);
    }
    // A stop cannot hide a fault in the rows before it.
    auto tampered = rows;
    tampered[0].ts += 1;
    EXPECT_EQ(verify_rows(std::nullopt, tampered, std::nullopt, stop).error(), ChainError(ChainError::Altered{1}));
    // Nor a rollback or a fork against the known head.
    EXPECT_EQ(verify_rows(ChainHead{5, filled(5)}, {}, ChainHead{4, filled(4)}, stop).error(),
              ChainError(ChainError::Rollback{5, 4}));
    EXPECT_EQ(verify_rows(ChainHead{5, filled(5)}, {}, ChainHead{5, filled(6)}, stop).error(),
              ChainError(ChainError::Fork{5}));
    // A stop on the very first row: no head, nothing verified, still flagged.
    const RowStop first{RowStop::NewerFormat{std::nullopt, 7}};
    const auto v = verify_rows(std::nullopt, {}, ChainHead{1, filled(1)}, first);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->head);
    EXPECT_EQ(v->rows, 0u);
    EXPECT_NE(v->stop_notice()->find("row ?"), std::string::npos);
}

TEST(AuditChain, UnknownValueStopFails) {
    const auto rows = chain(1, ids::Hash32{}, 11);
    // Unlike a newer format, an unknown word makes verification fail even though the eleven rows
    // before it are valid.
    const RowStop stop{RowStop::UnknownValue{12, "action", "secret_peek"}};
    const auto r = verify_rows(std::nullopt, rows, std::nullopt, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "audit row 12 records the action \"secret_peek\", which this client does not know; upgrade it to "
              "verify this chain");
    // The word comes from the row's data, so the quote, backslash and line feed must appear
    // escaped; otherwise it could break out of the quoted text in the message.
    const RowStop odd{RowStop::UnknownValue{std::nullopt, "actor", "ro\"bot\\\n"}};
    EXPECT_EQ(verify_rows(std::nullopt, {}, std::nullopt, odd).error().message(),
              "audit row ? records the actor \"ro\\\"bot\\\\\\n\", which this client does not know; upgrade it to "
              "verify this chain");
    // The rows before the stop are still checked first.
    auto broken = rows;
    // The hash is not computed again, so row 6 has both a wrong link and a stale hash. The
    // expected BrokenLink shows that the link is checked before the contents.
    broken[5].prev = filled(0);
    EXPECT_EQ(verify_rows(std::nullopt, broken, std::nullopt, stop).error(), ChainError(ChainError::BrokenLink{6}));
}
