// Project creation, environments, kits and discovery against a real zv-server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/http.hpp"
#include "owner/owner.hpp"
#include "owner/rekey.hpp"
#include "tests/cpp/owner/owner_home.hpp"
#include "tests/cpp/owner/owner_server.hpp"
#include "vault/handle.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using Home = test::MemoryHome;
using test::path;
using test::texts;

// Takes a URL and a node key but no Home, so what it returns does not depend on any state the
// owner under test has cached.
proto::children::ChildrenRecord children_of(const std::string& server, const keys::node::NodeKey& key) {
    return test::children_of(test::api_of(server), key);
}

// Keeps the paths and drops the nodes. The result follows the map's own order, so expected lists
// must be written in that order too, a parent such as acme/dev ahead of acme/dev/api.
std::vector<std::string> tree_keys(const state::ProjectState& project) {
    std::vector<std::string> out;
    for (const auto& [k, v] : project.tree) out.push_back(k);
    return out;
}

// Creates the project "acme" on the server and returns its recovery kit.
kit::Kit init(Home& home, const std::string& server) {
    // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros return without a
    // value, which does not compile in a function that returns a kit.
    auto pending = home.owner.begin_init("acme", server);
    EXPECT_TRUE(pending) << pending.error().message();
    // Copied out first, since confirm_kit_stored consumes the pending project as an rvalue.
    kit::Kit recovery = pending->kit;
    auto info = std::move(*pending).confirm_kit_stored();
    EXPECT_TRUE(info) << info.error().error.message();
    return recovery;
}

TEST(OwnerServer, InitRecordsTheProjectAndItsKey) {
    test::Server server;
    Home home;
    // The slash is added on purpose: the pending project and its kit must both carry the URL
    // without it. The spelling matters later, because import compares a kit's server with the
    // pinned one as exact text.
    auto pending = home.owner.begin_init("acme", server.url() + "/");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->server, server.url());
    EXPECT_EQ(pending->kit.server, server.url());
    EXPECT_EQ(pending->kit.kind, kit::KitKind::Recovery);
    // Beginning a project writes neither a key nor any state. Both wait until the caller confirms
    // that the kit is stored.
    EXPECT_TRUE(home.keys->entries.empty());
    EXPECT_EQ(home.store->saves, 0);
    // Taken before the move below, so that the key saved on confirmation and the vault on the
    // server can be checked against the kit that was handed out.
    const auto root = *pending->kit.key();
    // A lower bound for the touched time. The check further down uses GE because both clock
    // readings may be equal.
    const auto before = static_cast<std::int64_t>(client::now());
    auto info = std::move(*pending).confirm_kit_stored();
    ASSERT_TRUE(info) << info.error().error.message();

    // The vault id comes from the root key itself, so the returned info, the tree node and the
    // touched map must all agree on this one hex string.
    const std::string id = root.owner().vault().to_hex();
    EXPECT_EQ(info->vault_id, id);
    EXPECT_EQ(info->server, server.url());
    const auto& saved = home.store->saved;
    ASSERT_TRUE(saved.projects.contains("acme"));
    const auto& project = saved.projects.at("acme");
    EXPECT_EQ(project.server, server.url());
    // The held list names the paths whose own key is in the key store, while the tree names every
    // node known here. Right after creation both contain just the root, and they part ways once
    // children are added.
    EXPECT_EQ(project.held, std::vector<std::string>{"acme"});
    ASSERT_EQ(project.tree.size(), 1u);
    EXPECT_EQ(project.tree.at("acme").vault_id.to_hex(), id);
    EXPECT_FALSE(project.tree.at("acme").sealed);
    ASSERT_TRUE(saved.touched.contains(id));
    EXPECT_GE(saved.touched.at(id), before);
    EXPECT_TRUE(*OwnerSteps::held_key(*home.keys, path("acme")) == root);
    // The server holds the vault: it opens with the kit's key alone.
    EXPECT_TRUE(children_of(server.url(), root).children.empty());

    // A name already in use is refused at the first step, before another kit could be handed out
    // for it.
    auto again = home.owner.begin_init("acme", server.url());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "project_exists");
    EXPECT_EQ(again.error().message(), "a project named acme is already configured here");
}

TEST(OwnerServer, InitRefusals) {
    Home home;
    struct Case {
        std::string name, server, code, message;
    };
    // 64 letters are already too many for a project name, although each letter is acceptable by
    // itself.
    const std::string long_name(64, 'a');
    // Each case breaks one thing. The two bad names come with a loopback URL, so the name must be
    // what fails; the last has a good name with plain http to a host that is not loopback.
    for (const Case& c : {Case{"Acme", "http://127.0.0.1:1", "invalid_path", "\"Acme\" is not a project name: "},
                          Case{long_name, "http://127.0.0.1:1", "invalid_path", "\"" + long_name + "\" is not a project name: "},
                          Case{"acme", "http://example.com", "invalid_server", ""}}) {
        auto r = home.owner.begin_init(c.name, c.server);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code(), c.code);
        // Compared as a prefix because the reason that follows the colon is not pinned by this
        // test.
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    }
}

TEST(OwnerServer, DroppingAPendingProjectLeavesNoTrace) {
    Home home;
    {
        // No test server is started, so begin_init has to succeed without one. The inner block
        // ends the pending project's life unconfirmed, and the checks after it see what its
        // destruction left.
        auto pending = home.owner.begin_init("acme", "http://127.0.0.1:1");
        ASSERT_TRUE(pending);
    }
    EXPECT_TRUE(home.keys->entries.empty());
    EXPECT_TRUE(home.owner.state().projects.empty());
    EXPECT_EQ(home.store->saves, 0);
}

TEST(OwnerServer, KeyStoreRefusalAfterCreationIsReported) {
    test::Server server;
    Home home;
    // Set before begin_init, which still succeeds: the key store is first written during
    // confirmation.
    home.keys->fail_set = true;
    auto pending = home.owner.begin_init("acme", server.url());
    ASSERT_TRUE(pending);
    const auto root = *pending->kit.key();
    auto info = std::move(*pending).confirm_kit_stored();
    ASSERT_FALSE(info);
    // The error carries this flag because the failure came after the server had accepted the
    // vault. A caller must then keep the kit, as its key still opens a vault that this home has no
    // record of.
    EXPECT_TRUE(info.error().vault_created);
    EXPECT_EQ(info.error().error.code(), "store");
    // The state is not saved when the key store refuses, so no project entry is left pointing at a
    // key that is not held.
    EXPECT_EQ(home.store->saves, 0);
    EXPECT_TRUE(children_of(server.url(), root).children.empty());
}

TEST(OwnerServer, AddListsDerivedChildrenAndDiscoveryFindsThem) {
    test::Server server;
    Home home;
    const kit::Kit recovery = init(home, server.url());
    const auto root = *recovery.key();
    // Order matters: acme/dev has to be known before acme/dev/api can be added below it, since an
    // unknown parent is refused.
    for (const char* p : {"acme/dev", "acme/dev/api", "acme/web"}) {
        const auto before = static_cast<std::int64_t>(client::now());
        auto added = home.owner.env_add(path(p));
        ASSERT_TRUE(added) << p << ": " << added.error().message();
        // Read from the store and not from the owner, which shows that each add is saved by the
        // time it returns.
        const auto& node = home.store->saved.projects.at("acme").tree.at(p);
        EXPECT_FALSE(node.sealed);
        EXPECT_GE(home.store->saved.touched.at(node.vault_id.to_hex()), before);
    }
    // The server's lists, read with keys derived here independently of the engine.
    const auto dev = root.child(*proto::path::Segment::make("dev"));
    const auto list = children_of(server.url(), root);
    // Three environments were added but two are listed here. A vault's list names its direct
    // children, so acme/dev/api appears in the list of acme/dev instead.
    ASSERT_EQ(list.children.size(), 2u);
    EXPECT_EQ(list.children[0].seg.text(), "dev");
    EXPECT_EQ(list.children[1].seg.text(), "web");
    // A null key_ct marks a derived child: its key follows from the parent's key and the segment,
    // so the list has no encrypted key to carry. A sealed child would have one.
    EXPECT_EQ(list.children[0].mode.key_ct(), nullptr);
    const auto below_dev = children_of(server.url(), dev);
    ASSERT_EQ(below_dev.children.size(), 1u);
    EXPECT_EQ(below_dev.children[0].seg.text(), "api");
    EXPECT_EQ(home.store->saved.projects.at("acme").tree.at("acme/dev").vault_id, dev.owner().vault());

    auto exists = home.owner.env_add(path("acme/dev"));
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().code(), "env_exists");
    EXPECT_EQ(exists.error().message(), "acme/dev already exists");

    // Another home that knows only the recovery kit rediscovers the whole tree.
    Home other;
    // The walk starts at the kit's node and follows the child lists down: the list of acme gives
    // dev and web, and the list of dev gives api. Finding all four from one key works because
    // every child here is derived.
    auto found = other.owner.import(recovery);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(texts(found->found), (std::vector<std::string>{"acme", "acme/dev", "acme/dev/api", "acme/web"}));
    EXPECT_TRUE(found->unreachable.empty());
    EXPECT_EQ(other.store->saved.projects.at("acme").tree, home.store->saved.projects.at("acme").tree);
    // Discovery adds nodes to the tree but no keys to the held list. The children's keys can be
    // derived from the root when needed.
    EXPECT_EQ(other.store->saved.projects.at("acme").held, std::vector<std::string>{"acme"});

    // It adds one more; the first home's cached tree is out of date for it. Adding the same path
    // there takes the listed vault as it is; a child rekeyed away is not taken.
    ASSERT_TRUE(other.owner.env_add(path("acme/qa")));
    // The secret serves as a marker. When the first home adds the same path and then reads "v", it
    // must have joined the existing vault and not made a fresh one.
    ASSERT_TRUE(other.owner.environment(path("acme/qa"))->vault.set_secret("k", crypto::as_bytes("v")));
    ASSERT_TRUE(home.owner.env_add(path("acme/qa")));
    EXPECT_EQ(home.owner.environment(path("acme/qa"))->vault.secret("k")->value.str(), "v");
    ASSERT_TRUE(other.owner.env_add(path("acme/ops")));
    // Rekeying replaces the vault listed under acme/ops, so it no longer matches what the first
    // home derives from the root key. That is why adding ops fails below while adding qa
    // succeeded.
    auto pending = other.owner.begin_rekey(path("acme/ops"));
    ASSERT_TRUE(pending) << pending.error().message();
    ASSERT_TRUE(std::move(*pending).confirm_kit_stored("/home/u/ops.zvkit"));
    auto stale = home.owner.env_add(path("acme/ops"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code(), "env_exists");
    EXPECT_EQ(stale.error().message(), "acme/ops already exists (the known tree of acme is out of date)");
    // The failed add only reports that the cached tree is stale. An explicit refresh brings the
    // listed child into it.
    ASSERT_TRUE(home.owner.refresh(path("acme")));
    EXPECT_TRUE(home.owner.state().projects.at("acme").tree.contains("acme/ops"));
}

TEST(OwnerServer, AddRefusesBeforeAnyRequest) {
    Home home;
    // State is written straight into the store and the owner reopened over it, which sets up a
    // known tree without creating anything on a server. Empty nodes are enough, since these
    // refusals are decided by path and by held keys.
    home.store->saved.projects["acme"].server = "http://127.0.0.1:1";
    home.store->saved.projects["acme"].tree["acme"] = {};
    home.store->saved.projects["acme"].tree["acme/dev"] = {};
    home.owner = std::move(*Owner::open(home.keys, home.store));
    auto project = home.owner.env_add(path("acme"));
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().code(), "is_project");
    EXPECT_EQ(project.error().message(), "acme is a project");
    // The parent is what is missing, so the error names acme/dew and not the full path asked for.
    // The suggestion is the known path one letter away, acme/dev.
    auto unknown = home.owner.env_add(path("acme/dew/api"));
    ASSERT_FALSE(unknown);
    const auto* u = unknown.error().get_if<error::Error::UnknownPath>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->path, "acme/dew");
    EXPECT_EQ(u->suggestion, "acme/dev");
    // Found in the cached tree, so the message lacks the note about an outdated tree that a child
    // found only on the server gets.
    auto exists = home.owner.env_add(path("acme/dev"));
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "acme/dev already exists");
    // No key is held anywhere: the chain refuses.
    auto no_key = home.owner.env_add(path("acme/dev/api"));
    // The search for a key begins at the parent, acme/dev, and climbs to acme. The new node itself
    // is not named, as its key would be derived from the parent's.
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().code(), "no_key");
    EXPECT_EQ(no_key.error().message(), "no key is held for acme/dev or any node above it");
}

TEST(OwnerServer, DelegationKitsReachOnlyTheirSubtree) {
    test::Server server;
    Home home;
    const kit::Kit recovery = init(home, server.url());
    ASSERT_TRUE(home.owner.env_add(path("acme/dev")));
    ASSERT_TRUE(home.owner.env_add(path("acme/dev/api")));
    // Shares the text "acme/dev" with the delegated node but is its sibling. A subtree test that
    // compared raw string prefixes would wrongly include it in the lists below.
    ASSERT_TRUE(home.owner.env_add(path("acme/devops")));

    auto exported = home.owner.export_kit(path("acme/dev"));
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(exported->kind, kit::KitKind::Delegation);
    EXPECT_EQ(exported->server, server.url());
    EXPECT_TRUE(*exported->key() == recovery.key()->child(*proto::path::Segment::make("dev")));
    // Even the project root is exported as a delegation kit. The recovery kind is what begin_init
    // hands out.
    auto project_kit = home.owner.export_kit(path("acme"));
    ASSERT_TRUE(project_kit);
    EXPECT_EQ(project_kit->kind, kit::KitKind::Delegation);
    auto unknown = home.owner.export_kit(path("acme/qa"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "unknown_path");

    // Through the kit file's text, as a person hands it over.
    auto text = exported->render_with_header("zemlar-vault");
    ASSERT_TRUE(text);
    auto read = kit::Kit::parse(text->str());
    ASSERT_TRUE(read);
    Home other;
    auto found = other.owner.import(*read);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->path.to_string(), "acme/dev");
    EXPECT_EQ(texts(found->found), (std::vector<std::string>{"acme/dev", "acme/dev/api"}));
    const auto& project = other.store->saved.projects.at("acme");
    EXPECT_EQ(project.server, server.url());
    // The kit's own node is the one held, and acme itself is absent from the tree because nothing
    // in the kit leads upwards.
    EXPECT_EQ(project.held, std::vector<std::string>{"acme/dev"});
    EXPECT_EQ(tree_keys(project), (std::vector<std::string>{"acme/dev", "acme/dev/api"}));
    // Importing the same kit again succeeds and must not add a second acme/dev to the held list.
    ASSERT_TRUE(other.owner.import(*read));
    EXPECT_EQ(other.owner.state().projects.at("acme").held, std::vector<std::string>{"acme/dev"});
    // It can open what it was given, not the project.
    EXPECT_TRUE(other.owner.environment(path("acme/dev/api")));
    // The code is unknown_path and not no_key: acme serves as the project's name in this home but
    // is not a node of its tree.
    auto above = other.owner.export_kit(path("acme"));
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error().code(), "unknown_path");
}

TEST(OwnerServer, ImportRefusesAnotherServerOrVault) {
    test::Server server;
    Home home;
    const kit::Kit recovery = init(home, server.url());
    kit::Kit slash = recovery;
    // The same vault and key, with one extra slash in the URL. Import does not trim it as
    // begin_init does, so the kit counts as being for another server.
    slash.server = server.url() + "/";
    auto mismatch = home.owner.import(slash);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code(), "server_mismatch");
    EXPECT_EQ(mismatch.error().message(), "the project acme here is pinned to " + server.url() +
                                              ", but the kit is for " + server.url() + "/");

    Home elsewhere;
    // The same name on the same server, but with its own root key and therefore another vault id.
    // This gets past the URL comparison and reaches the check on the vault.
    const kit::Kit other_acme = init(elsewhere, server.url());
    // A full copy of the state, compared after the refusal to show that the import changed no part
    // of it.
    const auto before = home.owner.state();
    auto different = home.owner.import(other_acme);
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error().code(), "server_mismatch");
    EXPECT_EQ(different.error().message(),
              "acme here is a different vault from the kit's (another project with the same name?)");
    EXPECT_EQ(home.owner.state(), before);
}

TEST(OwnerServer, AFailedWalkLeavesNoProjectBehind) {
    test::Server server;
    Home home;
    // A kit whose vault the server never saw.
    const kit::Kit stray = kit::Kit::make(kit::KitKind::Recovery, path("ghost"), server.url(),
                                          keys::node::NodeKey::generate().view());
    // The key is freshly generated, so the server answers not_found at the very first node.
    // Neither the project entry nor the kit's key may remain, or a failed import would block the
    // name or leave a key behind.
    auto r = home.owner.import(stray);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "not_found");
    EXPECT_TRUE(home.owner.state().projects.empty());
    EXPECT_TRUE(home.keys->entries.empty());
}

}  // namespace
}  // namespace zv::owner
