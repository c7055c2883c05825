// A server that lies in what it does not sign: the token list a rotation seals to, the child
// list it replays, a name listed twice, an old reply raced past another thread's pin.
#include <gtest/gtest.h>

#include "owner/env.hpp"
#include "token/token.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::RecordKind;

// What a rotation request sealed, and to whom.
struct Rotations {
    std::vector<zv::proto::api::RotationRequest> sent;
    // The interceptor captures this, so the object must stay in place while the server handles
    // requests.
    void serve(FakeServer& server) {
        server.intercept = [this](const Sent& s, std::size_t) -> std::optional<Reply> {
            // Returning nothing lets the server answer in its usual way; only the rotation call is
            // taken over.
            if (s.path != "/v1/vault/rotations") return std::nullopt;
            sent.push_back(record_of<zv::proto::api::RotationRequest>(*s.body));
            // The bench vault is at generation 1, so a rotation that goes through is answered with
            // 2.
            return response(200, "{\"generation\":2}");
        };
    }
};

TEST(HostileRotation, TokensTheOwnerNeverMintedGetNoKeys) {
    // A complete, working key set that the owner never issued. Its holder could open whatever is
    // sealed to its box key, so the rotation must not accept it from the server's list.
    const auto attacker = zv::keys::token::TokenKeys::from_parts(
        zv::proto::ids::TokenId(zv::crypto::random_array<16>()), {}, zv::crypto::random_secret(32).view());
    const zv::proto::ids::NameHmac some(std::array<std::uint8_t, 32>{4});
    struct Lie {
        const char* what;
        // Receives the token list and the honest entry of the read token, and changes the list in
        // place.
        std::function<void(Json& tokens, const Json& read)> edit;
    };
    const std::vector<Lie> lies = {
        {"an invented admin token whose box key the server holds",
         [&](Json& tokens, const Json& read) {
             // A copy is needed: read refers to an element of tokens, and push_back may move the
             // elements.
             Json forged = read;
             forged["token_id"] = attacker.token_id().to_hex();
             forged["scope"] = "admin";
             forged["box_pub"] = attacker.box_pub().to_base64url();
             tokens.push_back(forged);
         }},
        {"the read token listed as admin", [](Json& tokens, const Json&) { tokens[1]["scope"] = "admin"; }},
        {"the read token with the server's box key",
         [&](Json& tokens, const Json&) { tokens[1]["box_pub"] = attacker.box_pub().to_base64url(); }},
        {"the read token without its allow-list", [](Json& tokens, const Json&) { tokens[1].erase("allow_list"); }},
        {"the read token with a wider allow-list",
         [&](Json& tokens, const Json&) { tokens[1]["allow_list"].push_back(some.to_hex()); }},
    };
    for (const auto& lie : lies) {
        SCOPED_TRACE(lie.what);
        Bench b;
        b.put(RecordKind::Secret, "db", "one");
        // Added before the read token, which puts the read token at index 1. The edits above and
        // sent.tokens[1] below depend on that order.
        b.add_token(TolerantScope::known(Scope::Meta));
        const Token reader =
            b.add_token(TolerantScope::known(Scope::Read),
                        std::vector<zv::proto::ids::NameHmac>{b.world.index(RecordKind::Secret, "db")});
        auto h = b.owner();
        Rotations rotations;
        rotations.serve(b.server);
        // Only the reply that describes the vault is changed; other traffic stays honest, so a
        // refusal can come from nothing else.
        const auto vault_read = [](const Sent& s) { return s.path == "/v1/vault" && s.method == Method::Get; };
        b.server.alter = alter_json(vault_read, [&](Json& j) { lie.edit(j["tokens"], j["tokens"][1]); });
        auto lied = h.rotate({});
        ASSERT_FALSE(lied.has_value());
        EXPECT_TRUE(lied.error().is<zv::error::Error::Integrity>());
        EXPECT_EQ(lied.error().code(), "binding_mismatch");
        // rfind with position 0 tests for a prefix. The rest of the message varies with the token
        // id, which is random for the invented token.
        EXPECT_EQ(lied.error().message().rfind("acme/dev: preparing the rotation: integrity check failed: the server "
                                               "lists token ",
                                               0),
                  0u)
            << lied.error().message();
        // Nothing left toward the server: no rotation, so no bundle and no new key.
        EXPECT_EQ(b.server.count("/v1/vault/rotations"), 0u);
        EXPECT_TRUE(rotations.sent.empty());

        // The honest list rotates, and each token opens its new bundle with its own scope only.
        b.server.alter = nullptr;
        // The same handle is used again, so the refused attempt must have left its state
        // unchanged.
        auto honest = h.rotate({});
        ASSERT_TRUE(honest.has_value()) << honest.error().message();
        ASSERT_EQ(rotations.sent.size(), 1u);
        const auto& sent = rotations.sent[0];
        ASSERT_EQ(sent.tokens.size(), 2u);
        // Opening checks the owner's signature, the scope and the new generation. The same bundle
        // opened as Admin fails below, so a bundle cannot be passed off as one of a higher scope.
        auto opened = reader.keys.open_bundle(sent.tokens[1].bundle, b.world.owner.sign_pub(), Scope::Read, 2);
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        EXPECT_FALSE(reader.keys.open_bundle(sent.tokens[1].bundle, b.world.owner.sign_pub(), Scope::Admin, 2));
    }
}

// Counts writes of the child list alone; the server's count by path would include the reads. Each
// comparison adds 0 or 1.
std::size_t puts(const FakeServer& server) {
    std::size_t n = 0;
    for (const auto& s : server.sent()) n += s.path == "/v1/vault/children" && s.method == Method::Put;
    return n;
}

TEST(HostileChildren, AnOlderListIsARollbackAndNothingIsWritten) {
    Bench b;
    auto h = b.owner();
    const auto dev = zv::proto::path::Segment::make("dev").value();
    // Adds dev only when it is absent. The second update therefore leaves the entries as they are,
    // but still writes a new version.
    auto edit = [&](ChildrenRecord& r) -> std::expected<void, zv::error::Error> {
        if (r.get(dev) == nullptr) (void)r.insert(ChildEntry{dev, 5, ChildMode::derived()});
        return {};
    };
    ASSERT_TRUE(h.update_children(edit).has_value());  // version 1
    // Copied by value before the second update, so it remains version 1 when it is replayed.
    const auto old = *b.server.children;
    ASSERT_TRUE(h.update_children(edit).has_value());  // version 2
    for (const bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "the list dropped" : "version 1 replayed");
        b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
            // Only reads are falsified. A write would reach the server as usual and be counted,
            // which is what makes the unchanged count below meaningful.
            if (s.path != "/v1/vault/children" || s.method != Method::Get) return std::nullopt;
            // A missing list is a legitimate answer for a vault without children, but not once
            // this handle has seen version 2.
            return absent ? refusal(404, "not_found") : response(200, json_of(old));
        };
        const std::size_t puts_before = puts(b.server);
        auto read = h.children();
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(read.error().is<zv::error::Error::Integrity>());
        EXPECT_EQ(read.error().code(), "version_rollback");
        EXPECT_EQ(read.error().message(),
                  std::string("acme/dev: integrity check failed: children record rollback: this client saw version "
                              "2, the server now shows ") +
                      (absent ? "none" : "1"));
        // An update reads the current list first and fails there, so the stale list is never used
        // as the base of a new one.
        EXPECT_FALSE(h.update_children(edit).has_value());
        EXPECT_EQ(puts(b.server), puts_before);
    }
    // A second handle holding the pin another run kept refuses it too; the honest list passes.
    b.server.intercept = nullptr;
    auto again = b.owner();
    // A new handle has seen nothing, so the pin is handed to it. The server's list at version 2
    // passes with a pin of 2 and is refused with a pin of 3.
    again.hold_children(2);
    ASSERT_TRUE(again.children().has_value());
    again.hold_children(3);
    EXPECT_EQ(again.children().error().code(), "version_rollback");
}

TEST(HostileListing, ANameListedTwiceIsRefused) {
    // With 500 entries to a page everything arrives at once; with 1 the duplicate comes on a later
    // page. Names already seen must therefore be remembered across pages.
    for (const std::size_t page_size : {std::size_t{500}, std::size_t{1}}) {
        SCOPED_TRACE(page_size == 1 ? "on two pages" : "on one page");
        Bench b;
        // Kept so that it can be listed again later. It is a genuine earlier record, so checking
        // it on its own finds nothing wrong.
        const auto v1 = b.put(RecordKind::Secret, "db", "old");
        b.put(RecordKind::Secret, "db", "new");
        b.put(RecordKind::Secret, "zz", "z");
        b.server.page_size = page_size;
        // The server adds the old version of "db" as if it were a record of its own.
        b.server.alter = alter_json([&](const Sent& s) { return s.path.starts_with("/v1/secrets?"); }, [&](Json& j) {
            // Pages that have a successor are left alone, so the extra item is added once per
            // listing, at its end.
            if (j.contains("next_cursor") && !j["next_cursor"].is_null()) return;  // the last page only
            j["items"].push_back(Json::parse(json_of(World::listed(v1))));
        });
        auto owner = b.owner().list();
        ASSERT_FALSE(owner.has_value());
        EXPECT_EQ(owner.error().code(), "binding_mismatch");
        EXPECT_EQ(owner.error().message(), "acme/dev: secret db: integrity check failed: the listing holds this name twice");
        // The token front end reads every secret from the listing: it gets nothing.
        const Token t = b.add_token(TolerantScope::known(Scope::Read));
        auto vault = zv::token::Vault::with_api(t.text, b.api());
        ASSERT_TRUE(vault.has_value()) << vault.error().message();
        auto all = vault->readable(std::nullopt);
        ASSERT_FALSE(all.has_value());
        EXPECT_EQ(all.error().code(), "binding_mismatch");
    }
}

TEST(HostileReads, AReplyBehindAnotherThreadsPinIsAskedAgain) {
    // The read leaves with "db" pinned at 2; before its reply is checked another thread pins 3.
    for (const bool honest : {true, false}) {
        SCOPED_TRACE(honest ? "the server then answers 3" : "the server keeps answering 2");
        Bench b;
        b.put(RecordKind::Secret, "db", "one");
        const auto v2 = b.put(RecordKind::Secret, "db", "two");
        auto h = b.owner();
        // This first read sets the handle's pin for "db" to 2.
        ASSERT_EQ(h.get("db", std::nullopt)->version, 2u);
        std::size_t reads = 0;
        b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (s.path != "/v1/secrets/" + v2.name_hmac.to_hex() || s.method != Method::Get) return std::nullopt;
            // Stands in for the other thread: version 3 is stored and pinned while the first read
            // is still being answered, and that read then returns version 2.
            if (++reads == 1) {
                b.put(RecordKind::Secret, "db", "three");
                EXPECT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, v2.name_hmac, 3).has_value());
            }
            // Only one name is stored, so the first map entry is "db" and its last element is
            // version 3. Otherwise version 2 is sent again.
            return response(200, json_of(honest && reads > 1 ? b.server.records.begin()->second.back() : v2));
        };
        auto got = h.get("db", std::nullopt);
        // One repeat in both cases. The retry clears up an innocent race, and a server that stays
        // behind is then reported as a rollback instead of being asked forever.
        EXPECT_EQ(reads, 2u);
        if (honest) {
            ASSERT_TRUE(got.has_value()) << got.error().message();
            EXPECT_EQ(got->version, 3u);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code(), "version_rollback");
            EXPECT_EQ(got.error().message(), "acme/dev: integrity check failed: version rollback: this client saw "
                                             "version 3, the server now shows 2");
        }
        // The pin stays at the highest version seen, even after the stale replies.
        EXPECT_EQ(h.pins().secrets.at(v2.name_hmac), 3u);
    }
}

TEST(HostileReads, HistoryOrderDoesNotSteerAWrite) {
    Bench b;
    b.put(RecordKind::Secret, "db", "one");
    const auto v2 = b.put(RecordKind::Secret, "db", "two");
    auto h = b.owner();
    const std::string history = "/v1/secrets/" + v2.name_hmac.to_hex() + "/versions";
    // Newest first: the write still goes over version 2.
    b.server.alter = alter_json([&](const Sent& s) { return s.path == history; }, [&](Json& j) {
        // Puts version 2 before version 1. Taking the last entry as the current one would pick
        // version 1 and base the write on it.
        std::reverse(j["versions"].begin(), j["versions"].end());
    });
    auto pre = h.current("db");
    ASSERT_TRUE(pre.has_value()) << pre.error().message();
    EXPECT_EQ(std::get<Pre::Live>(pre->value).version, 2u);
    // A history cut back to version 1 after this handle saw 2 is a rollback, before any write.
    b.server.alter = alter_json([&](const Sent& s) { return s.path == history; }, [&](Json& j) {
        // Removes the second element, which is version 2. What remains is a valid history in
        // itself, and only the handle's memory shows that it was cut.
        j["versions"].erase(1);
    });
    auto cut = h.current("db");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().code(), "version_rollback");
    const Token t = b.add_token(TolerantScope::known(Scope::Admin));
    auto vault = zv::token::Vault::with_api(t.text, b.api());
    ASSERT_TRUE(vault.has_value());
    // The read uses a different path from the history, so it is not altered and sets this handle's
    // pin to 2.
    ASSERT_TRUE(vault->secret("db").has_value());  // this handle now saw 2
    auto set = vault->set_secret("db", zv::crypto::as_bytes("three"));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().code(), "version_rollback");
    // Covers the traffic of both handles: neither the owner's nor the token's refusal was preceded
    // by a write.
    for (const auto& s : b.server.sent()) EXPECT_NE(s.method, Method::Put);
}

}  // namespace
