/*
 * Tests the owner engine's foundations: loading and saving state, choosing and caching server
 * clients, and keeping node keys in a credential store. Engine supplies in-memory stores and a
 * connector that records each server text it is asked for, so the tests can count connections
 * without a network. Clients are cached by server text inside the Owner, and replacing the
 * connector or the event sink empties that cache. OwnerSteps gives the tests access to internal
 * steps, which are checked for both their results and the exact error codes and messages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/transport.hpp"
#include "keys/node.hpp"
#include "owner/owner.hpp"
#include "tests/cpp/owner/owner_fakes.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using proto::path::EnvPath;
using test::MemoryKeys;
using test::MemoryState;

EnvPath path(std::string_view text) { return *EnvPath::parse(text); }

// Answers each request with an empty 404. Tests that use it look only at which client they
// received, so the reply does not matter.
class Silent final : public client::transport::Transport {
public:
    std::expected<client::transport::Response, client::transport::TransportError> send(
        const client::transport::Request&) const override {
        return client::transport::Response{{}, std::nullopt, std::nullopt, 404};
    }
};

// The stores are shared with the Owner, so a test can switch on a failure after opening. The
// connector captures this, so an Engine must outlive any Owner it opened and must not be moved
// meanwhile.
struct Engine {
    std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
    std::shared_ptr<MemoryState> store = std::make_shared<MemoryState>();
    std::vector<std::string> asked;

    Owner open() {
        auto owner = Owner::open(keys, store);
        EXPECT_TRUE(owner.has_value());
        // with_connector consumes the Owner and returns it with the new connector, hence the move
        // out of the result.
        return std::move(*owner).with_connector([this](std::string_view server)
                                                    -> std::expected<client::api::Api, error::Error> {
            // Recorded before the address is judged, so refused attempts are counted as well.
            asked.emplace_back(server);
            if (server.starts_with("bad")) return std::unexpected(error::Error::other("no such server"));
            return client::api::Api::shared(std::make_shared<Silent>());
        });
    }
};

TEST(OwnerEngine, OpenAndSaveFailuresAreStoreErrors) {
    Engine e;
    e.store->fail_load = true;
    auto failed = Owner::open(e.keys, e.store);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "store");
    EXPECT_EQ(failed.error().message(), "config.toml is not valid TOML");

    // The same store opens normally once the failure is cleared; the failed open left nothing
    // behind that blocks a retry.
    e.store->fail_load = false;
    Owner owner = e.open();
    e.store->fail_save = true;
    auto saved = owner.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), "store");
    EXPECT_EQ(saved.error().message(), "the disk is full");
}

TEST(OwnerEngine, SaveWritesTheUnchangedStateToo) {
    Engine e;
    // An entry the engine has no reason to touch here. It must survive loading and two saves
    // unchanged.
    e.store->saved.touched["00112233445566778899aabbccddeeff"] = 7;
    Owner owner = e.open();
    ASSERT_TRUE(owner.save());
    ASSERT_TRUE(owner.save());
    // Two saves without a change still write twice, so save does not skip a write because the
    // state is the same.
    EXPECT_EQ(e.store->saves, 2);
    EXPECT_EQ(e.store->saved.touched.at("00112233445566778899aabbccddeeff"), 7);
}

TEST(OwnerEngine, ClientsAreCachedPerExactText) {
    Engine e;
    Owner owner = e.open();
    auto a = OwnerSteps::api(owner, "http://127.0.0.1:1");
    auto b = OwnerSteps::api(owner, "http://127.0.0.1:1");
    auto c = OwnerSteps::api(owner, "http://127.0.0.1:1/");
    auto d = OwnerSteps::api(owner, "http://LOCALHOST:1");
    ASSERT_TRUE(a && b && c && d);
    // Four lookups, three connections: only the second text is an exact repeat. A trailing slash
    // or a different host spelling counts as another server, with no normalisation in between.
    EXPECT_EQ(e.asked, (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:1/", "http://LOCALHOST:1"}));
    // Copies of one cached client share their transport.
    EXPECT_EQ(a->transport, b->transport);
    EXPECT_NE(a->transport, c->transport);
    // The connector set no sink; the engine attaches its own to the client it returns.
    EXPECT_EQ(a->events, OwnerSteps::events(owner));
}

TEST(OwnerEngine, ConnectorFailuresAreNotCached) {
    Engine e;
    Owner owner = e.open();
    EXPECT_FALSE(OwnerSteps::api(owner, "bad://x"));
    EXPECT_FALSE(OwnerSteps::api(owner, "bad://x"));
    // Both attempts reach the connector, so a server that was down can be tried again without
    // reopening the Owner.
    EXPECT_EQ(e.asked.size(), 2u);
}

TEST(OwnerEngine, ReplacingTheSinkOrConnectorEmptiesTheCache) {
    Engine e;
    Owner owner = e.open();
    ASSERT_TRUE(OwnerSteps::api(owner, "http://127.0.0.1:1"));
    auto sink = std::make_shared<client::events::NoEvents>();
    // A cached client carries the old sink, so keeping it would send events to the wrong place.
    // The next lookup must connect again, which makes two entries in asked.
    owner = std::move(owner).with_events(sink);
    auto again = OwnerSteps::api(owner, "http://127.0.0.1:1");
    ASSERT_TRUE(again);
    EXPECT_EQ(e.asked.size(), 2u);
    EXPECT_EQ(again->events.get(), sink.get());

    int calls = 0;
    owner = std::move(owner).with_connector([&](std::string_view) -> std::expected<client::api::Api, error::Error> {
        ++calls;
        return client::api::Api::shared(std::make_shared<Silent>());
    });
    ASSERT_TRUE(OwnerSteps::api(owner, "http://127.0.0.1:1"));
    // The address was already cached through the earlier connector, yet the new one is called.
    EXPECT_EQ(calls, 1);
}

TEST(OwnerEngine, ApiForUsesTheProjectServer) {
    Engine e;
    // Projects are stored under the first path segment, so acme/dev finds its server under "acme".
    e.store->saved.projects["acme"].server = "http://127.0.0.1:9";
    Owner owner = e.open();
    ASSERT_TRUE(OwnerSteps::api_for(owner, path("acme/dev")));
    EXPECT_EQ(e.asked, (std::vector<std::string>{"http://127.0.0.1:9"}));
    auto unknown = OwnerSteps::api_for(owner, path("other/dev"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "unknown_project");
    EXPECT_EQ(unknown.error().message(), "no project \"other\" is configured here");
}

TEST(OwnerEngine, DefaultConnectorRefusesPlainHttpToAnotherHost) {
    // Plain HTTP is accepted for the loopback address only between these two cases; a remote host
    // is refused when the client is built, before any request.
    auto refused = default_connector("http://example.com");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_server");
    EXPECT_TRUE(default_connector("http://127.0.0.1:8080"));
}

TEST(OwnerEngine, StoredKeysRoundTrip) {
    MemoryKeys keys;
    const auto key = keys::node::NodeKey::generate();
    ASSERT_TRUE(OwnerSteps::store_key(keys, path("acme/dev"), key));
    // Keys are stored in their text form under the same "node:" entry name that the real stores
    // use.
    const std::string& text = keys.entries.at("node:acme/dev");
    EXPECT_EQ(text.size(), 54u);
    EXPECT_TRUE(text.starts_with("zvk1_"));
    auto back = OwnerSteps::held_key(keys, path("acme/dev"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == key);
}

TEST(OwnerEngine, HeldKeyFailures) {
    MemoryKeys keys;
    const auto key = keys::node::NodeKey::generate();
    const std::string good(key.to_text().str());

    auto missing = OwnerSteps::held_key(keys, path("acme/dev"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "no_key");
    EXPECT_EQ(missing.error().message(), "the key for acme/dev is missing from the credential store");

    std::string v2 = good;
    // Index 3 is the version digit, so the prefix becomes "zvk2_". The version is reported
    // separately from damage, because a newer client may have written a perfectly good key.
    v2[3] = '2';
    std::string typo = good;
    // The key is random, so the replacement depends on the character already there; this
    // guarantees a real change. The length and prefix stay valid, so the damage has to be found
    // from the content.
    typo[20] = typo[20] == 'a' ? 'b' : 'a';
    struct Case {
        std::string text;
        std::string code;
        std::string message;
    };
    for (const Case& c :
         {Case{v2, "unsupported_by_client",
               "the stored key for acme/dev carries version 2, which this build does not know"},
          Case{typo, "error", "the stored key for acme/dev is damaged"},
          Case{"zvk1_short", "error", "the stored key for acme/dev is damaged"}}) {
        keys.entries["node:acme/dev"] = c.text;
        auto r = OwnerSteps::held_key(keys, path("acme/dev"));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code(), c.code);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Surrounding white space is ignored.
    keys.entries["node:acme/dev"] = "  " + good + "\n";
    EXPECT_TRUE(OwnerSteps::held_key(keys, path("acme/dev")));

    // A store that cannot be read must not look like a missing key: the code is "store", not
    // "no_key". The good entry is still in the map.
    keys.fail_get = true;
    auto locked = OwnerSteps::held_key(keys, path("acme/dev"));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), "store");
    keys.fail_set = true;
    auto refused = OwnerSteps::store_key(keys, path("acme"), key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the keychain refused the entry");
}

TEST(OwnerEngine, ChainEndAndChildrenErrors) {
    // An empty chain is an error and not an empty result, because a chain is expected to end with
    // the key being sought.
    auto empty = chain_end({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "a key chain includes its target");

    KeyChain chain;
    auto root = keys::node::NodeKey::generate();
    auto dev = root.child(*proto::path::Segment::make("dev"));
    // The order is from the root down, and chain_end returns the last key, here dev's.
    chain.emplace_back(path("acme"), root);
    chain.emplace_back(path("acme/dev"), dev);
    auto end = chain_end(std::move(chain));
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end == dev);

    proto::children::ChildrenRecord list;
    proto::children::ChildEntry entry{*proto::path::Segment::make("api"), 5, proto::children::ChildMode::derived()};
    ASSERT_TRUE(list.insert(entry));
    // The same name inserted twice is refused by the record, and children_error turns that into an
    // engine error naming the child.
    auto again = list.insert(entry);
    ASSERT_FALSE(again);
    const error::Error e = children_error(again.error());
    EXPECT_EQ(e.code(), "error");
    EXPECT_EQ(e.message(), "\"api\" is already a child of this node");
}

}  // namespace
}  // namespace zv::owner
