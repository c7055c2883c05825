// Reading the audit log after a verified head, and the reports made of it.
#include <gtest/gtest.h>

#include "vault/audit_report.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::proto::audit::AuditAction;
using zv::proto::audit::ChainHead;
using zv::vault::RecordKind;

// The audit requests in the order they were sent. Other requests made by the client are left out,
// so tests can compare paging alone.
std::vector<std::string> audit_paths(const FakeServer& server) {
    std::vector<std::string> out;
    for (const auto& s : server.sent())
        if (s.path.starts_with("/v1/audit")) out.push_back(s.path);
    return out;
}

// Sequence numbers start at 1 while the vector starts at 0, so seq must lie between 1 and the
// number of rows.
ChainHead head_at(const FakeServer& server, std::uint64_t seq) { return {seq, server.audit[seq - 1].hash}; }

void fill(FakeServer& server, std::size_t rows) {
    for (std::size_t i = 0; i < rows; ++i) server.log(AuditAction::SecretRead);
}

// A page shorter than 1000 rows ends the reading. With 2500 rows the third page holds 500 and is
// the last. With 2000 the second page is full and cannot show that it was the last, so a third,
// empty one is fetched. An empty log takes one request.
TEST(AuditRows, PagesOfAThousand) {
    for (const auto& [rows, expected] :
         {std::pair<std::size_t, std::vector<std::string>>{
              2500, {"/v1/audit?after=0&limit=1000", "/v1/audit?after=1000&limit=1000", "/v1/audit?after=2000&limit=1000"}},
          std::pair<std::size_t, std::vector<std::string>>{
              2000, {"/v1/audit?after=0&limit=1000", "/v1/audit?after=1000&limit=1000", "/v1/audit?after=2000&limit=1000"}},
          std::pair<std::size_t, std::vector<std::string>>{0, {"/v1/audit?after=0&limit=1000"}}}) {
        Bench b;
        fill(b.server, rows);
        auto h = b.owner();
        auto report = zv::vault::audit::verify(h, std::nullopt, 0);
        ASSERT_TRUE(report.has_value()) << report.error().message();
        EXPECT_EQ(audit_paths(b.server), expected);
        EXPECT_EQ(report->new_rows, rows);
        EXPECT_EQ(report->entries.size(), rows);
        if (rows) {
            EXPECT_EQ(report->head, head_at(b.server, rows));
        } else {
            // An empty log has no last row, so there is no head to store.
            EXPECT_FALSE(report->head.has_value());
        }
    }
}

// The client has verified up to row 40 of 50. It first reads the new rows after 40 and then goes
// back for the context, starting at 40 - context but not below 0: 10 gives after=30 and 200 gives
// after=0.
TEST(AuditRows, FromAPinWithContext) {
    for (const auto& [context, after, first] : {std::tuple<std::uint64_t, std::string, std::uint64_t>{200, "0", 1},
                                                std::tuple<std::uint64_t, std::string, std::uint64_t>{10, "30", 31}}) {
        Bench b;
        fill(b.server, 50);
        auto h = b.owner();
        auto verified = h.verify_audit(head_at(b.server, 40), context);
        ASSERT_TRUE(verified.has_value()) << verified.error().message();
        const auto paths = audit_paths(b.server);
        ASSERT_EQ(paths.size(), 2u);
        EXPECT_EQ(paths[0], "/v1/audit?after=40&limit=1000");
        EXPECT_EQ(paths[1], "/v1/audit?after=" + after + "&limit=1000");
        // The context rows come before the new ones in a single run up to 50: 50 rows when first
        // is 1, and 20 when it is 31.
        ASSERT_EQ(verified->rows.size(), 50 - first + 1);
        EXPECT_EQ(verified->rows.front().seq, first);
        EXPECT_EQ(verified->rows.back().seq, 50u);
        // Context does not count as new; only rows 41 to 50 do.
        EXPECT_EQ(verified->new_rows, 10u);
        EXPECT_EQ(verified->verified.head, head_at(b.server, 50));
    }
}

TEST(AuditRows, RollbackForkAndRewrittenContext) {
    const std::string failed = "acme/dev: audit verification FAILED: ";
    {
        Bench b;
        fill(b.server, 30);
        auto h = b.owner();
        // The pin says 40, but the log ends at 30. A log only grows, so a shorter one means that
        // rows were taken back.
        auto r = h.verify_audit(ChainHead{40, zv::proto::ids::Hash32{}}, 0);
        EXPECT_EQ(r.error().code(), "audit_mismatch");
        EXPECT_EQ(r.error().message(),
                  failed + "possible rollback: this client verified the chain up to seq 40, the server now ends at 30");
    }
    {
        Bench b;
        fill(b.server, 30);
        auto h = b.owner();
        std::array<std::uint8_t, 32> other{};
        other.fill(9);
        // The pinned row exists but has another hash, which means a different history with the
        // same length.
        auto r = h.verify_audit(ChainHead{30, zv::proto::ids::Hash32(other)}, 0);
        EXPECT_EQ(r.error().message(), failed + "possible fork: the row at seq 30 differs from the one this client verified");
    }
    {
        // Rows 31 to 40 served again as another history that ends in another hash.
        Bench b;
        fill(b.server, 50);
        // Indexes 30 to 39 are the rows with seq 31 to 40.
        auto forged = std::vector<zv::proto::audit::AuditRow>(b.server.audit.begin() + 30, b.server.audit.begin() + 40);
        forged[0].ts += 1;
        // Each row is linked to the one before and hashed again, so the forged rows form a valid
        // chain that still follows row 30. Only its last hash, which differs from the pinned one
        // at 40, can give it away.
        for (std::size_t i = 0; i < forged.size(); ++i) {
            if (i) forged[i].prev = forged[i - 1].hash;
            forged[i].hash = *forged[i].expected_hash();
        }
        b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
            // Only the context page is forged. The rows after 40 come from the real log and pass,
            // so the failure must come from checking the context against the pin.
            if (s.path != "/v1/audit?after=30&limit=1000") return std::nullopt;
            Json rows = Json::array();
            for (const auto& row : forged) rows.push_back(Json::parse(json_of(row)));
            return response(200, Json{{"rows", rows}}.dump());
        };
        auto h = b.owner();
        auto r = h.verify_audit(head_at(b.server, 40), 10);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), "binding_mismatch");
        EXPECT_EQ(r.error().message(), failed + "acme/dev: integrity check failed: the audit rows does not match what was signed");
    }
    {
        // A row altered after the fact.
        Bench b;
        fill(b.server, 5);
        // The hash is not renewed, so it no longer fits the content of row 3, and computing it
        // again exposes the change even without a pin.
        b.server.audit[2].ts += 1;
        auto r = b.owner().verify_audit(std::nullopt, 0);
        EXPECT_EQ(r.error().code(), "audit_mismatch");
        EXPECT_EQ(r.error().message().rfind(failed, 0), 0u);
    }
}

// Two ways to meet something unknown. A row of a newer format, here 41, ends the check without an
// error: the rows before it count, and the report says where it stopped. An unknown action in a
// row of the known format is a failure.
TEST(AuditRows, NewerFormatsStopAndUnknownActionsFail) {
    Bench b;
    fill(b.server, 40);
    b.server.log(AuditAction::SecretPut);
    b.server.audit.back().v = 2;
    b.server.log(AuditAction::SecretPut);
    auto h = b.owner();
    zv::vault::audit::Heads local;
    // An entry for another vault, which must come through unchanged: verify_recorded updates only
    // the head of the vault it checks.
    local["ffffffffffffffffffffffffffffffff"] = ChainHead{3, zv::proto::ids::Hash32{}};
    auto report = zv::vault::audit::verify_recorded(h, local, 0);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->newer, (zv::vault::audit::Newer{41, 2}));
    // The head stays at the last row that was verified, 40, not at the end of the log.
    EXPECT_EQ(report->head, head_at(b.server, 40));
    EXPECT_EQ(report->new_rows, 40u);
    EXPECT_EQ(local.at(b.world.vault().to_hex()), head_at(b.server, 40));
    EXPECT_EQ(local.at("ffffffffffffffffffffffffffffffff"), (ChainHead{3, zv::proto::ids::Hash32{}}));

    // Verification starts at the stored head the next time.
    ASSERT_TRUE(zv::vault::audit::verify_recorded(h, local, 0).has_value());
    EXPECT_EQ(audit_paths(b.server).back(), "/v1/audit?after=40&limit=1000");

    // Serves row 41 as format 1 with an action this client does not know, along with a head that
    // claims seq 41. The stored head is 40, so this is the first row the next run reads.
    b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (!s.path.starts_with("/v1/audit")) return std::nullopt;
        Json row = Json::parse(json_of(b.server.audit[40]));
        row["v"] = 1;
        row["action"] = "vault_explode";
        const Json head{{"seq", 41}, {"hash", b.server.audit[40].hash.to_hex()}};
        return response(200, Json{{"rows", Json::array({row})}, {"head", head}}.dump());
    };
    auto unknown = zv::vault::audit::verify_recorded(h, local, 0);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code(), "unsupported_by_client");
    EXPECT_EQ(local.at(b.world.vault().to_hex()), head_at(b.server, 40));  // a failure never moves the head
}

// Audit rows carry only a keyed hash of the name. The report finds the names by matching these
// hashes with the secrets and configs that the vault lists.
TEST(AuditReport, NamesFromTheListings) {
    Bench b;
    const auto db = b.put(RecordKind::Secret, "db", "x");
    const auto app = b.put(RecordKind::Config, "app", "a = 1");
    // Computes the hash of a name without storing a record, so the listings cannot resolve it, as
    // with a deleted secret.
    const auto gone = b.world.index(RecordKind::Secret, "gone");
    b.server.log(AuditAction::VaultCreate);
    b.server.log(AuditAction::SecretPut, db.name_hmac);
    b.server.log(AuditAction::ConfigWrite, app.name_hmac);
    b.server.log(AuditAction::SecretDelete, gone);
    auto report = zv::vault::audit::verify(b.owner(), std::nullopt, 0);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    ASSERT_EQ(report->entries.size(), 4u);
    // The vault_create row names no record, so its name stays empty. That differs from a hash
    // without a match, which is shown as "#" and its first 8 hex digits.
    EXPECT_EQ(report->entries[0].name, std::nullopt);
    EXPECT_EQ(report->entries[0].action, "vault_create");
    EXPECT_EQ(report->entries[1].name, "db");
    EXPECT_EQ(report->entries[2].name, "app");
    EXPECT_EQ(report->entries[3].name, "#" + gone.to_hex().substr(0, 8));
    EXPECT_FALSE(report->newer.has_value());
    // A second run finds nothing new and shows nothing.
    auto again = zv::vault::audit::verify(b.owner(), report->head, 0);
    EXPECT_EQ(again->new_rows, 0u);
    EXPECT_TRUE(again->entries.empty());
    EXPECT_EQ(again->head, report->head);
}

}  // namespace
