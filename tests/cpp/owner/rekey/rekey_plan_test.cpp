// Planning, the refusals that come before any request, aborts, and the shapes of the tree the
// finish has to bring in line (project roots, detached roots, held keys below the root).
#include <gtest/gtest.h>

#include "tests/cpp/owner/rekey/rekey_tree.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using test::below;
using test::path;
using test::seg;
using Step = state::RekeyStep;

TEST(RekeyPlanning, WalksTheServersTreeAndChangesNothing) {
    test::Server server;
    test::Home home;
    const auto t = test::grow(home, server.url());
    // Copies, not references: the engine works on these same stores, and they are compared again
    // once the pending rekey is gone.
    const auto keys_before = home.keys->entries;
    const auto saved_before = home.store->saved;
    {
        // pending lives in this inner scope alone, so the checks after it also cover what happens
        // when an unconfirmed rekey is destroyed.
        auto pending = home.owner.begin_rekey(path("acme/dev"));
        ASSERT_TRUE(pending) << pending.error().message();
        // The order is part of the plan: the root first, then eu and us, then eu/x, so a parent
        // comes before its children. old_ids and new_ids run parallel to this list.
        EXPECT_EQ(pending->nodes, test::k_nodes);
        // Below a project root the kit is a delegation kit; the project root at the end of this
        // test gets a recovery kit.
        EXPECT_EQ(pending->kit.kind, kit::KitKind::Delegation);
        EXPECT_EQ(pending->kit.path, path("acme/dev"));
        EXPECT_EQ(pending->kit.server, server.url());
        const auto fresh = *pending->kit.key();
        // Both sizes are asserted before the loop indexes the two lists.
        ASSERT_EQ(pending->old_ids.size(), 4u);
        ASSERT_EQ(pending->new_ids.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            // Nothing in the grown tree is sealed yet, so each old id derives from dev's old key
            // by its relative path, just as each new id derives from the kit's key.
            EXPECT_EQ(pending->old_ids[i], below(t.dev, test::k_nodes[i]).owner().vault());
            EXPECT_EQ(pending->new_ids[i], below(fresh, test::k_nodes[i]).owner().vault());
        }
        // One line for the token that the move will kill: path, scope and token id, two spaces
        // apart, so it can be minted again afterwards.
        EXPECT_EQ(pending->remint, std::vector<std::string>{"acme/dev  read  " + t.token_id.to_hex()});
        // Dropped without confirming.
    }
    EXPECT_EQ(home.keys->entries, keys_before);
    EXPECT_EQ(home.store->saved, saved_before);
    EXPECT_FALSE(home.owner.state().rekey);
    // Revoking belongs to the confirmed run, so the token must outlive a dropped plan.
    EXPECT_TRUE(test::token_works(server.url(), t.token));

    // A project without children: one node and a recovery kit.
    test::Home lone;
    lone.project(server.url(), "solo", {});
    auto solo = lone.owner.begin_rekey(path("solo"));
    ASSERT_TRUE(solo) << solo.error().message();
    EXPECT_EQ(solo->nodes, std::vector<std::string>{""});
    EXPECT_EQ(solo->old_ids.size(), 1u);
    EXPECT_EQ(solo->new_ids.size(), 1u);
    EXPECT_TRUE(solo->remint.empty());
    EXPECT_EQ(solo->kit.kind, kit::KitKind::Recovery);
}

TEST(RekeyPlanning, FollowsSealedEntriesAndStopsAtAnUnreachableVault) {
    test::Server server;
    test::Home home;
    const auto t = test::grow(home, server.url());
    // us moves to a key of its own, sealed in dev's list.
    const auto moved = keys::node::NodeKey::generate();
    // grow already made a derived vault for us. This second one has an unrelated key, and it
    // exists before dev's list is pointed at it.
    ASSERT_TRUE(vault::Handle::create(test::api_of(server.url()), moved, "acme/dev/us"));
    auto dev = vault::Handle::open_owner(test::api_of(server.url()), t.dev, "acme/dev");
    // Replaces the derived entry for us. From here a walk that merely derived keys would land in
    // the old us vault, so planning has to open the sealed key.
    ASSERT_TRUE(dev->seal_child(seg("us"), moved));
    auto pending = home.owner.begin_rekey(path("acme/dev"));
    ASSERT_TRUE(pending) << pending.error().message();
    // Index 2 is "us" in the planned node order.
    EXPECT_EQ(pending->old_ids[2], moved.owner().vault());
    // Under the new key every node derives.
    EXPECT_EQ(pending->new_ids[2], below(*pending->kit.key(), "us").owner().vault());

    auto eu = vault::Handle::open_owner(test::api_of(server.url()), below(t.dev, "eu"), "acme/dev/eu");
    // Removes eu's vault but leaves its entry in dev's list, so the walk meets a listed child it
    // cannot open.
    ASSERT_TRUE(eu->delete_vault());
    // The first pending rekey is still alive but unconfirmed. It has put no plan into the state,
    // so this call fails on the missing vault and not on a rekey in progress.
    auto refused = home.owner.begin_rekey(path("acme/dev"));
    ASSERT_FALSE(refused);
    // The cause keeps its type while the message gains the path to repair. Planning around the
    // lost node would leave its subtree out of the move.
    EXPECT_TRUE(refused.error().is<error::Error::VaultNotFound>());
    EXPECT_TRUE(refused.error().message().starts_with(
        "every environment below acme/dev must be reachable to rekey it; repair or remove acme/dev/eu first: "))
        << refused.error().message();
}

// Each refusal here has to come from the plan, the local state or the credential store, because
// the request budget of 0 lets nothing through to a server.
TEST(RekeyRefusals, BeforeAnyRequest) {
    test::Home home;
    state::ProjectState acme;
    acme.server = "http://127.0.0.1:9";
    acme.held = {"acme"};
    acme.tree["acme"] = {};
    acme.tree["acme/dev"] = {};
    OwnerSteps::state(home.owner).projects["acme"] = acme;
    *home.budget = 0;
    const auto key = keys::node::NodeKey::generate();
    // Only acme gets a stored new key. The "no key" cases below rely on that: they point the plan
    // at acme/dev, which has none.
    ASSERT_TRUE(home.keys->set(keystore::KeyName::RekeyNew{path("acme")}, key.to_text().str()));

    // A consistent plan: three parallel lists of two, with new_ids[0] being the vault of the key
    // stored for acme. The cases edit a copy, so one case cannot spoil the next.
    state::RekeyPlan good;
    good.path = "acme";
    good.kit = test::k_kit;
    good.nodes = {"", "dev"};
    good.old_ids = {keys::node::NodeKey::generate().owner().vault(), keys::node::NodeKey::generate().owner().vault()};
    good.new_ids = {key.owner().vault(), below(key, "dev").owner().vault()};

    // message is compared as a prefix, so a text ending in ": " leaves the parser's own reason
    // open.
    struct Case {
        std::string name;
        std::function<void(state::RekeyPlan&)> edit;
        std::string code, message;
    };
    // "short" leaves lists of 2, 2 and 1 entries. "empty" has matching lengths but no root. "other
    // key" passes the length check, yet its first new id is no longer the vault of the stored key.
    // "bad node" gets past the root and fails on the segment, hence invalid_path and not error.
    const std::vector<Case> run_cases = {
        {"short", [](auto& p) { p.new_ids.pop_back(); }, "error", "the rekey plan in local state is damaged"},
        {"empty", [](auto& p) { p.nodes.clear(), p.old_ids.clear(), p.new_ids.clear(); }, "error",
         "the rekey plan in local state is damaged"},
        {"other key", [](auto& p) { std::swap(p.new_ids[0], p.new_ids[1]); }, "error",
         "the rekey plan in local state does not match its stored key"},
        {"no key", [](auto& p) { p.path = "acme/dev"; }, "no_key",
         "rekey-new:acme/dev is missing from the credential store"},
        {"bad path", [](auto& p) { p.path = "Acme"; }, "error", "the rekey plan names \"Acme\": "},
        {"bad node", [](auto& p) { p.nodes[1] = "a/B"; }, "invalid_path", "\"B\" is not a path segment: "},
    };
    for (const auto& c : run_cases) {
        state::RekeyPlan plan = good;
        c.edit(plan);
        OwnerSteps::state(home.owner).rekey = plan;
        auto run = OwnerSteps::run_rekey(home.owner, plan);
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error().code(), c.code) << c.name;
        EXPECT_TRUE(run.error().message().starts_with(c.message)) << c.name << ": " << run.error().message();
        // A run that refuses must leave the plan exactly as it was, neither cleared nor advanced.
        EXPECT_EQ(home.owner.state().rekey, plan) << c.name;
    }

    // The linked flag and the step are tested apart: with the flag set, even a plan still at
    // Migrated is forward-only, and a step of Linked or Retired is enough without the flag.
    const std::vector<Case> abort_cases = {
        // A project root has no parent: its claim and retirement are what it cannot take back.
        {"linked flag", [](auto& p) { p.step = Step::Migrated, p.linked = true; }, "rekey_forward_only",
         "acme: the rekey of a project root holds the claim on its old vaults and retires them from here, so it "
         "can only go forward"},
        {"linked step", [](auto& p) { p.step = Step::Linked; }, "rekey_forward_only", "acme: the rekey of a project root"},
        {"retired step", [](auto& p) { p.step = Step::Retired; }, "rekey_forward_only", "acme: the rekey of a project root"},
        {"bad path", [](auto& p) { p.path = "acme//dev"; }, "error", "the rekey plan names \"acme//dev\": "},
        {"no key", [](auto& p) { p.path = "acme/dev"; }, "no_key",
         "rekey-new:acme/dev is missing from the credential store"},
    };
    for (const auto& c : abort_cases) {
        state::RekeyPlan plan = good;
        c.edit(plan);
        OwnerSteps::state(home.owner).rekey = plan;
        // Passing no path means whichever rekey the state holds.
        auto aborted = home.owner.rekey_abort(std::nullopt);
        ASSERT_FALSE(aborted) << c.name;
        EXPECT_EQ(aborted.error().code(), c.code) << c.name;
        EXPECT_TRUE(aborted.error().message().starts_with(c.message)) << c.name << ": " << aborted.error().message();
        // A refused abort keeps the plan, or nothing would be left to resume.
        EXPECT_EQ(home.owner.state().rekey, plan) << c.name;
    }

    OwnerSteps::state(home.owner).rekey = good;
    // The state has room for one rekey, so a begin on another path is refused too. The error names
    // the path already in progress, not the one asked for.
    auto busy = home.owner.begin_rekey(path("acme/dev"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code(), "rekey_in_progress");
    EXPECT_EQ(busy.error().message(), "a rekey of acme is in progress");
    // A given path must match the plan's root exactly. acme/dev is one of this plan's nodes, and
    // that is still not enough.
    auto other = home.owner.rekey_resume(path("acme/dev"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), "no_rekey");
    EXPECT_EQ(other.error().message(), "the rekey in progress is for acme, not acme/dev");
    EXPECT_EQ(home.owner.rekey_abort(path("acme/dev")).error().message(),
              "the rekey in progress is for acme, not acme/dev");
    EXPECT_EQ(*OwnerSteps::plan_for(home.owner, path("acme")), good);
    EXPECT_EQ(home.owner.state().rekey, good);

    OwnerSteps::state(home.owner).rekey.reset();
    // With no plan, resume, abort and the lookup must give one and the same answer. The list holds
    // the errors by value, as the results they come from are temporaries.
    for (auto r : {home.owner.rekey_resume(std::nullopt).error(), home.owner.rekey_abort(std::nullopt).error(),
                   OwnerSteps::plan_for(home.owner, path("acme")).error()}) {
        EXPECT_EQ(r.code(), "no_rekey");
        EXPECT_EQ(r.message(), "no rekey is in progress here");
    }
}

// The saved plan can lag behind the server: the parent's record already changed, but the save that
// notes it failed. An abort that went by the plan alone would delete vaults the parent now points
// at.
TEST(RekeyAbort, RefusedWhenTheParentAlreadyHoldsTheNewKey) {
    test::Server server;
    test::Home home;
    // confirm, created, migrated saved; the save after relinking fails.
    auto run = test::confirm_dev(home, server.url(), {.saves = 3});
    ASSERT_TRUE(run);
    auto& [t, fresh, out] = *run;
    ASSERT_FALSE(out);
    ASSERT_EQ(home.store->saved.rekey->step, Step::Migrated);
    // By these two fields an abort would still be allowed, so the refusal below has to come from
    // the parent's children record on the server.
    ASSERT_FALSE(home.store->saved.rekey->linked);
    home.restart();
    auto aborted = home.owner.rekey_abort(std::nullopt);
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().code(), "rekey_forward_only");
    // The refusal comes before any deletion: all four new vaults are still there for the resume.
    for (const auto& rel : test::k_nodes) EXPECT_TRUE(test::exists(server.url(), below(fresh, rel))) << rel;
    ASSERT_TRUE(home.owner.rekey_resume(std::nullopt));
    test::expect_moved(home, server.url(), t, fresh);
}

TEST(RekeyMigration, AGoneOldParentStopsItAndAnAbortRecovers) {
    test::Server server;
    test::Home home;
    // Stop after the new vaults exist: the save of "migrated" fails.
    auto run = test::confirm_dev(home, server.url(), {.saves = 2});
    ASSERT_TRUE(run);
    auto& [t, fresh, out] = *run;
    ASSERT_FALSE(out);
    // Disk still says Created, so a resume runs the migration again and needs the old vaults and
    // their children records to find each old key.
    ASSERT_EQ(home.store->saved.rekey->step, Step::Created);
    home.restart();

    // x is no longer listed by its old parent.
    auto eu = vault::Handle::open_owner(test::api_of(server.url()), below(t.dev, "eu"), "acme/dev/eu");
    // Edits eu's children record only. x's vault stays, but its key can no longer be reached
    // through its parent.
    ASSERT_TRUE(eu->update_children([](proto::children::ChildrenRecord& r) -> std::expected<void, error::Error> {
        EXPECT_TRUE(r.remove(seg("x")));
        return {};
    }));
    // This failure leaves the plan in place, which is why the same plan can be resumed again
    // further down.
    auto unlisted = home.owner.rekey_resume(std::nullopt);
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().message(), "acme/dev/eu/x is no longer listed in its old parent's children record");

    // eu's old vault goes: x has no old key left.
    ASSERT_TRUE(eu->delete_vault());
    auto gone = home.owner.rekey_resume(std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "error");
    EXPECT_EQ(gone.error().message(),
              "acme/dev/eu/x's old vault is gone before its records were copied; abort the rekey");
    // The step has not moved, so the rekey is still early enough to abort.
    EXPECT_EQ(home.store->saved.rekey->step, Step::Created);

    auto aborted = home.owner.rekey_abort(std::nullopt);
    ASSERT_TRUE(aborted) << aborted.error().message();
    // The abort clears away all four new vaults, even those whose old counterpart can no longer be
    // read.
    for (const auto& rel : test::k_nodes) EXPECT_FALSE(test::exists(server.url(), below(fresh, rel))) << rel;
    // The test itself deleted eu and unlisted x, so the root and us are the old vaults left to
    // compare.
    for (const char* rel : {"", "us"}) test::expect_content(server.url(), below(t.dev, rel), rel);
    EXPECT_FALSE(home.store->saved.rekey);
    EXPECT_FALSE(home.keys->entries.contains("rekey-new:acme/dev"));
}

TEST(RekeyFinish, ProjectRootsHaveNoParentToRelink) {
    test::Server server;
    test::Home home;
    const auto root = home.project(server.url(), "acme", {"dev"});
    // Both vaults get records, so the checks at the end can tell a real copy from an empty new
    // vault.
    test::fill(server.url(), root, {"", "dev"});
    auto pending = home.owner.begin_rekey(path("acme"));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kit.kind, kit::KitKind::Recovery);
    const auto fresh = *pending->kit.key();
    // Confirming consumes the pending rekey, so the fresh key is taken from its kit beforehand.
    auto out = std::move(*pending).confirm_kit_stored(test::k_kit);
    ASSERT_TRUE(out) << out.error().message();
    // The root counts as moved: acme and acme/dev make 2.
    EXPECT_EQ(out->moved, 2u);
    // Having no parent is normal for a project root, so unlike a detached root it causes no
    // warning.
    EXPECT_TRUE(home.events->warnings().empty());
    const auto& acme = home.acme();
    // The new key takes the old one's place under the same path, so held must not list acme twice.
    EXPECT_EQ(acme.held, std::vector<std::string>{"acme"});
    EXPECT_FALSE(acme.tree.at("acme").sealed);
    EXPECT_EQ(acme.tree.at("acme").vault_id, fresh.owner().vault());
    EXPECT_TRUE(*OwnerSteps::held_key(*home.keys, path("acme")) == fresh);
    for (const char* rel : {"", "dev"}) {
        EXPECT_FALSE(test::exists(server.url(), below(root, rel)));
        test::expect_content(server.url(), below(fresh, rel), rel);
    }
    // A second abort or resume finds nothing to act on.
    EXPECT_EQ(home.owner.rekey_resume(std::nullopt).error().code(), "no_rekey");
}

// Here the rekeyed node does have a parent, but no key for it is held, so the finish cannot relink
// it. It has to warn and keep the new key as a held root.
TEST(RekeyFinish, ADetachedRootBecomesItsOwnHeldRoot) {
    test::Server server;
    test::Home home;
    const auto root = home.project(server.url(), "acme", {"dev", "dev/eu", "dev/eu/x"});
    const auto eu = below(root, "dev/eu");
    // Only acme/dev/eu is held here.
    ASSERT_TRUE(OwnerSteps::store_key(*home.keys, path("acme/dev/eu"), eu));
    home.keys->entries.erase("node:acme");
    OwnerSteps::state(home.owner).projects.at("acme").held = {"acme/dev/eu"};
    auto pending = home.owner.begin_rekey(path("acme/dev/eu"));
    ASSERT_TRUE(pending) << pending.error().message();
    const auto fresh = *pending->kit.key();
    auto out = std::move(*pending).confirm_kit_stored(test::k_kit);
    ASSERT_TRUE(out) << out.error().message();
    const auto detached = home.events->warnings_of<client::events::Warning::Detached>();
    // Asserted first, because the next lines read element 0.
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0].path, "acme/dev/eu");
    EXPECT_EQ(detached[0].parent, "acme/dev");
    std::vector<bool> derived;
    // Read with the root key the test kept. acme/dev still lists eu as derived, just as before the
    // rekey, which is what the warning is about.
    EXPECT_EQ(test::listed(server.url(), below(root, "dev"), &derived), std::vector<std::string>{"eu"});
    EXPECT_EQ(derived, std::vector<bool>{true});
    const auto& acme = home.acme();
    EXPECT_EQ(acme.held, std::vector<std::string>{"acme/dev/eu"});
    EXPECT_FALSE(acme.tree.at("acme/dev/eu").sealed);
    // Local records below the root follow the new key as well, although the parent was not
    // relinked.
    EXPECT_EQ(acme.tree.at("acme/dev/eu/x").vault_id, below(fresh, "x").owner().vault());
    EXPECT_FALSE(test::exists(server.url(), below(eu, "x")));
    EXPECT_TRUE(test::exists(server.url(), below(fresh, "x")));
}

TEST(RekeyFinish, HeldKeysBelowAndStaleEntriesGoOtherBranchesStay) {
    test::Server server;
    test::Home home;
    const auto root = home.project(server.url(), "acme", {"dev", "dev/eu", "ops"});
    // eu is now reachable in two ways, derived from its parents and through a held key of its own.
    // The rekey makes that held key stale.
    ASSERT_TRUE(OwnerSteps::store_key(*home.keys, path("acme/dev/eu"), below(root, "dev/eu")));
    auto& acme = OwnerSteps::state(home.owner).projects.at("acme");
    acme.held.push_back("acme/dev/eu");
    acme.tree["acme/dev/zz"] = {};  // known here, never on the server
    // no_expiry and pins are keyed by vault id in hex, so the old id is worked out up front and
    // followed through the rekey.
    const std::string old_eu = below(root, "dev/eu").owner().vault().to_hex();
    OwnerSteps::state(home.owner).no_expiry.insert(old_eu);
    OwnerSteps::state(home.owner).pins[old_eu] = {};
    auto pending = home.owner.begin_rekey(path("acme/dev"));
    ASSERT_TRUE(pending);
    ASSERT_TRUE(std::move(*pending).confirm_kit_stored(test::k_kit));
    const auto& after = home.acme();
    // acme/dev joins the list because its new key no longer derives from acme. acme/dev/eu leaves
    // it, since its new key derives from acme/dev's.
    EXPECT_EQ(after.held, (std::vector<std::string>{"acme", "acme/dev"}));
    EXPECT_FALSE(home.keys->entries.contains("node:acme/dev/eu"));
    EXPECT_TRUE(home.keys->entries.contains("node:acme"));
    std::vector<std::string> known;
    for (const auto& [k, v] : after.tree) known.push_back(k);
    // acme/dev/zz is dropped because the server's tree does not have it. acme/ops lies outside the
    // rekeyed subtree and must survive.
    EXPECT_EQ(known, (std::vector<std::string>{"acme", "acme/dev", "acme/dev/eu", "acme/ops"}));
    EXPECT_EQ(after.tree.at("acme/ops").vault_id, below(root, "ops").owner().vault());
    // Notes about a retired vault would refer to an id that no longer exists, so they go with it.
    EXPECT_FALSE(home.owner.state().no_expiry.contains(old_eu));
    EXPECT_FALSE(home.owner.state().pins.contains(old_eu));
    EXPECT_TRUE(test::exists(server.url(), below(root, "ops")));
}

}  // namespace
}  // namespace zv::owner
