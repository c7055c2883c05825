// Rotation against a server that moves, conflicts or loses records while the plan is read.
#include <gtest/gtest.h>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

// The handle is opened first and the status reply is altered only afterwards, so it opens on
// generation 1 and meets generation 2 when rotate() asks for the status again. The altered reply
// must not reach the opening.
TEST(Rotate, AVaultThatMovedIsNotRotated) {
    Bench b;
    auto h = b.owner();
    b.server.alter = alter_json([](const Sent& s) { return s.path == "/v1/vault"; }, [](Json& j) {
        j["generation"] = 2;
    });
    auto r = h.rotate({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "stale_generation");
    EXPECT_EQ(r.error().message(), "acme/dev: the vault moved to generation 2 since it was opened; open it again");
    // The move is noticed from the status alone, so no plan is posted.
    EXPECT_EQ(b.server.count("/v1/vault/rotations"), 0u);
}

// A "conflict" reply makes rotate() start over from a fresh status, up to three attempts. The
// third conflict ends it with the general code "error" rather than "conflict".
TEST(Rotate, ThreeConflictsAndItGivesUp) {
    Bench b;
    b.put(RecordKind::Secret, "db", "x");
    auto h = b.owner();
    auto r = h.rotate({});  // the fake server answers every rotation with "conflict"
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "error");
    EXPECT_EQ(r.error().message(), "acme/dev: the vault kept changing during rotation; try again");
    EXPECT_EQ(b.server.count("/v1/vault/rotations"), 3u);
    std::size_t statuses = 0;
    for (const auto& s : b.server.sent()) statuses += s.path == "/v1/vault";
    EXPECT_EQ(statuses, 1u + 3u);  // the opening, then one fresh status per attempt
}

// One read of a version 1 record fails with not_found, and rotate() must build its plan again from
// the start instead of posting a partial one or giving up. The second pass finds everything, so
// exactly one rotation is posted.
TEST(Rotate, ARecordLostWhileReadingStartsAgain) {
    Bench b;
    b.put(RecordKind::Secret, "db", "one");
    b.put(RecordKind::Secret, "db", std::nullopt);
    b.put(RecordKind::Config, "app", "a = 1");
    const Token kept = b.add_token(TolerantScope::known(Scope::Read));
    const Token revoked = b.add_token(TolerantScope::known(Scope::Config));
    auto h = b.owner();
    // The flag is shared through a pointer captured by value, because a lambda that is not mutable
    // cannot change its own copies but can write through the pointer.
    auto lost = std::make_shared<bool>(false);
    std::optional<zv::proto::api::RotationRequest> sent;
    b.server.intercept = [&, lost](const Sent& s, std::size_t) -> std::optional<Reply> {
        // The flag makes the loss happen once. Without it each new attempt would lose a record
        // again.
        if (s.path.ends_with("/versions/1") && !*lost) {
            *lost = true;
            return refusal(404, "not_found");
        }
        if (s.path == "/v1/vault/rotations") {
            // The request is kept for the checks below, and the 200 reply stands in for the fake
            // server's usual "conflict".
            sent = record_of<zv::proto::api::RotationRequest>(*s.body);
            return response(200, "{\"generation\":2}");
        }
        // An empty result hands the request on to the fake server's own handling.
        return std::nullopt;
    };
    const std::vector<zv::proto::ids::TokenId> revoke{revoked.self.token_id};
    auto g = h.rotate(revoke);
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(*g, 2u);
    EXPECT_EQ(b.server.count("/v1/vault/rotations"), 1u);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->from_generation, 1u);
    EXPECT_EQ(sent->from_revision, 7u);
    EXPECT_EQ(sent->secrets.size(), 2u);  // the value and the tombstone
    EXPECT_EQ(sent->configs.size(), 1u);
    ASSERT_EQ(sent->tokens.size(), 1u);
    // The revoked token is left out of the tokens carried into the new generation and appears only
    // in the revoke list.
    EXPECT_EQ(sent->tokens[0].token_id, kept.self.token_id);
    EXPECT_EQ(sent->revoke, revoke);
    // The new descriptor chains from the current one.
    auto next = sent->descriptor.verify_for(b.world.vault(), b.world.owner.sign_pub());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->generation, 2u);
    // The fake world was not advanced by the canned reply, so its current descriptor is still the
    // predecessor the new one must hash.
    EXPECT_EQ(next->prev_hash, b.world.current().descriptor.hash());
    // The handle still describes generation 1.
    EXPECT_EQ(h.view()->descriptor.generation, 1u);
}

// A scope this client cannot interpret stops the plan with an error, before anything is posted,
// rather than being dropped or carried over.
TEST(Rotate, ALiveTokenOfAnUnknownScopeStopsThePlan) {
    Bench b;
    b.add_token(TolerantScope::unknown("superuser"));
    auto h = b.owner();
    auto r = h.rotate({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "unsupported_by_client");
    // rfind with position 0 tests for a prefix, leaving the underlying reason free to vary.
    EXPECT_EQ(r.error().message().rfind("acme/dev: preparing the rotation: ", 0), 0u) << r.error().message();
    EXPECT_EQ(b.server.count("/v1/vault/rotations"), 0u);
}

}  // namespace

TEST(Rotate, TheHandleThatRotatedWritesNothingUnderTheRetiredKeys) {
    Bench b;
    b.put(RecordKind::Secret, "db", "one");
    auto h = b.owner();
    b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path == "/v1/vault/rotations") return response(200, "{\"generation\":2}");
        return std::nullopt;
    };
    ASSERT_EQ(h.rotate({}).value(), 2u);
    // A successful rotation moves the handle's pinned descriptor to generation 2, even though
    // view() keeps describing the one it was opened with.
    EXPECT_EQ(h.pins().descriptor->generation, 2u);
    // The server goes on serving generation 1 and would take the write: it never leaves.
    const std::size_t before = b.server.sent().size();
    auto put = h.put("db", zv::crypto::as_bytes(std::string_view("two")), zv::vault::Handle::Pre::live(1));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().code(), "stale_generation");
    EXPECT_EQ(put.error().message(),
              "acme/dev: the vault was rotated while writing db; open it again (or refresh the handle) and retry");
    auto again = h.rotate({});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), "stale_generation");
    EXPECT_EQ(again.error().message(), "acme/dev: the vault was rotated to generation 2 since this handle was opened, "
                                       "so its keys are retired; open it again");
    // Neither call sent a request, not even the status request with which a rotation otherwise
    // begins.
    EXPECT_EQ(b.server.sent().size(), before);
}
