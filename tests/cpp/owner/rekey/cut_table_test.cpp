// Every owner operation cut at each of its requests, the request either never sent or sent with
// its reply lost, then run again by a fresh engine as the next process would: the second run
// finishes the job, nothing is lost, and what a fresh home reaches from the project's kit is whole.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "owner/environment.hpp"
#include "owner/kit.hpp"
#include "tests/cpp/owner/rekey/rekey_tree.hpp"

namespace zv::owner {
namespace {

using test::below;
using test::path;
using test::texts;
using Op = std::function<std::expected<void, error::Error>(test::Home&)>;

// `setup` prepares each home; `op` runs cut after 0, 1, 2... requests in both cut modes until a
// run is not cut; a cut run is run again uncut by a fresh engine, which must succeed; `check`
// then sees the home through a fresh engine. `at_cut`, when given, looks at the server a cut
// run left, before the rerun. With `lone`, the cut request is also the only one to fail, the
// run going on past it, as a network that drops one reply does.
void cut_table(const std::function<void(test::Home&)>& setup, const Op& op,
               const std::function<void(test::Home&)>& check,
               const std::function<void()>& at_cut = {}, bool lone = false) {
    std::vector<std::pair<bool, bool>> modes{{false, false}, {true, false}};  // (lose, once)
    if (lone) modes.insert(modes.end(), {{false, true}, {true, true}});
    for (const auto& [lose, once] : modes) {
        for (long cut = 0;; ++cut) {
            SCOPED_TRACE(std::string(lose ? "reply lost" : "request cut") + (once ? " alone" : "") + " at request " +
                         std::to_string(cut));
            test::Home home;
            setup(home);
            if (::testing::Test::HasFatalFailure()) return;
            home.restart();
            *home.budget = cut;
            *home.lose = lose;
            *home.once = once;
            auto first = op(home);
            const bool was_cut = home.budget->load() == 0 || home.budget->load() == test::k_cut_once;
            *home.budget = -1;
            *home.lose = false;
            *home.once = false;
            if (!first) {
                if (at_cut) at_cut();
                if (::testing::Test::HasFatalFailure()) return;
                home.restart();
                auto again = op(home);
                ASSERT_TRUE(again) << "first: " << first.error().message() << "; again: " << again.error().message();
            }
            home.restart();
            check(home);
            if (::testing::Test::HasFatalFailure() || !was_cut) break;
        }
    }
}

std::expected<void, error::Error> done(auto result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

kit::Kit kit_of(const std::string& server, const char* at, const keys::node::NodeKey& key) {
    const auto kind = std::string_view(at).find('/') == std::string_view::npos ? kit::KitKind::Recovery
                                                                               : kit::KitKind::Delegation;
    return kit::Kit::make(kind, path(at), server, key.view());
}

// What a home that holds only the given kit finds: every path, none unreachable.
void expect_found(const std::string& server, const char* at, const keys::node::NodeKey& key,
                  const std::vector<std::string>& paths) {
    test::Home other;
    auto found = other.owner.import(kit_of(server, at, key));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(texts(found->found), paths);
    EXPECT_TRUE(found->unreachable.empty()) << texts(found->unreachable)[0];
}

// Opens the environment as the command line does for a write, keeping its pins.
std::expected<env::Environment, error::Error> opened(test::Home& home, const char* at) {
    auto env = home.owner.environment(path(at));
    if (env) home.owner.remember(env->vault);
    return env;
}

void put(test::Home& home, const char* at, const char* name, const char* value) {
    auto env = opened(home, at);
    ASSERT_TRUE(env) << env.error().message();
    ASSERT_TRUE(env->vault.set_secret(name, crypto::as_bytes(std::string_view(value))));
    ASSERT_TRUE(home.owner.save());
}

class CutTable : public ::testing::Test {
protected:
    test::Server server;
    const std::string& url() const { return server.url(); }
    keys::node::NodeKey root = keys::node::NodeKey::generate();

    void grow(test::Home& home, std::initializer_list<std::string_view> envs) {
        root = home.project(url(), "acme", envs);
        // The pins a home keeps from earlier runs, which a rerun must not mistake for a rollback.
        ASSERT_TRUE(home.owner.refresh(path("acme")));
        ASSERT_TRUE(home.owner.save());
    }
    // acme/dev/web is moved to a key of its own: acme/dev lists it sealed.
    void reroot_web(test::Home& home) {
        auto pending = home.owner.begin_rekey(path("acme/dev/web"));
        ASSERT_TRUE(pending) << pending.error().message();
        ASSERT_TRUE(std::move(*pending).confirm_kit_stored(test::k_kit));
    }
};

TEST_F(CutTable, Repair) {
    cut_table(
        [&](test::Home& home) {
            grow(home, {"dev", "dev/api", "dev/web"});
            reroot_web(home);
            put(home, "acme/dev", "db", "lost-with-the-vault");
            put(home, "acme/dev/api", "db", "api-secret");
            test::expire(test::api_of(url()), below(root, "dev").owner().vault().to_hex());
        },
        [](test::Home& home) { return done(home.owner.env_repair(path("acme/dev"))); },
        [&](test::Home& home) {
            expect_found(url(), "acme", root, {"acme", "acme/dev", "acme/dev/api", "acme/dev/web"});
            // The home goes on writing there, and below it.
            put(home, "acme/dev", "db", "again");
            ASSERT_TRUE(home.owner.env_add(path("acme/dev/more")));
            put(home, "acme/dev/web", "db", "web");
        },
        [&] {
            // Between the cut and the rerun, a fresh home finds every child, or is told that
            // acme/dev is unfinished: never a childless acme/dev it takes as whole.
            test::Home other;
            auto found = other.owner.import(kit_of(url(), "acme", root));
            ASSERT_TRUE(found) << found.error().message();
            if (found->unreachable.empty())
                EXPECT_EQ(texts(found->found), (std::vector<std::string>{"acme", "acme/dev", "acme/dev/api",
                                                                          "acme/dev/web"}));
            else
                EXPECT_EQ(texts(found->unreachable), std::vector<std::string>{"acme/dev"});
        });
}

TEST_F(CutTable, RemoveOne) {
    cut_table([&](test::Home& home) { grow(home, {"dev", "dev/api"}); },
              [](test::Home& home) { return done(home.owner.env_remove(path("acme/dev/api"), false)); },
              [&](test::Home& home) {
                  EXPECT_FALSE(test::exists(url(), below(root, "dev/api")));
                  EXPECT_FALSE(home.acme().tree.contains("acme/dev/api"));
                  expect_found(url(), "acme", root, {"acme", "acme/dev"});
                  ASSERT_TRUE(home.owner.env_add(path("acme/dev/api")));
              },
              {}, true);
}

// A node with a key of its own: once its parent no longer lists it, the rerun reaches it no more
// and forgets it.
TEST_F(CutTable, RemoveRerooted) {
    cut_table(
        [&](test::Home& home) {
            grow(home, {"dev", "dev/web"});
            reroot_web(home);
        },
        [](test::Home& home) { return done(home.owner.env_remove(path("acme/dev/web"), false)); },
        [&](test::Home& home) {
            EXPECT_FALSE(home.acme().tree.contains("acme/dev/web"));
            EXPECT_FALSE(home.keys->entries.contains("node:acme/dev/web"));
            expect_found(url(), "acme", root, {"acme", "acme/dev"});
        },
        {}, true);
}

TEST_F(CutTable, RemoveRecursive) {
    cut_table(
        [&](test::Home& home) {
            grow(home, {"dev", "dev/api", "dev/web", "ops"});
            reroot_web(home);
        },
        [](test::Home& home) { return done(home.owner.env_remove(path("acme/dev"), true)); },
        [&](test::Home& home) {
            EXPECT_FALSE(test::exists(url(), below(root, "dev")));
            EXPECT_FALSE(test::exists(url(), below(root, "dev/api")));
            EXPECT_FALSE(home.keys->entries.contains("node:acme/dev/web"));
            std::vector<std::string> known;
            for (const auto& [text, node] : home.acme().tree) known.push_back(text);
            EXPECT_EQ(known, (std::vector<std::string>{"acme", "acme/ops"}));
            expect_found(url(), "acme", root, {"acme", "acme/ops"});
        },
        {}, true);
}

TEST_F(CutTable, Add) {
    cut_table([&](test::Home& home) { grow(home, {"dev"}); },
              [](test::Home& home) { return home.owner.env_add(path("acme/dev/new")); },
              [&](test::Home& home) {
                  EXPECT_TRUE(home.acme().tree.contains("acme/dev/new"));
                  expect_found(url(), "acme", root, {"acme", "acme/dev", "acme/dev/new"});
                  put(home, "acme/dev/new", "db", "v");
              });
}

TEST_F(CutTable, Mint) {
    std::optional<proto::ids::TokenId> minted;
    cut_table([&](test::Home& home) { grow(home, {"dev"}); },
              [&](test::Home& home) -> std::expected<void, error::Error> {
                  auto env = opened(home, "acme/dev");
                  if (!env) return std::unexpected(std::move(env.error()));
                  auto token = env->mint(proto::api::Scope::Read, 3600, {});
                  if (!token) return std::unexpected(std::move(token.error()));
                  minted = token->token_id;
                  home.owner.remember(env->vault);
                  return home.owner.save();
              },
              [&](test::Home& home) {
                  auto env = opened(home, "acme/dev");
                  ASSERT_TRUE(env) << env.error().message();
                  auto listed = env->tokens();
                  ASSERT_TRUE(listed) << listed.error().message();
                  bool found = false;
                  for (const auto& t : *listed) found = found || t.token_id == *minted;
                  EXPECT_TRUE(found);
                  put(home, "acme/dev", "db", "v");
              });
}

// A rerun after a lost reply finds the token gone and the revocation its own: done. With rotation
// the rerun rotates again, and the vault ends on a generation without the token.
TEST_F(CutTable, Revoke) {
    for (const bool rotate : {false, true}) {
        SCOPED_TRACE(rotate ? "with rotation" : "without rotation");
        std::optional<proto::ids::TokenId> minted;
        cut_table(
            [&](test::Home& home) {
                grow(home, {"dev"});
                put(home, "acme/dev", "db", "kept");
                auto env = opened(home, "acme/dev");
                ASSERT_TRUE(env) << env.error().message();
                auto token = env->mint(proto::api::Scope::Read, 3600, {});
                ASSERT_TRUE(token) << token.error().message();
                minted = token->token_id;
                ASSERT_TRUE(home.owner.save());
            },
            [&](test::Home& home) -> std::expected<void, error::Error> {
                auto env = opened(home, "acme/dev");
                if (!env) return std::unexpected(std::move(env.error()));
                auto revoked = env->revoke(*minted, rotate);
                home.owner.remember(env->vault);
                if (auto saved = home.owner.save(); !saved) return saved;
                if (!revoked) return std::unexpected(std::move(revoked.error()));
                if (rotate != revoked->rotated_to.has_value())
                    return std::unexpected(error::Error::other("the outcome does not say whether it rotated"));
                return {};
            },
            [&](test::Home& home) {
                auto env = opened(home, "acme/dev");
                ASSERT_TRUE(env) << env.error().message();
                if (rotate) {
                    EXPECT_GE(env->status.generation, 2u);
                }
                auto listed = env->tokens();
                ASSERT_TRUE(listed) << listed.error().message();
                for (const auto& t : *listed) EXPECT_NE(t.token_id, *minted);
                auto got = env->vault.secret("db");
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_EQ(got->value.str(), "kept");
                put(home, "acme/dev", "db", "v");
            });
    }
}

TEST_F(CutTable, Rotate) {
    cut_table(
        [&](test::Home& home) {
            grow(home, {"dev"});
            put(home, "acme/dev", "db", "kept");
        },
        [](test::Home& home) -> std::expected<void, error::Error> {
            auto env = opened(home, "acme/dev");
            if (!env) return std::unexpected(std::move(env.error()));
            if (auto rotated = env->vault.rotate(); !rotated) return std::unexpected(std::move(rotated.error()));
            home.owner.remember(env->vault);
            return home.owner.save();
        },
        [&](test::Home& home) {
            auto env = opened(home, "acme/dev");
            ASSERT_TRUE(env) << env.error().message();
            EXPECT_GE(env->status.generation, 2u);
            auto got = env->vault.secret("db");
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->value.str(), "kept");
            put(home, "acme/dev", "db", "v");
        });
}

// Recovery from the project's kit and the import of a delegation kit, into a home without them.
TEST_F(CutTable, RecoverAndImport) {
    test::Home maker;
    grow(maker, {"dev", "dev/api"});
    put(maker, "acme/dev/api", "db", "api-secret");
    const keys::node::NodeKey dev = below(root, "dev");
    for (const char* at : {"acme", "acme/dev"}) {
        SCOPED_TRACE(at);
        const keys::node::NodeKey& key = std::string_view(at) == "acme" ? root : dev;
        std::vector<std::string> expected = {"acme/dev", "acme/dev/api"};
        if (std::string_view(at) == "acme") expected.insert(expected.begin(), "acme");
        cut_table([](test::Home&) {},
                  [&](test::Home& home) { return done(home.owner.import(kit_of(url(), at, key))); },
                  [&](test::Home& home) {
                      EXPECT_EQ(home.acme().held, std::vector<std::string>{at});
                      EXPECT_EQ(home.acme().tree.size(), expected.size());
                      auto env = opened(home, "acme/dev/api");
                      ASSERT_TRUE(env) << env.error().message();
                      auto got = env->vault.secret("db");
                      ASSERT_TRUE(got) << got.error().message();
                      EXPECT_EQ(got->value.str(), "api-secret");
                  });
    }
}

// The new kit of a subtree its holder rekeyed alone, imported by the owner above: the import
// relinks it in the parent's children record, and a cut there is finished by importing again.
TEST_F(CutTable, ImportRelinksADetachedSubtree) {
    std::optional<keys::node::NodeKey> moved;
    cut_table(
        [&](test::Home& home) {
            grow(home, {"dev", "dev/api"});
            test::Home holder;
            auto exported = home.owner.export_kit(path("acme/dev"));
            ASSERT_TRUE(exported);
            ASSERT_TRUE(holder.owner.import(*exported));
            auto pending = holder.owner.begin_rekey(path("acme/dev"));
            ASSERT_TRUE(pending) << pending.error().message();
            moved = *pending->kit.key();
            ASSERT_TRUE(std::move(*pending).confirm_kit_stored(test::k_kit));
            put(holder, "acme/dev/api", "db", "moved");
        },
        [&](test::Home& home) { return done(home.owner.import(kit_of(url(), "acme/dev", *moved))); },
        [&](test::Home& home) {
            expect_found(url(), "acme", root, {"acme", "acme/dev", "acme/dev/api"});
            auto env = opened(home, "acme/dev/api");
            ASSERT_TRUE(env) << env.error().message();
            auto got = env->vault.secret("db");
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->value.str(), "moved");
        });
}

// Two homes rewriting one children record at once (additions on one side, a removal and
// additions on the other): each write is made against the version it read, so none is lost.
TEST_F(CutTable, TwoHomesEditingOneChildrenRecordLoseNothing) {
    test::Home one;
    grow(one, {"gone"});
    test::Home two;
    ASSERT_TRUE(two.owner.import(kit_of(url(), "acme", root)));
    std::expected<void, error::Error> first_done, second_done;
    std::thread first([&] {
        for (const char* at : {"acme/a1", "acme/a2", "acme/a3"}) {
            first_done = one.owner.env_add(path(at));
            if (!first_done) return;
        }
    });
    std::thread second([&] {
        second_done = done(two.owner.env_remove(path("acme/gone"), false));
        for (const char* at : {"acme/b1", "acme/b2"}) {
            if (!second_done) return;
            second_done = two.owner.env_add(path(at));
        }
    });
    first.join();
    second.join();
    ASSERT_TRUE(first_done) << first_done.error().message();
    ASSERT_TRUE(second_done) << second_done.error().message();
    expect_found(url(), "acme", root, {"acme", "acme/a1", "acme/a2", "acme/a3", "acme/b1", "acme/b2"});
}

// Two homes holding only acme/dev's kit, so no parent to link in: the one that confirms second
// stops, removes its new vaults and says why; the first one's copy is the one left.
TEST_F(CutTable, TwoDetachedRekeysOfOneNodeEndWithOneWinner) {
    test::Home maker;
    grow(maker, {"dev", "dev/api"});
    put(maker, "acme/dev/api", "db", "api-secret");
    const keys::node::NodeKey dev = below(root, "dev");
    test::Home one, two;
    ASSERT_TRUE(one.owner.import(kit_of(url(), "acme/dev", dev)));
    ASSERT_TRUE(two.owner.import(kit_of(url(), "acme/dev", dev)));
    auto second = two.owner.begin_rekey(path("acme/dev"));
    ASSERT_TRUE(second) << second.error().message();
    std::optional<keys::node::NodeKey> second_key;
    second_key = *second->kit.key();
    auto first = one.owner.begin_rekey(path("acme/dev"));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(std::move(*first).confirm_kit_stored(test::k_kit));
    auto beaten = std::move(*second).confirm_kit_stored(test::k_kit);
    ASSERT_FALSE(beaten);
    EXPECT_EQ(beaten.error().code(), k_rekeyed_elsewhere);
    // The winner retired the old vault before the second one looked: it says only that.
    EXPECT_EQ(beaten.error().message(), "acme/dev's old vault is gone (retired by another machine's rekey, or "
                                        "removed), so this rekey stopped before adopting its own");
    EXPECT_FALSE(test::exists(url(), *second_key));
    EXPECT_FALSE(two.owner.state().rekey);
    auto env = opened(one, "acme/dev/api");
    ASSERT_TRUE(env) << env.error().message();
    auto got = env->vault.secret("db");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value.str(), "api-secret");
}

// Two homes rekey the project's root at once; the one that claims first retires the old vault
// just before any one of the other's requests. The other always stops as beaten, keeps nothing of
// its own, and the winner's kit brings it onto the one copy, as its message advises.
TEST_F(CutTable, TheLoserOfARootRaceCanFollowItsAdviceWhereverTheOldVaultGoes) {
    const auto deletes = [](const client::transport::Request& request) {
        return request.method == client::transport::Method::Delete && request.path == "/v1/vault";
    };
    for (long at = 0;; ++at) {
        SCOPED_TRACE("old vault retired before request " + std::to_string(at));
        test::Home maker, winner, loser;
        grow(maker, {"dev"});
        put(maker, "acme/dev", "db", "dev-secret");
        ASSERT_TRUE(winner.owner.import(kit_of(url(), "acme", root)));
        ASSERT_TRUE(loser.owner.import(kit_of(url(), "acme", root)));
        auto losing = loser.owner.begin_rekey(path("acme"));
        ASSERT_TRUE(losing) << losing.error().message();
        const keys::node::NodeKey lost_key = *losing->kit.key();
        auto winning = winner.owner.begin_rekey(path("acme"));
        ASSERT_TRUE(winning) << winning.error().message();
        const keys::node::NodeKey won_key = *winning->kit.key();
        // The winner claims the old vault and stops before retiring it.
        *winner.watch = [&](const client::transport::Request& request) { return !deletes(request); };
        ASSERT_FALSE(std::move(*winning).confirm_kit_stored(test::k_kit));
        *winner.watch = {};
        long seen = 0;
        bool retired = false;
        *loser.watch = [&](const client::transport::Request&) {
            if (seen++ == at) {
                winner.restart();
                auto resumed = winner.owner.rekey_resume(std::nullopt);
                EXPECT_TRUE(resumed) << resumed.error().message();
                retired = true;
            }
            return true;
        };
        auto beaten = std::move(*losing).confirm_kit_stored(test::k_kit);
        *loser.watch = {};
        ASSERT_FALSE(beaten);
        EXPECT_EQ(beaten.error().code(), k_rekeyed_elsewhere) << beaten.error().message();
        EXPECT_FALSE(loser.owner.state().rekey);
        EXPECT_FALSE(loser.store->saved.rekey);
        EXPECT_FALSE(test::exists(url(), lost_key));
        EXPECT_FALSE(test::exists(url(), below(lost_key, "dev")));
        if (!retired) {
            winner.restart();
            ASSERT_TRUE(winner.owner.rekey_resume(std::nullopt));
        }
        EXPECT_FALSE(test::exists(url(), root));
        loser.restart();
        auto imported = loser.owner.import(kit_of(url(), "acme", won_key));
        ASSERT_TRUE(imported) << imported.error().message();
        auto env = opened(loser, "acme/dev");
        ASSERT_TRUE(env) << env.error().message();
        auto got = env->vault.secret("db");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->value.str(), "dev-secret");
        if (::testing::Test::HasFailure() || !retired) break;
    }
}

// A rekey aborted after a cut anywhere withdraws its claim on the old vault: another home's rekey
// of the node then goes through.
TEST_F(CutTable, AnAbortedRekeyLeavesNoClaimBehind) {
    for (const bool lose : {false, true}) {
        for (long cut = 0;; ++cut) {
            SCOPED_TRACE(std::string(lose ? "reply lost" : "request cut") + " at request " + std::to_string(cut));
            test::Home maker, one, two;
            grow(maker, {"dev"});
            const keys::node::NodeKey dev = below(root, "dev");
            ASSERT_TRUE(one.owner.import(kit_of(url(), "acme/dev", dev)));
            ASSERT_TRUE(two.owner.import(kit_of(url(), "acme/dev", dev)));
            auto pending = one.owner.begin_rekey(path("acme/dev"));
            ASSERT_TRUE(pending) << pending.error().message();
            *one.budget = cut;
            *one.lose = lose;
            auto run = std::move(*pending).confirm_kit_stored(test::k_kit);
            const bool was_cut = one.budget->load() == 0;
            *one.budget = -1;
            *one.lose = false;
            if (run) break;
            ASSERT_TRUE(was_cut) << run.error().message();
            one.restart();
            auto aborted = one.owner.rekey_abort(std::nullopt);
            if (!aborted) {
                // Past the point of no return the first rekey is finished instead.
                EXPECT_EQ(aborted.error().code(), "rekey_forward_only");
                break;
            }
            auto other = two.owner.begin_rekey(path("acme/dev"));
            ASSERT_TRUE(other) << other.error().message();
            auto done = std::move(*other).confirm_kit_stored(test::k_kit);
            ASSERT_TRUE(done) << done.error().message();
        }
    }
}

}  // namespace
}  // namespace zv::owner
