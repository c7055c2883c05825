// Opening environments as their owner, keeping vaults alive, tokens and discovery's warnings,
// against a real zv-server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/http.hpp"
#include "owner/owner.hpp"
#include "tests/cpp/owner/owner_home.hpp"
#include "tests/cpp/owner/owner_server.hpp"
#include "token/token.hpp"
#include "vault/handle.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using client::events::Warning;
using proto::api::Scope;
using Home = test::MemoryHome;
using test::path;

// Takes the id as hex, the form home.id gives and the one that keys touched, no_expiry and pins in
// the state. The vault is expired on the server alone; the home's own records still name it
// afterwards.
void expire(const std::string& server, const std::string& vault_hex) { test::expire(test::api_of(server), vault_hex); }

// Sets the ancestors' times one second apart around a limit of one day, 86,400 seconds. acme at
// 86,399 is too recent and keeps its time; acme/dev at 86,400 is due and gets a new one. The times
// live in the state, so the test edits them there rather than waiting.
TEST(OwnerEnvironment, OpeningKeepsStaleAncestorsAlive) {
    test::Server server({"--idle-expiry-days", "30"});
    Home home;
    home.project(server.url(), {"acme/dev", "acme/dev/api"});
    // A live reference into the owner, so the edits below count for the next call without a save.
    auto& st = OwnerSteps::state(home.owner);
    const auto now = static_cast<std::int64_t>(client::now());
    // Leaves acme/dev/api without a time, so the one checked for it at the end must come from this
    // opening.
    st.touched.clear();
    st.touched[home.id("acme")] = now - 86'399;
    st.touched[home.id("acme/dev")] = now - 86'400;
    // A mark that is wrong for this server, which does expire vaults. The opening has to drop it,
    // or the vault would later be passed over by keep-alive.
    st.no_expiry.insert(home.id("acme/dev/api"));

    auto env = home.owner.environment(path("acme/dev/api"));
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->vault.scope(), Scope::Admin);
    EXPECT_EQ(env->path.to_string(), "acme/dev/api");
    const auto& after = home.owner.state();
    EXPECT_EQ(after.touched.at(home.id("acme")), now - 86'399);  // recent enough: not reopened
    // At least now, not equal to it: the opening may fall in a later second than the one read
    // above.
    EXPECT_GE(after.touched.at(home.id("acme/dev")), now);
    EXPECT_GE(after.touched.at(home.id("acme/dev/api")), now);
    EXPECT_TRUE(after.no_expiry.empty());
    // Nothing was saved by opening.
    EXPECT_NE(home.store->saved.touched, after.touched);
}

// Expires the middle of the chain. The leaf still opens, because its gone parent costs a warning
// and not an error. The second half calls keep_alive directly, to separate the effect of a
// no-expiry mark from that of an old time.
TEST(OwnerEnvironment, KeepAliveSkipsVaultsWithoutExpiryAndWarnsForGoneOnes) {
    test::Server server({"--idle-expiry-days", "30"});
    Home home;
    home.project(server.url(), {"acme/dev", "acme/dev/api"});
    auto& st = OwnerSteps::state(home.owner);
    st.touched.clear();
    // With this mark left standing, acme would be skipped. Its time was cleared too, so once the
    // mark is dropped it counts as due.
    st.no_expiry.insert(home.id("acme"));
    expire(server.url(), home.id("acme/dev"));

    auto env = home.owner.environment(path("acme/dev/api"));
    ASSERT_TRUE(env) << env.error().message();
    const auto failed = home.events->warnings_of<Warning::KeepAliveFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, "acme/dev");
    EXPECT_TRUE(failed[0].error.starts_with("acme/dev: ")) << failed[0].error;
    // A failed keep-alive records no time, so the vault remains due at the next opening.
    EXPECT_FALSE(home.owner.state().touched.contains(home.id("acme/dev")));
    // On an expiring server the chain leaves the no-expiry set, so acme was reopened.
    EXPECT_TRUE(home.owner.state().touched.contains(home.id("acme")));
    EXPECT_FALSE(home.owner.state().no_expiry.contains(home.id("acme")));

    // keep_alive itself sends nothing for a vault recorded without expiry, however old its time.
    auto unreachable = default_connector("http://127.0.0.1:1");
    // A new key whose vault was not created anywhere. Together with the dead address, it turns an
    // attempted request into a visible warning.
    const auto key = keys::node::NodeKey::generate();
    const std::string id = key.owner().vault().to_hex();
    OwnerSteps::state(home.owner).no_expiry.insert(id);
    // Zero is far beyond the one-day limit, so the no-expiry mark alone can hold the request back.
    OwnerSteps::state(home.owner).touched[id] = 0;
    KeyChain pairs;
    pairs.emplace_back(path("acme/x"), key);
    OwnerSteps::keep_alive(home.owner, *unreachable, pairs);
    // Still only the warning for acme/dev from the opening above: nothing was attempted for this
    // key.
    EXPECT_EQ(home.events->warnings_of<Warning::KeepAliveFailed>().size(), 1u);
    // The same call without the mark does try, and fails. This shows that the silence before came
    // from the mark and not from some other reason to skip.
    OwnerSteps::state(home.owner).no_expiry.erase(id);
    OwnerSteps::keep_alive(home.owner, *unreachable, pairs);
    EXPECT_EQ(home.events->warnings_of<Warning::KeepAliveFailed>().size(), 2u);
    // The failure leaves the old time in place instead of replacing it with the time of the
    // attempt.
    EXPECT_EQ(home.owner.state().touched.at(id), 0);
}

// Without the idle-expiry option, opening one leaf marks its ancestors as well, so a later opening
// need not keep them alive.
TEST(OwnerEnvironment, ServerWithoutExpiryRecordsTheWholeChain) {
    test::Server server;
    Home home;
    home.project(server.url(), {"acme/dev", "acme/dev/api"});
    // Emptied after project, so the three ids expected below must come from the single opening
    // that follows.
    OwnerSteps::state(home.owner).no_expiry.clear();
    ASSERT_TRUE(home.owner.environment(path("acme/dev/api")));
    EXPECT_EQ(home.owner.state().no_expiry,
              (std::set<std::string>{home.id("acme"), home.id("acme/dev"), home.id("acme/dev/api")}));
}

// Two different refusals: a path the local tree does not know, answered with the nearest known
// one, and a server that appears to have gone back in time.
TEST(OwnerEnvironment, UnknownPathsAndRollbacksFail) {
    test::Server server;
    Home home;
    home.project(server.url(), {"acme/dev"});
    auto unknown = home.owner.environment(path("acme/dv"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().get_if<error::Error::UnknownPath>()->suggestion, "acme/dev");

    // Pins from a later generation than the server serves: a rollback.
    auto env = home.owner.environment(path("acme/dev"));
    ASSERT_TRUE(env);
    // A copy of the pins, so changing it leaves the open handle alone. It takes effect once it is
    // put into the state.
    vault::Pins pins = env->vault.pins();
    ASSERT_TRUE(pins.descriptor.has_value());
    // If the server serves generation 1, the state now says 2 was already seen, and the honest
    // answer looks like an older one.
    pins.descriptor->generation += 1;
    OwnerSteps::state(home.owner).pins[home.id("acme/dev")] = pins;
    // The successful opening above recorded a time. It is removed so that the last check can tell
    // whether the failed opening wrote one.
    OwnerSteps::state(home.owner).touched.erase(home.id("acme/dev"));
    auto rolled = home.owner.environment(path("acme/dev"));
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().kind(), error::Kind::Integrity);
    EXPECT_FALSE(home.owner.state().touched.contains(home.id("acme/dev")));
}

// remember copies a handle's pins into the state in memory. A write moves the handle's pins on, so
// remember has to be called again after it, and has to replace the earlier entry.
TEST(OwnerEnvironment, RememberKeepsTheLatestPins) {
    test::Server server;
    Home home;
    home.project(server.url(), {});
    auto env = home.owner.environment(path("acme"));
    ASSERT_TRUE(env);
    ASSERT_TRUE(env->vault.set_secret("db", crypto::as_bytes("one")));
    home.owner.remember(env->vault);
    ASSERT_TRUE(env->vault.set_secret("db", crypto::as_bytes("two")));
    home.owner.remember(env->vault);
    // Compares with the pins after the second write; an entry left from the first remember would
    // differ.
    EXPECT_EQ(home.owner.state().pins.at(home.id("acme")), env->vault.pins());
    // The store has no entry because nothing here calls save. Until then the pins would be lost
    // with the process.
    EXPECT_FALSE(home.store->saved.pins.contains(home.id("acme")));
}

// Follows two tokens from minting to use to listing. The handle that mints is opened after the
// secrets were written, and the one that lists is opened after the minting, since the token list
// is read at opening.
TEST(OwnerTokens, MintedScopesWorkAndListWithNames) {
    test::Server server;
    Home home;
    home.project(server.url(), {});
    {
        auto env = home.owner.environment(path("acme"));
        ASSERT_TRUE(env);
        ASSERT_TRUE(env->vault.set_secret("db", crypto::as_bytes("s3cret")));
        ASSERT_TRUE(env->vault.set_secret("gone", crypto::as_bytes("x")));
        // The deletion matters for the listing below: the secret is gone, but its name can still
        // be recovered.
        ASSERT_TRUE(env->vault.delete_secret("gone"));
    }
    auto env = home.owner.environment(path("acme"));
    ASSERT_TRUE(env);
    const auto before = static_cast<std::int64_t>(client::now());
    // The three names are a live secret, a deleted one and one that was not written at all.
    // Minting accepts all three; the difference shows when they are listed.
    auto read = env->mint(Scope::Read, 3600, {"db", "gone", "never"});
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->token.size(), 97u);
    EXPECT_TRUE(read->token.str().starts_with("zvt1_"));
    EXPECT_EQ(read->scope, Scope::Read);
    EXPECT_GE(read->expires_at, before + 3600);
    // The lower bound is exact because the clock was read before minting. The upper one leaves a
    // minute for a slow run or rounding.
    EXPECT_LE(read->expires_at, before + 3600 + 60);
    auto append = env->mint(Scope::Append, 3600, {});
    ASSERT_TRUE(append);

    // The tokens act with exactly their scope.
    auto api = default_connector(server.url());
    auto reader = token::Vault::with_api(read->token.str(), *api);
    ASSERT_TRUE(reader) << reader.error().message();
    auto value = reader->secret("db");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->value.str(), "s3cret");
    EXPECT_FALSE(reader->set_secret("db", crypto::as_bytes("no")));
    auto appender = token::Vault::with_api(append->token.str(), *api);
    ASSERT_TRUE(appender);
    EXPECT_TRUE(appender->set_secret("new", crypto::as_bytes("v")));
    // Append is not read plus write: the token that just stored a secret cannot read one.
    EXPECT_FALSE(appender->secret("db"));

    // A fresh opening sees both, allow-lists turned back into names.
    auto again = home.owner.environment(path("acme"));
    ASSERT_TRUE(again);
    auto listed = again->tokens();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    const env::TokenInfo* r = nullptr;
    const env::TokenInfo* a = nullptr;
    // Whatever is not the read token lands in a. With two entries in the list, both pointers are
    // set only if exactly one matches, so the null checks below also catch a missing or repeated
    // id.
    for (const auto& t : *listed) (t.token_id == read->token_id ? r : a) = &t;
    ASSERT_NE(r, nullptr);
    ASSERT_NE(a, nullptr);
    // The name of the deleted secret comes back, while the one that was not written has no name to
    // match and shows as a question mark. The order is the one given when minting.
    EXPECT_EQ(r->allow_list, (std::vector<std::string>{"db", "gone", "?"}));
    EXPECT_EQ(*r->scope.get(), Scope::Read);
    EXPECT_EQ(r->expires_at, read->expires_at);
    // Minting with an empty list of names means no restriction, which reads back as no allow-list
    // rather than an empty one.
    EXPECT_FALSE(a->allow_list.has_value());
    EXPECT_EQ(*a->scope.get(), Scope::Append);
}

// Revoking stops a token at the server, but its holder may still know keys it came with. So a
// plain revocation names those keys in a warning, and one that also rotates has nothing to warn
// about.
TEST(OwnerTokens, RevokingWarnsAboutHeldKeysAndRotatingDoesNot) {
    test::Server server;
    Home home;
    home.project(server.url(), {});
    auto env = home.owner.environment(path("acme"));
    ASSERT_TRUE(env);
    auto append = env->mint(Scope::Append, 3600, {});
    auto meta = env->mint(Scope::Meta, 3600, {});
    auto admin = env->mint(Scope::Admin, 3600, {});
    ASSERT_TRUE(append && meta && admin);

    // The environment's token list is the one read at opening.
    auto stale = env->revoke(append->token_id, false);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), "not_found");
    EXPECT_EQ(stale.error().message(), "acme has no token " + append->token_id.to_hex());

    // Opened after the three mints, so its list holds them all. The revocations below use this one
    // handle.
    auto fresh = home.owner.environment(path("acme"));
    ASSERT_TRUE(fresh);
    auto revoked = fresh->revoke(append->token_id, false);
    ASSERT_TRUE(revoked) << revoked.error().message();
    EXPECT_EQ(*revoked->scope.get(), Scope::Append);
    // The second argument of revoke asks for rotation. Here it was false, so there is no new
    // generation to report.
    EXPECT_FALSE(revoked->rotated_to);
    auto warned = home.events->warnings_of<Warning::Revoked>();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].vault, "acme");
    EXPECT_EQ(warned[0].token, append->token_id.to_hex());
    EXPECT_EQ(warned[0].scope, "append");
    EXPECT_EQ(warned[0].held, "the secret writer key, the config writer key");
    auto api = default_connector(server.url());
    EXPECT_FALSE(token::Vault::with_api(append->token.str(), *api));

    ASSERT_TRUE(fresh->revoke(meta->token_id, false));
    // The count stays at one: a meta token gives its holder no key worth a warning.
    EXPECT_EQ(home.events->warnings_of<Warning::Revoked>().size(), 1u);

    // An admin token is the strongest case, yet no warning is added because the rotation replaces
    // what its holder knew. The first rotation moves the vault from 1 to 2.
    auto rotated = fresh->revoke(admin->token_id, true);
    ASSERT_TRUE(rotated) << rotated.error().message();
    EXPECT_EQ(rotated->rotated_to, 2u);
    EXPECT_EQ(home.events->warnings_of<Warning::Revoked>().size(), 1u);
    EXPECT_FALSE(token::Vault::with_api(admin->token.str(), *api));
}

// Discovery may drop an entry only when a list it could read leaves it out. Where a vault does not
// open, what was known below it is kept, since nothing has disproved it.
TEST(OwnerDiscovery, UnreachableVaultsStayWithWhatWasKnownBelow) {
    test::Server server({"--idle-expiry-days", "30"});
    Home home;
    home.project(server.url(), {"acme/dev", "acme/dev/api", "acme/web"});
    // An entry that acme's list on the server does not name. acme opens, so the refresh must drop
    // this one.
    OwnerSteps::state(home.owner).projects.at("acme").tree["acme/old"] = {};
    OwnerSteps::state(home.owner).touched.clear();
    const std::string dev_id = home.id("acme/dev");
    expire(server.url(), dev_id);

    ASSERT_TRUE(home.owner.refresh(path("acme")));
    const auto gone = home.events->warnings_of<Warning::OpenFailed>();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].path, "acme/dev");
    EXPECT_TRUE(gone[0].vault_gone);
    const auto& tree = home.owner.state().projects.at("acme").tree;
    std::vector<std::string> keys;
    for (const auto& [k, v] : tree) keys.push_back(k);
    // acme/old is gone because acme's list was read. acme/dev/api stays, though unconfirmed,
    // because its parent could not be asked.
    EXPECT_EQ(keys, (std::vector<std::string>{"acme", "acme/dev", "acme/dev/api", "acme/web"}));
    EXPECT_EQ(tree.at("acme/dev").vault_id.to_hex(), dev_id);
    EXPECT_TRUE(home.owner.state().touched.contains(home.id("acme/web")));
    EXPECT_FALSE(home.owner.state().touched.contains(dev_id));

    auto found = OwnerSteps::found_below(home.owner, path("acme/dev"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 2u);

    // A start that does not open fails and changes nothing.
    expire(server.url(), home.id("acme"));
    // A real copy, unlike the references above, so it still shows the state from before the failed
    // refresh.
    const auto before = home.owner.state().projects;
    auto failed = home.owner.refresh(path("acme"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "not_found");
    EXPECT_EQ(home.owner.state().projects, before);

    // Only the held list is emptied; the key store is not touched. The search for a starting key
    // goes by the list.
    OwnerSteps::state(home.owner).projects.at("acme").held.clear();
    auto none = home.owner.refresh(path("acme/dev"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), "no_key");
    EXPECT_EQ(none.error().message(), "no key is held for any node of acme/dev");
}

}  // namespace
}  // namespace zv::owner

namespace zv::owner {
namespace {

// The notice belongs to the handle: both mints go through the same one, and the second must not
// repeat it.
TEST(OwnerTokens, ANearExpiryIsAnnouncedOncePerHandle) {
    test::Server server({"--idle-expiry-days", "13"});
    Home home;
    home.project(server.url(), {});
    // Drops what project's own handles announced, so the count below covers only the opening and
    // the two mints.
    home.events->clear_expiries();
    auto env = home.owner.environment(path("acme"));
    ASSERT_TRUE(env);
    ASSERT_TRUE(env->mint(Scope::Meta, 3600, {}));
    ASSERT_TRUE(env->mint(Scope::Meta, 3600, {}));
    std::size_t for_acme = 0;
    for (const auto& [label, at] : home.events->expiries())
        if (label == "acme") ++for_acme;
    EXPECT_EQ(for_acme, 1u);
}

// Builds the state an addition leaves when it stops halfway: the vault exists, but acme does not
// list it. Running env_add again must finish the job instead of failing on the existing vault.
TEST(OwnerTree, AddAdoptsAVaultLeftByAnInterruptedAddition) {
    test::Server server;
    Home home;
    const auto root = home.project(server.url(), {});
    const auto dev = root.child(*proto::path::Segment::make("dev"));
    auto api = default_connector(server.url());
    ASSERT_TRUE(vault::Handle::create(*api, dev, "acme/dev"));
    ASSERT_TRUE(home.owner.env_add(path("acme/dev")));
    // The key is derived from acme's key and the segment, so env_add arrives at the same vault id
    // as the one created by hand above.
    EXPECT_EQ(home.owner.state().projects.at("acme").tree.at("acme/dev").vault_id, dev.owner().vault());
    auto handle = vault::Handle::open_owner(*api, root, "acme");
    ASSERT_TRUE(handle);
    // Read through a new handle, so this is the server's list and not the home's belief about it.
    EXPECT_NE(handle->children()->record.get(*proto::path::Segment::make("dev")), nullptr);
}

// The tree in the state is a hint, and the parent's children record decides. The three cases are a
// wrong sealed mark, a wrong derived mark and an entry the list does not have.
TEST(OwnerTree, TheServerListDecidesWhetherAKeyIsSealed) {
    test::Server server;
    Home home;
    home.project(server.url(), {"acme/dev"});
    // Marked sealed here, listed derived on the server: the derived key is used.
    OwnerSteps::state(home.owner).projects.at("acme").tree.at("acme/dev").sealed = true;
    auto env = home.owner.environment(path("acme/dev"));
    ASSERT_TRUE(env) << env.error().message();
    // Marked derived here, though sealed on the server by a later list: the sealed key is
    // followed, and the tree records what the list says.
    const auto moved = keys::node::NodeKey::generate();
    auto api = default_connector(server.url());
    // This key is random, so its vault id cannot be worked out from acme's key and the name. Only
    // the sealed entry in acme's list leads there.
    ASSERT_TRUE(vault::Handle::create(*api, moved, "acme/web"));
    auto root = vault::Handle::open_owner(*api, *OwnerSteps::held_key(*home.keys, path("acme")), "acme");
    ASSERT_TRUE(root->seal_child(*proto::path::Segment::make("web"), moved));
    // An entry with nothing filled in, neither the sealed mark nor the vault id, so both checked
    // below must have been written by the opening.
    OwnerSteps::state(home.owner).projects.at("acme").tree["acme/web"] = {};
    auto right = home.owner.environment(path("acme/web"));
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_EQ(right->vault.vault_id(), moved.owner().vault());
    const auto& node = home.owner.state().projects.at("acme").tree.at("acme/web");
    EXPECT_EQ(node.vault_id, moved.owner().vault());
    EXPECT_TRUE(node.sealed);
    // A child the list does not name is not reached, whatever the tree says.
    OwnerSteps::state(home.owner).projects.at("acme").tree["acme/qa"] = {};
    auto unlisted = home.owner.environment(path("acme/qa"));
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message(), "acme's children record no longer lists qa");
}

}  // namespace
}  // namespace zv::owner
