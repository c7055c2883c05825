// Removing and repairing environments against a real zv-server, sealed children included.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "owner/owner.hpp"
#include "tests/cpp/owner/owner_home.hpp"
#include "tests/cpp/owner/owner_server.hpp"
#include "vault/handle.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using client::events::Progress;
using client::events::Warning;
using Home = test::MemoryHome;
using test::children_of;
using test::exists;
using test::path;
using test::seg;
using test::texts;

// Works from the key rather than the tree, so a test can expire a vault at a derived id without
// asking the home about it.
void expire(const client::api::Api& api, const keys::node::NodeKey& key) {
    test::expire(api, key.owner().vault().to_hex());
}

// acme, acme/dev and acme/dev/api derived, and acme/dev/web re-rooted: a random key sealed in
// acme/dev's children record, held here too.
struct Fixture {
    // Members are built in this order and destroyed in reverse: api and the constructor need the
    // server's URL, so the server comes first and goes last.
    test::Server server;
    client::api::Api api = *default_connector(server.url());
    Home home;
    // Replaced in the constructor by the key begin_init made; web below is used as generated.
    keys::node::NodeKey root = keys::node::NodeKey::generate();
    keys::node::NodeKey web = keys::node::NodeKey::generate();
    // A copy of the first root, only to have a value. The constructor derives the real one when
    // the project's key is known, so declaring it after root matters.
    keys::node::NodeKey dev = root;

    // The derived environments go through the owner's own calls. web is then assembled by hand
    // from its parts: a vault, a sealed entry in its parent and a stored key.
    Fixture() {
        auto pending = home.owner.begin_init("acme", server.url());
        // Taken before the confirmation, which moves pending away.
        root = *pending->kit.key();
        dev = root.child(seg("dev"));
        EXPECT_TRUE(std::move(*pending).confirm_kit_stored());
        EXPECT_TRUE(home.owner.env_add(path("acme/dev")));
        EXPECT_TRUE(home.owner.env_add(path("acme/dev/api")));
        EXPECT_TRUE(vault::Handle::create(api, web, "acme/dev/web"));
        auto dev_handle = vault::Handle::open_owner(api, dev, "acme/dev");
        EXPECT_TRUE(dev_handle->seal_child(seg("web"), web));
        EXPECT_TRUE(OwnerSteps::store_key(*home.keys, path("acme/dev/web"), web));
        // The home did not add web itself, so it learns of it, and that it is sealed, only from
        // this refresh.
        EXPECT_TRUE(home.owner.refresh(path("acme")));
    }
};

// Checks that the sealed mark reaches all users of a key: the tree from discovery, the opening of
// the vault and the exported kit. A key derived from the path would give a different vault id.
TEST(OwnerSealed, DiscoveryAndChainsFollowSealedKeys) {
    Fixture f;
    const auto& tree = f.home.owner.state().projects.at("acme").tree;
    ASSERT_TRUE(tree.contains("acme/dev/web"));
    EXPECT_TRUE(tree.at("acme/dev/web").sealed);
    EXPECT_EQ(tree.at("acme/dev/web").vault_id, f.web.owner().vault());
    EXPECT_FALSE(tree.at("acme/dev/api").sealed);
    auto env = f.home.owner.environment(path("acme/dev/web"));
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->vault.vault_id(), f.web.owner().vault());
    auto exported = f.home.owner.export_kit(path("acme/dev/web"));
    ASSERT_TRUE(exported);
    EXPECT_TRUE(*exported->key() == f.web);
}

// The parent's entry leads to a vault that is gone, while this home holds a key that opens the new
// one. Discovery then mends the parent's list itself and reports it as progress.
TEST(OwnerSealed, DiscoveryRelinksAChildWhoseEntryPredatesItsKey) {
    Fixture f;
    // acme/dev/api moved to a new key held here, while acme/dev still lists it as derived.
    const auto moved = keys::node::NodeKey::generate();
    ASSERT_TRUE(vault::Handle::create(f.api, moved, "acme/dev/api"));
    // Without this the derived entry would still lead to a live vault, and there would be nothing
    // to mend.
    expire(f.api, f.dev.child(seg("api")));
    ASSERT_TRUE(OwnerSteps::store_key(*f.home.keys, path("acme/dev/api"), moved));
    ASSERT_TRUE(f.home.owner.refresh(path("acme")));
    const auto relinked = f.home.events->progress_of<Progress::Relinked>();
    ASSERT_EQ(relinked.size(), 1u);
    EXPECT_EQ(relinked[0].child, "acme/dev/api");
    EXPECT_EQ(relinked[0].parent, "acme/dev");
    const auto& node = f.home.owner.state().projects.at("acme").tree.at("acme/dev/api");
    EXPECT_TRUE(node.sealed);
    EXPECT_EQ(node.vault_id, moved.owner().vault());
    // Read from the server with the parent's key, since the tree alone would not show that the
    // list was written.
    const auto list = children_of(f.api, f.dev);
    const auto* entry = list.get(seg("api"));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->mode.key_ct(), nullptr);
    // The sealed key opens with the parent's box key and the parent's vault id, and must give back
    // exactly the moved key.
    EXPECT_TRUE(*keys::bundle::open_child_key(f.dev.owner().box(), entry->mode.key_ct()->view(),
                                              f.dev.owner().vault()) == moved);
    ASSERT_TRUE(f.home.owner.refresh(path("acme")));
    // The second refresh finds the list already right, so the count stays at one: the mending does
    // not repeat.
    EXPECT_EQ(f.home.events->progress_of<Progress::Relinked>().size(), 1u);
    // The expired derived vault raises no warning either, because the held key reached the moved
    // one.
    EXPECT_TRUE(f.home.events->warnings_of<Warning::OpenFailed>().empty());
}

// Removal asks the server for descendants first, so one this home has not heard of still blocks
// it. The flag false means refuse when there are any; true means take them along.
TEST(OwnerRemove, RefusesWithChildrenFoundOnTheServer) {
    Fixture f;
    // Another owner adds below api; this home does not know it yet.
    Home other;
    // Carries the root key, which lets the other home derive and edit everything below acme.
    const kit::Kit kit = kit::Kit::make(kit::KitKind::Recovery, path("acme"), f.server.url(), f.root.view());
    ASSERT_TRUE(other.owner.import(kit));
    ASSERT_TRUE(other.owner.env_add(path("acme/dev/api/x")));

    auto refused = f.home.owner.env_remove(path("acme/dev"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "has_children");
    EXPECT_EQ(refused.error().message(),
              "acme/dev has environments below it (acme/dev/api/x, acme/dev/api, acme/dev/web)");
    // The refusal comes before any deletion, so both vaults are still there.
    EXPECT_TRUE(exists(f.api, f.dev));
    EXPECT_TRUE(exists(f.api, f.web));

    auto removed = f.home.owner.env_remove(path("acme/dev"), true);
    ASSERT_TRUE(removed) << removed.error().message();
    // Children come before their parents and the named environment last, so x goes before api and
    // both before acme/dev.
    EXPECT_EQ(texts(removed->removed),
              (std::vector<std::string>{"acme/dev/api/x", "acme/dev/api", "acme/dev/web", "acme/dev"}));
    // Empty because this home holds acme's key and could take the entry out of acme's list itself.
    EXPECT_FALSE(removed->listed_by);
    std::vector<std::string> deleted;
    for (const auto& d : f.home.events->progress_of<Progress::Deleted>()) deleted.push_back(d.path);
    // The progress events must tell the same story as the result, in the same order.
    EXPECT_EQ(deleted, texts(removed->removed));
    EXPECT_FALSE(exists(f.api, f.dev));
    EXPECT_FALSE(exists(f.api, f.web));
    EXPECT_FALSE(exists(f.api, f.dev.child(seg("api"))));
    EXPECT_TRUE(children_of(f.api, f.root).children.empty());
    const auto& saved = f.home.store->saved.projects.at("acme");
    EXPECT_EQ(saved.tree.size(), 1u);
    // Only held keys leave the key store.
    EXPECT_TRUE(f.home.keys->entries.contains("node:acme/dev/web"));
    EXPECT_TRUE(f.home.keys->entries.contains("node:acme"));
}

// A vault already gone is what the removal wants: only the rediscovery reports it, and no pins of
// it are kept.
TEST(OwnerRemove, GoneDescendantsAreForgottenWithTheirPins) {
    Fixture f;
    const auto api_key = f.dev.child(seg("api"));
    const std::string api_id = api_key.owner().vault().to_hex();
    // An empty entry is enough: the test looks only at whether the id is still a key in the saved
    // pins.
    OwnerSteps::state(f.home.owner).pins[api_id] = vault::Pins{};
    expire(f.api, api_key);
    auto removed = f.home.owner.env_remove(path("acme/dev"), true);
    ASSERT_TRUE(removed) << removed.error().message();
    // The vault that had already expired is reported as removed like the others.
    EXPECT_EQ(texts(removed->removed), (std::vector<std::string>{"acme/dev/api", "acme/dev/web", "acme/dev"}));
    const auto warned = f.home.events->warnings_of<Warning::OpenFailed>();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].path, "acme/dev/api");
    EXPECT_FALSE(f.home.store->saved.pins.contains(api_id));
}

// The other home holds only acme/dev's key. It can delete that vault and what is below, but not
// edit acme's list, so the result names acme as the parent that still lists it.
TEST(OwnerRemove, DelegatedRootLeavesTheParentListed) {
    Fixture f;
    Home other;
    auto exported = f.home.owner.export_kit(path("acme/dev"));
    ASSERT_TRUE(exported);
    ASSERT_TRUE(other.owner.import(*exported));
    auto removed = other.owner.env_remove(path("acme/dev"), true);
    ASSERT_TRUE(removed) << removed.error().message();
    ASSERT_TRUE(removed->listed_by);
    EXPECT_EQ(removed->listed_by->to_string(), "acme");
    // The entry for dev remains in acme's record, now leading to a deleted vault.
    EXPECT_EQ(children_of(f.api, f.root).children.size(), 1u);
    // The project itself stays in the saved state, with no key held for it any more.
    EXPECT_TRUE(other.store->saved.projects.at("acme").held.empty());
    EXPECT_FALSE(other.keys->entries.contains("node:acme/dev"));
}

TEST(OwnerRemove, AProjectGoesWhole) {
    Fixture f;
    auto removed = f.home.owner.env_remove(path("acme"), true);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->removed.back().to_string(), "acme");
    // Empty for another reason than a cleaned parent: a project's root has no parent that could
    // list it.
    EXPECT_FALSE(removed->listed_by);
    EXPECT_FALSE(f.home.store->saved.projects.contains("acme"));
    EXPECT_FALSE(exists(f.api, f.root));
    EXPECT_FALSE(f.home.keys->entries.contains("node:acme"));
}

// The id follows from the key, so the repaired vault sits where the old one was. Its children
// record was lost with it and is built again from the home's tree and stored keys.
TEST(OwnerRepair, RecreatesAtTheSameIdAndRelistsChildren) {
    Fixture f;
    const std::string dev_id = f.dev.owner().vault().to_hex();
    // Pins of the old vault must go with it: pins ahead of what the server serves make an opening
    // fail as a rollback.
    OwnerSteps::state(f.home.owner).pins[dev_id] = vault::Pins{};
    expire(f.api, f.dev);
    auto repaired = f.home.owner.env_repair(path("acme/dev"));
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_TRUE(repaired->recreated);
    EXPECT_EQ(repaired->listed, 2u);
    EXPECT_TRUE(repaired->lost.empty());
    EXPECT_FALSE(f.home.store->saved.pins.contains(dev_id));
    const auto list = children_of(f.api, f.dev);
    ASSERT_EQ(list.children.size(), 2u);
    EXPECT_EQ(list.children[0].seg.text(), "api");
    // A derived child needs no sealed key, as its key follows from the parent's. web, after it,
    // does carry one.
    EXPECT_EQ(list.children[0].mode.key_ct(), nullptr);
    ASSERT_NE(list.children[1].mode.key_ct(), nullptr);
    auto opened = keys::bundle::open_child_key(f.dev.owner().box(), list.children[1].mode.key_ct()->view(),
                                               f.dev.owner().vault());
    ASSERT_TRUE(opened);
    // The old sealed copy expired with acme/dev's record, so this one was sealed again from the
    // key stored here.
    EXPECT_TRUE(*opened == f.web);
    EXPECT_TRUE(f.home.owner.environment(path("acme/dev/web")));

    // Again: the vault exists, nothing is missing.
    auto again = f.home.owner.env_repair(path("acme/dev"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->recreated);
    // Counts the children in the list after the repair, not the ones it had to add, so it is 2
    // again with nothing done.
    EXPECT_EQ(again->listed, 2u);
    EXPECT_EQ(children_of(f.api, f.dev), list);
}

// With web's stored key erased and acme/dev's record expired, neither copy of that random key is
// left. The repair still succeeds for the rest and names web as lost.
TEST(OwnerRepair, ASealedChildWithoutItsKeyIsLost) {
    Fixture f;
    f.home.keys->entries.erase("node:acme/dev/web");
    expire(f.api, f.dev);
    auto repaired = f.home.owner.env_repair(path("acme/dev"));
    ASSERT_TRUE(repaired) << repaired.error().message();
    // Only api, whose key can be derived again.
    EXPECT_EQ(repaired->listed, 1u);
    EXPECT_EQ(texts(repaired->lost), std::vector<std::string>{"acme/dev/web"});
    auto chain = f.home.owner.environment(path("acme/dev/web"));
    ASSERT_FALSE(chain);
    EXPECT_EQ(chain.error().message(), "acme/dev's children record no longer lists web");

    // A damaged key is not treated as a missing one: the repair fails and names it, rather than
    // counting the child as lost.
    f.home.keys->entries["node:acme/dev/web"] = "zvk1_damaged";
    auto damaged = f.home.owner.env_repair(path("acme/dev"));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "the stored key for acme/dev/web is damaged");
}

// Below a parent whose vault expired there is no children record left to edit: the removal ends.
TEST(OwnerRemove, BelowAGoneParentNothingIsLeftListed) {
    Fixture f;
    expire(f.api, f.dev);
    auto removed = f.home.owner.env_remove(path("acme/dev/api"), false);
    ASSERT_TRUE(removed) << removed.error().message();
    // The child's key is derived from acme's, so its vault can be deleted without opening the
    // parent's.
    EXPECT_FALSE(exists(f.api, f.dev.child(seg("api"))));
    EXPECT_FALSE(f.home.store->saved.projects.at("acme").tree.contains("acme/dev/api"));
}

// A repair makes no vault for an environment its parent no longer lists, nor where the parent's
// record leads elsewhere; it says what it found.
TEST(OwnerRepair, ChecksTheParentsRecordFirst) {
    Fixture f;
    // Plays a second owner who removes api, which leaves the first home's tree out of date.
    Home other;
    auto recovery = f.home.owner.export_kit(path("acme"));
    ASSERT_TRUE(recovery);
    ASSERT_TRUE(other.owner.import(*recovery));
    ASSERT_TRUE(other.owner.env_remove(path("acme/dev/api"), false));
    auto unlisted = f.home.owner.env_repair(path("acme/dev/api"));
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().code(), "not_listed");
    EXPECT_EQ(unlisted.error().message(),
              "acme/dev/api was not re-created: acme/dev's children record no longer lists it (removed elsewhere? "
              "listing the environments refreshes the known tree)");
    // The refusal comes before anything is created, so the derived id stays empty.
    EXPECT_FALSE(exists(f.api, f.dev.child(seg("api"))));

    // acme/dev/web is listed sealed, but this home's tree says derived: the list is followed to the
    // live vault, and the derived id stays empty.
    OwnerSteps::state(f.home.owner).projects.at("acme").tree.at("acme/dev/web").sealed = false;
    auto followed = f.home.owner.env_repair(path("acme/dev/web"));
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_FALSE(followed->recreated);
    // The repair also corrects the local mark from the parent's list.
    EXPECT_TRUE(f.home.owner.state().projects.at("acme").tree.at("acme/dev/web").sealed);
    EXPECT_FALSE(exists(f.api, f.dev.child(seg("web"))));

    // A key held for acme/dev/web itself, the derived one from before a rekey elsewhere, whose vault
    // is gone: acme/dev's list, held too, leads to the live vault, and the repair makes none.
    ASSERT_TRUE(OwnerSteps::store_key(*f.home.keys, path("acme/dev/web"), f.dev.child(seg("web"))));
    // Listing it as held makes this outdated key a possible starting point, nearer than acme's.
    // The repair must still go by the parent's record.
    OwnerSteps::state(f.home.owner).projects.at("acme").held.push_back("acme/dev/web");
    auto past_stale = f.home.owner.env_repair(path("acme/dev/web"));
    ASSERT_TRUE(past_stale) << past_stale.error().message();
    EXPECT_FALSE(past_stale->recreated);
    // Trusting the held key would have created an empty vault here, beside the live one.
    EXPECT_FALSE(exists(f.api, f.dev.child(seg("web"))));
}

}  // namespace
}  // namespace zv::owner
