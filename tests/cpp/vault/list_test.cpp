// Listing, histories and current states.
#include <gtest/gtest.h>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

// Takes count records beginning at from; the range must lie inside versions. An empty cursor marks
// the last page.
std::string page_json(const std::vector<zv::proto::api::SecretVersion>& versions, std::size_t from, std::size_t count,
                      std::optional<zv::proto::ids::NameHmac> cursor) {
    zv::proto::api::SecretList list;
    for (std::size_t i = from; i < from + count; ++i) list.items.push_back(World::listed(versions[i]));
    list.next_cursor = cursor;
    return json_of(list);
}

TEST(List, PagesFollowTheServersCursor) {
    Bench b;
    std::vector<zv::proto::api::SecretVersion> records;
    // Tombstones are enough here, since a listing carries no values. They are kept out of the
    // server's store and reach the client only through intercept.
    for (int i = 0; i < 1200; ++i) records.push_back(b.world.record(RecordKind::Secret, "n" + std::to_string(i), std::nullopt, 1));
    // Cursors that are not the last item's index: the client sends what the server named.
    const auto c1 = filled_index(0x10), c2 = filled_index(0x20);
    // Whole paths are compared. A client that derived its own cursor from the last item would miss
    // these branches, reach the server's empty store and come back with fewer than 1200 items.
    b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path == "/v1/secrets?limit=500") return response(200, page_json(records, 0, 500, c1));
        if (s.path == "/v1/secrets?limit=500&after=" + c1.to_hex()) return response(200, page_json(records, 500, 500, c2));
        if (s.path == "/v1/secrets?limit=500&after=" + c2.to_hex()) return response(200, page_json(records, 1000, 200, {}));
        return std::nullopt;
    };
    auto h = b.owner();
    auto items = h.list();
    ASSERT_TRUE(items.has_value()) << items.error().message();
    EXPECT_EQ(items->size(), 1200u);
    // 500, 500 and 200 items make three requests; opening the handle uses other paths.
    EXPECT_EQ(b.server.count("/v1/secrets"), 3u);
    // The pages arrive in numeric order, n2 before n10, but by bytes "n10" comes before "n2", so
    // the client has to sort.
    EXPECT_TRUE(std::is_sorted(items->begin(), items->end(),
                               [](const auto& x, const auto& y) { return x.name < y.name; }));

    // A full page without a cursor is the last one.
    b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path.starts_with("/v1/secrets")) return response(200, page_json(records, 0, 500, {}));
        return std::nullopt;
    };
    const std::size_t before = b.server.count("/v1/secrets");
    EXPECT_EQ(h.list()->size(), 500u);
    // Exactly one more request shows that the client stops at the missing cursor and does not
    // infer a further page from a full one.
    EXPECT_EQ(b.server.count("/v1/secrets"), before + 1);

    // A server whose cursor goes back would be followed for ever: it is refused.
    b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
        // The first page points to 0x20 and the next one back to 0x10. Every later request would
        // get 0x10 again, so without the refusal the loop would not end.
        if (s.path == "/v1/secrets?limit=500") return response(200, page_json(records, 0, 2, c2));
        if (s.path.starts_with("/v1/secrets?")) return response(200, page_json(records, 2, 2, c1));
        return std::nullopt;
    };
    auto looping = h.list();
    ASSERT_FALSE(looping.has_value());
    EXPECT_EQ(looping.error().message().rfind("acme/dev: the server sent an unexpected response: the server's listing does not move forward", 0), 0u)
        << looping.error().message();
}

TEST(List, SortedByBytesWithDeletedAndReserved) {
    Bench b;
    for (const char* name : {"b", "a", "ab", "B", "zv:meta"}) b.put(RecordKind::Secret, name, "x");
    // Five writes and one deletion make the tombstone version 6, which is checked below.
    for (int i = 0; i < 5; ++i) b.put(RecordKind::Secret, "gone", "x");
    b.put(RecordKind::Secret, "gone", std::nullopt);
    // Six names give three pages. The server orders them by index, which is unrelated to the
    // names, so the order checked below is the client's work.
    b.server.page_size = 2;  // the server's own paging, several pages
    auto items = b.owner().list();
    ASSERT_TRUE(items.has_value()) << items.error().message();
    std::vector<std::string> names;
    for (const auto& i : *items) names.push_back(i.name);
    // Capital B sorts before a by byte value. The deleted name and the reserved one are listed,
    // not hidden.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b", "gone", "zv:meta"}));
    const auto& gone = (*items)[4];
    EXPECT_TRUE(gone.deleted);
    EXPECT_EQ(gone.version, 6u);
    EXPECT_EQ(gone.size, 0u);
    EXPECT_EQ(gone.written_at, 1'700'000'006);
}

TEST(List, ListedRecordsAreCheckedAndPinned) {
    Bench b;
    // Kept for its index only; the second write makes version 2 the one that is listed and pinned.
    const auto db = b.put(RecordKind::Secret, "db", "x");
    b.put(RecordKind::Secret, "db", "y");
    auto h = b.owner();
    ASSERT_TRUE(h.list().has_value());
    EXPECT_EQ(h.pins().secrets.at(db.name_hmac), 2u);
    // Raises the pin from 2 to 5 without touching the server, so the honest listing of version 2
    // now looks like a rollback.
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, db.name_hmac, 5).has_value());
    auto rolled = h.list();
    EXPECT_EQ(rolled.error().code(), "version_rollback");

    // The record of "other" listed under the index of "db", signed as such by a writer key:
    // only the decrypted name gives it away.
    Bench c;
    const auto& g = c.world.current();
    // A tombstone, so the context signed below has no value to describe.
    auto other = c.world.record(RecordKind::Secret, "other", std::nullopt, 1);
    other.name_hmac = c.world.index(RecordKind::Secret, "db");
    // Built after the index was replaced, so the new signature covers the index of "db" together
    // with the encrypted name of "other". With the old signature the test would stop at
    // bad_signature and never reach the name check.
    const auto context = zv::proto::record::RecordContext::make(g.descriptor.vault_id, 1, RecordKind::Secret,
                                                               other.name_hmac, 1, other.written_at,
                                                               other.name_ct.view(), std::nullopt);
    other.sig = g.bundle.secret_writer.sign(context);
    // Files the record under the index it carries, that of "db".
    c.server.store(RecordKind::Secret, other);
    auto swapped = c.owner().list();
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().code(), "binding_mismatch");
    // The message shows the shortened index, because the decrypted name cannot be relied on to say
    // which entry this is.
    EXPECT_EQ(swapped.error().message(),
              "acme/dev: secret #" + zv::vault::short_index(other.name_hmac) +
                  ": a record name does not match its index; the server may have swapped entries");

    // A bad signature on a listed item, and an item of another generation.
    for (const auto& [field, value, code] : {std::tuple{"written_at", Json(5), "bad_signature"},
                                             std::tuple{"generation", Json(2), "stale_generation"}}) {
        Bench d;
        const auto v = d.put(RecordKind::Config, "app", "a = 1");
        const auto listing = [](const Sent& s) { return s.path.starts_with("/v1/configs?"); };
        d.server.alter = alter_json(listing, [field, value](Json& j) { j["items"][0][field] = value; });
        auto bad = d.owner().list_configs();
        ASSERT_FALSE(bad.has_value()) << field;
        EXPECT_EQ(bad.error().code(), code);
        // The name still opens under the listed index, so the message names it.
        EXPECT_EQ(bad.error().message().rfind("acme/dev: config app: ", 0), 0u)
            << bad.error().message();
    }
}

TEST(History, VerifiedButNotPinned) {
    Bench b;
    for (int i = 0; i < 3; ++i) b.put(RecordKind::Secret, "db", "v");
    auto h = b.owner();
    const auto view = h.view();
    // Pins version 9, far above the 3 stored. The history below still succeeds, so its versions
    // are not measured against the pin.
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, b.world.index(RecordKind::Secret, "db"), 9).has_value());
    auto history = h.versions(RecordKind::Secret, "db");
    ASSERT_TRUE(history.has_value()) << history.error().message();
    ASSERT_EQ(history->size(), 3u);
    EXPECT_EQ(history->back().version, 3u);
    // The server answers 404 for a name without versions, and the handle turns that into an empty
    // history.
    EXPECT_TRUE(h.versions(RecordKind::Secret, "never")->empty());

    // Histories run oldest first, so position 1 is version 2, the number the message names.
    b.server.alter = alter_json([](const Sent& s) { return s.path.ends_with("/versions"); }, [](Json& j) {
        j["versions"][1]["generation"] = 2;
    });
    auto bad = h.versions(RecordKind::Secret, "db");
    EXPECT_EQ(bad.error().code(), "stale_generation");
    EXPECT_EQ(bad.error().message(),
              "acme/dev: version 2 of secret db: the keys are for generation 1, the record or vault is at generation 2");
    // Replaces the earlier alteration, so version 2 is intact again and the error is about version
    // 3 alone.
    b.server.alter = alter_json([](const Sent& s) { return s.path.ends_with("/versions"); }, [](Json& j) {
        j["versions"][2]["tombstone"] = true;
    });
    EXPECT_EQ(h.versions(RecordKind::Secret, "db").error().message(),
              "acme/dev: version 3 of secret db: the record signature does not verify");

    // A name the server does not know, in a vault that moved on.
    b.server.alter = alter_json([](const Sent& s) { return s.path == "/v1/vault"; }, [](Json& j) {
        j["generation"] = 2;
    });
    EXPECT_EQ(h.versions(RecordKind::Secret, "never").error().code(), "stale_generation");
}

TEST(Current, AbsentDeletedLive) {
    Bench b;
    auto h = b.owner();
    EXPECT_TRUE(std::holds_alternative<zv::vault::Handle::Pre::Absent>(h.current("db")->value));
    for (int i = 0; i < 5; ++i) b.put(RecordKind::Secret, "db", "v");
    b.put(RecordKind::Secret, "db", std::nullopt);
    auto deleted = h.current("db");
    ASSERT_TRUE(std::holds_alternative<zv::vault::Handle::Pre::Deleted>(deleted->value));
    // The deletion is a version of its own: five writes, then 6.
    EXPECT_EQ(std::get<zv::vault::Handle::Pre::Deleted>(deleted->value).version, 6u);
    // Writing after a deletion goes on from the tombstone, so the live version is 7 and not 1.
    b.put(RecordKind::Secret, "db", "back");
    auto live = h.current("db");
    ASSERT_TRUE(std::holds_alternative<zv::vault::Handle::Pre::Live>(live->value));
    EXPECT_EQ(std::get<zv::vault::Handle::Pre::Live>(live->value).version, 7u);
    // Secrets and configs are separate names.
    EXPECT_TRUE(std::holds_alternative<zv::vault::Handle::Pre::Absent>(h.config_current("db")->value));
}

TEST(AllVersions, EveryVersionInNameAndHistoryOrder) {
    Bench b;
    // Written before "a", so the expected order cannot come from the order of writing.
    b.put(RecordKind::Secret, "b", "1");
    b.put(RecordKind::Secret, "a", "1");
    b.put(RecordKind::Secret, "a", std::nullopt);
    b.put(RecordKind::Secret, "a", "3");
    auto h = b.owner();
    auto all = zv::vault::HandleSteps::all_versions(h, RecordKind::Secret);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    std::vector<std::pair<zv::proto::ids::NameHmac, std::uint64_t>> got;
    for (const auto& v : *all) got.emplace_back(v.name_hmac, v.version);
    const auto a = b.world.index(RecordKind::Secret, "a"), bb = b.world.index(RecordKind::Secret, "b");
    // All versions of one name stay together, oldest first, and the tombstone at version 2 is
    // among them. The comparison uses indexes because the records carry their names encrypted.
    EXPECT_EQ(got, (std::vector<std::pair<zv::proto::ids::NameHmac, std::uint64_t>>{{a, 1}, {a, 2}, {a, 3}, {bb, 1}}));
}

}  // namespace
