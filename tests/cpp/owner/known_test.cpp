/*
 * Checks how an unknown path is refused and which known path is offered in its place. `engine`
 * seeds an in-memory state with project trees and opens an `Owner` on it with an empty key store.
 * The tests then ask either `require_known` for the full error or `OwnerSteps::closest_known` for
 * the bare suggestion. Both rest on `levenshtein`, whose distances are tested first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "owner/owner.hpp"
#include "tests/cpp/owner/owner_fakes.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using proto::path::EnvPath;

EnvPath path(std::string_view text) { return *EnvPath::parse(text); }

// Maps project names to the paths in their trees. Paths are stored as raw text without parsing or
// checking that they belong to the project, which the last two tests rely on. The state must be
// filled before `Owner::open` is called.
Owner engine(const std::map<std::string, std::vector<std::string>>& trees) {
    auto store = std::make_shared<test::MemoryState>();
    for (const auto& [name, paths] : trees) {
        auto& project = store->saved.projects[name];
        project.server = "http://127.0.0.1:1";
        for (const auto& p : paths) project.tree[p] = state::TreeNode{};
    }
    return *Owner::open(std::make_shared<test::MemoryKeys>(), store);
}

// Distance counts characters, not bytes: "é" is two bytes in UTF-8, yet replacing "e" with it
// costs 1. Likewise "éé" to "e" is one replacement and one removal, 2, where bytes would give 4.
// Both argument orders must agree.
TEST(Levenshtein, Distances) {
    struct Case {
        std::string_view a, b;
        std::size_t d;
    };
    for (const Case& c : {Case{"flaw", "lawn", 2}, Case{"acme/dev", "acme/dev", 0}, Case{"", "abc", 3},
                          Case{"abc", "", 3}, Case{"acme/dev", "acm\xc3\xa9/dev", 1}, Case{"kitten", "sitting", 3},
                          Case{"\xc3\xa9\xc3\xa9", "e", 2}}) {
        EXPECT_EQ(levenshtein(c.a, c.b), c.d) << c.a << " / " << c.b;
        EXPECT_EQ(levenshtein(c.b, c.a), c.d) << c.b << " / " << c.a;
    }
}

TEST(KnownPaths, KnownPathPassesWithoutAnyKey) {
    Owner owner = engine({{"acme", {"acme", "acme/dev"}}});
    EXPECT_TRUE(owner.require_known(path("acme/dev")));
    EXPECT_TRUE(owner.require_known(path("acme")));
}

// "acme/dv" is one insertion away from "acme/dev" but three removals from "acme", so the
// environment wins over the project root.
TEST(KnownPaths, UnknownEnvironmentSuggestsTheNearest) {
    Owner owner = engine({{"acme", {"acme", "acme/dev"}}});
    auto r = owner.require_known(path("acme/dv"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "unknown_path");
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    const auto* u = r.error().get_if<error::Error::UnknownPath>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->path, "acme/dv");
    EXPECT_TRUE(u->project_known);
    EXPECT_EQ(u->suggestion, "acme/dev");
    EXPECT_EQ(u->message, "unknown environment acme/dv");
}

// With no project of that name, the search covers the other projects' trees; "acmx/dev" is one
// replacement from "acme/dev".
TEST(KnownPaths, UnknownProjectLooksAcrossProjects) {
    Owner owner = engine({{"acme", {"acme", "acme/dev"}}});
    auto r = owner.require_known(path("acmx/dev"));
    ASSERT_FALSE(r);
    const auto* u = r.error().get_if<error::Error::UnknownPath>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->message, "unknown project acmx");
    EXPECT_EQ(u->path, "acmx/dev");
    EXPECT_FALSE(u->project_known);
    EXPECT_EQ(u->suggestion, "acme/dev");
}

TEST(KnownPaths, SuggestionLimitAndTies) {
    // Text length 6 -> limit 2; 8 -> 2; 9 -> 3; 12 -> 4.
    struct Case {
        std::vector<std::string> known;
        std::string asked;
        std::optional<std::string> suggestion;
    };
    const Case cases[] = {
        {{"ab/cde"}, "ab/xyz", std::nullopt},           // 3 edits, limit 2
        {{"ab/cde"}, "ab/cyz", "ab/cde"},               // 2 edits, at the limit
        {{"acme/dev", "acme/dew"}, "acme/dex", "acme/dev"},  // tie: smaller bytes win
        {{"acme/dew", "zeta/dev"}, "acme/dex", "acme/dew"},
        {{"acme/stage"}, "acme/st", std::nullopt},      // 7 bytes, limit 2, distance 3
        {{"abcdefghi"}, "abcdefxyz", "abcdefghi"},      // 9 bytes, limit 3, distance 3
        {{"abcdefghi"}, "abcdewxyz", std::nullopt},     // distance 4
    };
    for (const Case& c : cases) {
        std::map<std::string, std::vector<std::string>> trees;
        // The project is the text before the first slash. Without a slash `find` gives `npos` and
        // `substr` keeps the whole text, as for "abcdefghi".
        for (const auto& k : c.known) trees[k.substr(0, k.find('/'))].push_back(k);
        Owner owner = engine(trees);
        auto near = OwnerSteps::closest_known(owner, path(c.asked));
        std::optional<std::string> got;
        if (near) got = near->to_string();
        EXPECT_EQ(got, c.suggestion) << c.asked;
    }
}

// Both stored paths are one edit from "acme/dex", and one is filed under a project it does not
// name. The path text decides the tie, not the project holding it.
TEST(KnownPaths, TieAcrossProjectsIgnoresProjectOrder) {
    Owner owner = engine({{"zeta", {"acme/dew"}}, {"acme", {"acme/dev"}}});
    auto near = OwnerSteps::closest_known(owner, path("acme/dex"));
    ASSERT_TRUE(near);
    EXPECT_EQ(near->to_string(), "acme/dev");
}

// "Acme/dev" is one edit away and so within the limit, but it cannot be turned into a path. The
// refusal stays and only the suggestion is dropped.
TEST(KnownPaths, AnUnparsableBestGivesNoSuggestion) {
    Owner owner = engine({{"acme", {"Acme/dev"}}});
    auto r = owner.require_known(path("acme/dev"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().get_if<error::Error::UnknownPath>()->suggestion);
}

}  // namespace
}  // namespace zv::owner
