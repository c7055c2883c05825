// The small pure pieces: the expiry window, short indexes, and audit rows shown to people.
#include <gtest/gtest.h>

#include <limits>

#include "vault/audit_report.hpp"
#include "vault/value.hpp"
#include "vault/handle.hpp"
#include "tests/cpp/support/name_index.hpp"

namespace {

using zv::proto::ids::NameHmac;

using zv::testing::index_with;

// An expiry is due when it lies strictly less than 14 days ahead, 14 * 86'400 = 1'209'600 seconds.
// Exactly 14 days is not yet due, one second less is, and a time already past stays due.
TEST(ExpiryWindow, Boundaries) {
    constexpr std::int64_t now = 1'800'000'000;
    EXPECT_FALSE(zv::vault::expiry_due(now + 1'209'600, now));
    EXPECT_TRUE(zv::vault::expiry_due(now + 1'209'599, now));
    EXPECT_TRUE(zv::vault::expiry_due(now, now));
    EXPECT_TRUE(zv::vault::expiry_due(now - 5, now));
    EXPECT_FALSE(zv::vault::expiry_due(now + 30 * 86'400, now));
    // A clock before 1970 reads as 0.
    EXPECT_TRUE(zv::vault::expiry_due(1'209'599, 0));
    EXPECT_FALSE(zv::vault::expiry_due(1'209'600, 0));
    // Extremes neither overflow nor flip.
    EXPECT_TRUE(zv::vault::expiry_due(std::numeric_limits<std::int64_t>::min() + 1, now));
    // With min() + 1, subtracting now directly would leave the 64-bit range, which is undefined
    // for signed integers. With max(), adding the window to now is harmless, but subtracting the
    // window from a tiny expiry would not be.
    EXPECT_FALSE(zv::vault::expiry_due(std::numeric_limits<std::int64_t>::max(), 0));
    EXPECT_EQ(zv::vault::k_expiry_warning_secs, 1'209'600);
}

TEST(ShortIndex, KeepsLeadingZeros) {
    // The short form is the first four bytes as eight hex digits, so a leading zero byte must
    // still print as "00".
    EXPECT_EQ(zv::vault::short_index(index_with(0x00, 0x0f)), "000f0f0f");
    EXPECT_EQ(zv::vault::short_index(index_with(0xa1)), "a1ababab");
}

TEST(AuditEntry, NamesResolvedOrShort) {
    zv::proto::audit::AuditRow row;
    row.seq = 41;
    row.ts = 1234;
    row.actor = zv::proto::audit::Actor::token(zv::proto::ids::TokenId(std::array<std::uint8_t, 16>{1}));
    row.action = zv::proto::audit::AuditAction::SecretPut;
    row.result = zv::proto::audit::AuditResult::Refused;
    row.name_hmac = index_with(0x05, 0x55);
    // Only the 0x06 index has a name. The row starts with 0x05, which falls back to "#" and the
    // short index.
    const std::map<NameHmac, std::string> names = {{index_with(0x06), "db"}};
    auto entry = zv::vault::audit::report(row, names);
    EXPECT_EQ(entry.action, "secret_put");
    EXPECT_EQ(entry.name, "#05555555");
    EXPECT_EQ((std::tuple{entry.seq, entry.ts}), (std::tuple<std::uint64_t, std::int64_t>{41, 1234}));
    EXPECT_EQ(entry.actor, row.actor);
    EXPECT_EQ(entry.result, zv::proto::audit::AuditResult::Refused);
    row.name_hmac = index_with(0x06);
    EXPECT_EQ(zv::vault::audit::report(row, names).name, "db");
    // A row without an index has no name at all, which differs from an unresolved one.
    row.name_hmac.reset();
    row.action = zv::proto::audit::AuditAction::VaultRotate;
    EXPECT_FALSE(zv::vault::audit::report(row, names).name.has_value());
}

}  // namespace
