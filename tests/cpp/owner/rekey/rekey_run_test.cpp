// A rekey run cut off at every request and at every save, then picked up by a fresh engine:
// resumed it ends exactly as an uninterrupted run, aborted it leaves the old subtree as it was.
#include <gtest/gtest.h>

#include "tests/cpp/owner/rekey/rekey_tree.hpp"

namespace zv::owner {
namespace {

using test::below;
using test::path;
using Step = state::RekeyStep;

TEST(RekeyRun, UninterruptedRunMovesTheSubtree) {
    test::Server server;
    test::Home home;
    // If the begin failed, fresh is a throwaway key, so pending is asserted before fresh is used.
    auto [t, pending, fresh] = test::begin_dev(home, server.url());
    ASSERT_TRUE(pending) << pending.error().message();
    // Copied now, because confirming consumes the pending rekey that holds them.
    const auto new_ids = pending->new_ids;
    // Taken before the confirmation, as a lower bound for the touched times the run writes.
    const auto before = static_cast<std::int64_t>(client::now());
    auto out = std::move(*pending).confirm_kit_stored(test::k_kit);
    ASSERT_TRUE(out) << out.error().message();
    test::expect_moved(home, server.url(), t, fresh);

    EXPECT_EQ(out->root, path("acme/dev"));
    // Counts the root as well: acme/dev, eu, us and eu/x.
    EXPECT_EQ(out->moved, 4u);
    EXPECT_EQ(out->new_vault_id, fresh.owner().vault().to_hex());
    EXPECT_EQ(out->kit_file, test::k_kit);
    EXPECT_EQ(out->remint_lines, std::vector<std::string>{"acme/dev  read  " + t.token_id.to_hex()});
    EXPECT_EQ(test::steps(*home.events), (std::vector<std::string>{"created", "migrated", "linked", "retired"}));
    const auto announced = home.events->progress_of<client::events::Progress::Rekeying>();
    // The whole run is announced once, with its totals; progress through the steps is a separate
    // event.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].path, "acme/dev");
    EXPECT_EQ(announced[0].kit, test::k_kit.string());
    EXPECT_EQ(announced[0].environments, 4u);
    EXPECT_EQ(announced[0].tokens, 1u);
    const auto& state = home.owner.state();
    // Local notes are keyed by vault id, so those of the four old vaults must be gone and the new
    // ids must have their own.
    for (const auto& rel : test::k_nodes) {
        const std::string old_hex = below(t.dev, rel).owner().vault().to_hex();
        EXPECT_FALSE(state.touched.contains(old_hex));
        EXPECT_FALSE(state.pins.contains(old_hex));
        EXPECT_FALSE(state.audit.contains(old_hex));
    }
    for (const auto& id : new_ids) {
        ASSERT_TRUE(state.touched.contains(id.to_hex()));
        EXPECT_GE(state.touched.at(id.to_hex()), before);
    }
    // acme is held here, so the parent could be relinked and there is nothing to warn about.
    EXPECT_TRUE(home.events->warnings_of<client::events::Warning::Detached>().empty());
}

TEST(RekeyRun, ResumesAfterACutAtEveryRequest) {
    test::Server server;
    // The cuts share one server, but each gets a fresh home and grows its own tree. The loop ends
    // at the first cut that lies beyond the run's last request.
    test::for_each_cut(server.url(), [&](test::Home& home, test::Confirmed& run, bool& last) {
        auto& [t, fresh, out] = run;
        last = out.has_value();  // the cut came after the last request
        if (!out) {
            // Holds even for a cut at 0 requests: the confirmation saves its plan before it sends
            // anything.
            ASSERT_TRUE(home.store->saved.rekey) << out.error().message();
            home.restart();
            // Overwrites the failed result, so the checks below apply equally to resumed and
            // uninterrupted runs.
            out = home.owner.rekey_resume(path("acme/dev"));
            ASSERT_TRUE(out) << out.error().message();
        }
        test::expect_moved(home, server.url(), t, fresh);
        // The resumed run reports the whole move, not just the part left over. The remint line is
        // there too, even when the token was revoked before the cut.
        EXPECT_EQ(out->moved, 4u);
        EXPECT_EQ(out->remint_lines.size(), 1u);
    });
}

TEST(RekeyRun, AbortAfterACutLeavesTheOldSubtreeUntilTheParentIsRelinked) {
    test::Server server;
    test::for_each_cut(server.url(), [&](test::Home& home, test::Confirmed& run, bool& last) {
        auto& [t, fresh, out] = run;
        // A run that finished would mean the loop went past the point of no return without seeing
        // an abort refused.
        ASSERT_FALSE(out) << "the run should not get past relinking before an abort is refused";
        // A copy, since the saved plan changes once the abort or the resume runs.
        const auto plan = *home.store->saved.rekey;
        home.restart();
        auto aborted = home.owner.rekey_abort(std::nullopt);
        // Either mark is enough: linked may be set while the step is still an earlier one.
        if (plan.linked || plan.step >= Step::Linked) {
            ASSERT_FALSE(aborted);
            EXPECT_EQ(aborted.error().code(), "rekey_forward_only");
            EXPECT_EQ(aborted.error().message(),
                      "acme/dev: its parent already points at the new key, so it can only go forward");
            // Being refused must cost nothing: the plan is untouched and the resume below still
            // completes the move.
            EXPECT_EQ(home.owner.state().rekey, plan);
            ASSERT_TRUE(home.owner.rekey_resume(std::nullopt));
            test::expect_moved(home, server.url(), t, fresh);
            // The point of no return is found and later cuts lie beyond it, so the loop stops
            // here.
            last = true;
            return;
        }
        ASSERT_TRUE(aborted) << aborted.error().message();
        EXPECT_EQ(aborted->root, path("acme/dev"));
        EXPECT_EQ(aborted->kit, test::k_kit);
        // The old vaults' tokens die before anything is copied from them; the abort names each.
        const bool revoked = !aborted->revoked.empty();
        // Checked in one direction only. Before Migrated the cut may fall on either side of the
        // revocation; from Migrated on, the token must be dead.
        if (plan.step >= Step::Migrated) {
            EXPECT_TRUE(revoked);
        }
        if (revoked) {
            EXPECT_EQ(aborted->revoked, std::vector<std::string>{"acme/dev  read  " + t.token_id.to_hex()});
        }
        // Whether the token should still work follows from what the abort reported, not from the
        // saved step.
        test::expect_unchanged(home, server.url(), t, fresh, revoked);
    });
}

TEST(RekeyRun, EverySaveThatFailsIsResumedFromTheLastSavedStep) {
    test::Server server;
    const std::vector<std::string> words = {"created", "migrated", "linked", "retired"};
    // Saves come in a fixed order: the confirmation, the four steps, then the finish. So 0 to 5
    // allowed saves each stop the run at another point, and with 6 it completes and the loop ends.
    for (long allowed = 0;; ++allowed) {
        SCOPED_TRACE("saves allowed: " + std::to_string(allowed));
        test::Home home;
        auto run = test::confirm_dev(home, server.url(), {.saves = allowed});
        ASSERT_TRUE(run);
        auto& [t, fresh, out] = *run;
        if (out) {
            test::expect_moved(home, server.url(), t, fresh);
            break;
        }
        EXPECT_EQ(out.error().code(), "store");
        // Progress is reported only for the steps that were saved.
        const auto reported = test::steps(*home.events);
        if (allowed == 0) {
            // The confirmation's own save: both keys wait in the store, nothing is on disk.
            EXPECT_FALSE(home.store->saved.rekey);
            EXPECT_TRUE(home.keys->entries.contains("rekey-old:acme/dev"));
            EXPECT_TRUE(home.keys->entries.contains("rekey-new:acme/dev"));
            EXPECT_TRUE(reported.empty());
            EXPECT_TRUE(test::exists(server.url(), t.dev));
            home.restart();
            // The two keys left in the store must not block a new begin, because no plan on disk
            // refers to them.
            auto again = home.owner.begin_rekey(path("acme/dev"));
            ASSERT_TRUE(again) << again.error().message();
            // The second begin has its own kit key, and the tree must end under that one, not
            // under fresh.
            const auto other = *again->kit.key();
            ASSERT_TRUE(std::move(*again).confirm_kit_stored(test::k_kit));
            test::expect_moved(home, server.url(), t, other);
            continue;
        }
        // A reference into the store, not a copy: once the resume has cleared the plan it must not
        // be read through this name.
        const auto& plan = home.store->saved.rekey;
        if (!plan) {
            // Only the finish's save clears the plan; it failed, so the plan is still there.
            ADD_FAILURE() << "no plan on disk after a failed save";
            break;
        }
        // The confirmation's save reports no step, hence the minus one. With 3 saves allowed,
        // "created" and "migrated" are reported and the plan on disk is at step value 2.
        ASSERT_EQ(reported.size(), static_cast<std::size_t>(allowed - 1));
        EXPECT_EQ(reported, std::vector<std::string>(words.begin(), words.begin() + (allowed - 1)));
        // Relies on the numeric order of RekeyStep: the step before Created is 0 and Retired is 4.
        EXPECT_EQ(static_cast<long>(plan->step), allowed - 1);
        home.restart();
        // From "retired" only the local bookkeeping is left: not one request.
        if (plan->step == Step::Retired) *home.budget = 0;
        auto resumed = home.owner.rekey_resume(std::nullopt);
        *home.budget = -1;
        ASSERT_TRUE(resumed) << resumed.error().message();
        test::expect_moved(home, server.url(), t, fresh);
    }
}

}  // namespace
}  // namespace zv::owner
