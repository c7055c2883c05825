// Child lists: read, sealed and stored by the owner, changed by a retried read-modify-write.
#include <gtest/gtest.h>

#include "owner/env.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::proto::path::Segment;

// Meant for valid literals: value() throws if the text is not a segment.
Segment seg(std::string_view text) { return Segment::make(text).value(); }

// Succeeds without touching the record if the child is already there. That makes it fit for
// update_children, which may run the edit again on a freshly read record after losing a race.
std::expected<void, zv::error::Error> add(ChildrenRecord& r, std::string_view s, std::int64_t at = 5) {
    if (r.get(seg(s)) != nullptr) return {};
    if (auto ok = r.insert(ChildEntry{seg(s), at, ChildMode::derived()}); !ok)
        return std::unexpected(zv::owner::children_error(ok.error()));
    return {};
}

// Refuses the first `n` writes of the child list as a concurrent writer would.
void lose_races(FakeServer& server, int n) {
    // The count is shared because the lambda outlives this call, and copies of it must use up the
    // same number of refusals.
    auto left = std::make_shared<int>(n);
    server.intercept = [left](const Sent& s, std::size_t) -> std::optional<Reply> {
        // Reads pass through and do not use up a refusal, so n counts lost writes.
        if (s.path == "/v1/vault/children" && s.method == Method::Put && *left > 0) {
            --*left;
            return refusal(412, "precondition_failed");
        }
        // No reply from here lets the fake server handle the request itself.
        return std::nullopt;
    };
}

TEST(Children, AbsentListThenFirstWrite) {
    Bench b;
    auto h = b.owner();
    auto read = h.children();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->record, ChildrenRecord::empty());
    EXPECT_TRUE(std::holds_alternative<Pre::Absent>(read->pre.value));
    // The precondition from the read goes back with the write. For an absent list it becomes
    // If-None-Match: *, so the write succeeds only while no list exists, and the new list gets
    // version 1.
    ASSERT_EQ(h.put_children(read->record, read->pre), 1u);
    const auto sent = b.server.sent().back();
    EXPECT_EQ(sent.if_none_match, "*");
    EXPECT_FALSE(sent.if_match.has_value());
    // Reads version 1, applies the edit and writes version 2, which the next read confirms.
    ASSERT_TRUE(h.update_children([](ChildrenRecord& r) { return add(r, "dev"); }).has_value());
    auto again = h.children();
    ASSERT_EQ(again->record.children.size(), 1u);
    EXPECT_EQ(again->record.children[0].seg.text(), "dev");
    EXPECT_EQ(std::get<Pre::Live>(again->pre.value).version, 2u);
    EXPECT_EQ(b.server.sent().back().path, "/v1/vault/children");
    // The stored blob is the owner's, sealed and signed.
    EXPECT_EQ(b.world.owner.open_children(*b.server.children).value(), again->record);
}

TEST(Children, UnchangedAndMissingEditsStillWrite) {
    Bench b;
    auto h = b.owner();
    ASSERT_TRUE(h.update_children([](ChildrenRecord& r) { return add(r, "dev"); }).has_value());
    ASSERT_TRUE(h.update_children([](ChildrenRecord& r) { return add(r, "dev"); }).has_value());
    // The second add left the record as it was, yet it was written again, which raised the version
    // from 1 to 2.
    EXPECT_EQ(b.server.children->version, 2u);
    // Removing a child that is not listed is not an error here. The result is dropped, and the
    // unchanged record is written as version 3.
    ASSERT_TRUE(h.update_children([](ChildrenRecord& r) -> std::expected<void, zv::error::Error> {
                    (void)r.remove(seg("prod"));
                    return {};
                }).has_value());
    EXPECT_EQ(b.server.children->version, 3u);
    // A refusal of the record itself ends the update without a write and without a label.
    auto refused = h.update_children([](ChildrenRecord& r) -> std::expected<void, zv::error::Error> {
        // Calls insert directly, without the presence check in add, so the duplicate reaches the
        // record and is refused there.
        if (auto ok = r.insert(ChildEntry{seg("dev"), 1, ChildMode::derived()}); !ok)
            return std::unexpected(zv::owner::children_error(ok.error()));
        return {};
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "error");
    EXPECT_EQ(refused.error().message(),
              zv::proto::children::ChildrenError(zv::proto::children::ChildrenError::AlreadyChild{"dev"}).message());
    EXPECT_EQ(b.server.children->version, 3u);
}

TEST(Children, RetriesUpToFiveAttempts) {
    {
        Bench b;
        auto h = b.owner();
        // Four lost writes use up four attempts and the fifth gets through. Each attempt reads
        // again, since the edit must apply to the latest list and its version.
        lose_races(b.server, 4);
        ASSERT_TRUE(h.update_children([](ChildrenRecord& r) { return add(r, "dev"); }).has_value());
        EXPECT_EQ(b.server.count("/v1/vault/children"), 10u);  // five reads, five writes
    }
    {
        Bench b;
        auto h = b.owner();
        // One more refusal than above, so the last permitted attempt fails too. The error replaces
        // the server's 412, and nothing has been stored.
        lose_races(b.server, 5);
        auto r = h.update_children([](ChildrenRecord& r) { return add(r, "dev"); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), "error");
        EXPECT_EQ(r.error().message(), "acme/dev: the children record kept changing; try again");
        EXPECT_FALSE(b.server.children.has_value());
    }
    {
        Bench b;
        auto h = b.owner();
        lose_races(b.server, 1);
        // A direct put does not retry, because its caller fixed the expected version. One refusal
        // is enough to surface as a conflict, and with no list stored the server's version reads
        // as none.
        auto r = h.put_children(ChildrenRecord::empty(), Pre::live(3));
        EXPECT_EQ(r.error().code(), "conflict");
        EXPECT_EQ(r.error().message(),
                  "acme/dev's children record changed on the server: expected version 3, the server has version none; "
                  "nothing was overwritten");
    }
}

TEST(Children, SealChild) {
    Bench b;
    auto h = b.owner();
    // The unusual time 77 makes it visible below whether sealing keeps the entry's original
    // creation time.
    ASSERT_TRUE(h.update_children([](ChildrenRecord& r) { return add(r, "dev", 77); }).has_value());
    const auto key = zv::keys::node::NodeKey::generate();
    // An existing entry changes from derived to sealed and keeps its created_at.
    ASSERT_TRUE(h.seal_child(seg("dev"), key).has_value());
    const auto before = static_cast<std::int64_t>(zv::vault::now_secs());
    // No entry exists for ops, so sealing adds one, stamped with the current time.
    ASSERT_TRUE(h.seal_child(seg("ops"), key).has_value());
    auto read = h.children();
    ASSERT_EQ(read->record.children.size(), 2u);
    const auto& dev = read->record.children[0];
    const auto& ops = read->record.children[1];
    EXPECT_EQ(dev.created_at, 77);
    EXPECT_GE(ops.created_at, before);
    for (const auto* entry : {&dev, &ops}) {
        ASSERT_NE(entry->mode.key_ct(), nullptr);
        // Each sealed key opens with the owner's box key together with the parent's vault id, and
        // must give back the key that was passed in.
        auto opened = zv::keys::bundle::open_child_key(b.world.owner.box(), entry->mode.key_ct()->view(), b.world.vault());
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, key);
    }
}

TEST(Children, TamperedListIsRefused) {
    Bench b;
    auto h = b.owner();
    ASSERT_TRUE(h.update_children([](ChildrenRecord& r) { return add(r, "dev"); }).has_value());
    // A single flipped bit in the stored signature, with the rest of the blob left alone. The read
    // must fail instead of returning the list.
    auto sig = b.server.children->sig.bytes();
    sig[0] ^= 1;
    b.server.children->sig = zv::proto::ids::Sig64(sig);
    auto r = h.children();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "bad_signature");
    // A result of 0 from rfind limited to position 0 means the message starts with this label; the
    // detail after it is left open.
    EXPECT_EQ(r.error().message().rfind("acme/dev: the children record: ", 0), 0u) << r.error().message();
}

TEST(Children, OwnerOnly) {
    Bench b;
    auto h = b.token(Scope::Admin);
    // Counted before the calls and compared at the end: each refusal is made on the client, so no
    // request goes out. Even an Admin token is turned away, as these operations need the owner
    // key.
    const std::size_t before = b.server.sent().size();
    const std::string message = "the token's vault: this needs the owner key, not a token";
    EXPECT_EQ(h.children().error().message(), message);
    EXPECT_EQ(h.put_children(ChildrenRecord::empty(), Pre::absent()).error().message(), message);
    EXPECT_EQ(h.update_children([](ChildrenRecord&) -> std::expected<void, zv::error::Error> { return {}; })
                  .error()
                  .message(),
              message);
    EXPECT_EQ(h.seal_child(seg("dev"), zv::keys::node::NodeKey::generate()).error().message(), message);
    EXPECT_EQ(h.delete_vault().error().message(), message);
    EXPECT_EQ(h.rotate({}).error().message(), message);
    EXPECT_EQ(h.delete_vault().error().code(), "forbidden");
    EXPECT_EQ(b.server.sent().size(), before);
}

}  // namespace
