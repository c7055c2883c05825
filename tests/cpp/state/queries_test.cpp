/*
 * Checks the lookups made on an in-memory LocalState and its projects: which project a path
 * belongs to, which held path covers it, what lies below it, and which server has a vault. Models
 * are built directly by the helpers, with no TOML involved, so they can contain keys that a
 * well-formed path would not match. Several cases use near misses such as acme-dev beside
 * acme/dev, to show that paths are compared by whole segments.
 */
#include <gtest/gtest.h>

#include "state/state.hpp"

using namespace zv;
using proto::path::EnvPath;
using state::LocalState;
using state::ProjectState;
using state::TreeNode;

namespace {

// The text must parse, since the result is dereferenced unchecked.
EnvPath p(const char* text) { return *EnvPath::parse(text); }

// Repeats one byte through the whole id, so equal numbers give equal ids.
proto::ids::VaultId vid(std::uint8_t fill) {
    proto::ids::VaultId::Array a{};
    a.fill(fill);
    return proto::ids::VaultId(a);
}

std::vector<std::string> texts(const std::vector<EnvPath>& paths) {
    std::vector<std::string> out;
    for (const auto& x : paths) out.push_back(x.to_string());
    return out;
}

// Numbers the ids from 1 in the order of the list and leaves held empty. The keys are stored as
// given, without parsing, which lets a test plant odd ones such as "acme/qa/".
ProjectState tree_of(std::initializer_list<const char*> keys) {
    ProjectState project{"https://s", {}, {}};
    std::uint8_t n = 1;
    for (const char* k : keys) project.tree[k] = TreeNode{vid(n++), false};
    return project;
}

}  // namespace

TEST(LocalState, ProjectLookupAndItsRefusal) {
    LocalState s;
    s.projects["acme-dev"] = ProjectState{"https://other", {}, {}};
    // The first segment, acme, selects the project. The acme-dev project already present must not
    // match by its prefix.
    auto missing = s.project(p("acme/dev/eu"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "unknown_project");
    EXPECT_EQ(missing.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(missing.error().message(), "no project \"acme\" is configured here");
    EXPECT_FALSE(s.project_mut(p("acme")));
    EXPECT_EQ(s.projects.size(), 1u);  // nothing inserted

    s.projects["acme"] = ProjectState{"https://acme", {}, {}};
    auto found = s.project(p("acme/dev/eu"));
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->server, "https://acme");
    (*s.project_mut(p("acme/x")))->held.push_back("acme");
    EXPECT_EQ(s.projects["acme"].held, std::vector<std::string>{"acme"});
}

TEST(LocalState, KnowsIsExact) {
    auto project = tree_of({"acme", "acme/dev", "acme/qa/"});
    EXPECT_TRUE(project.knows(p("acme/dev")));
    EXPECT_FALSE(project.knows(p("acme/dev/eu")));
    EXPECT_FALSE(project.knows(p("acme/qa")));  // stored with a stray '/'
}

TEST(LocalState, HeldRootFor) {
    // Both acme and acme/dev cover acme/dev/eu, and the deeper one wins; acme/qa falls back to
    // acme. A held path also covers itself. The capitalised entry must not disturb the search.
    ProjectState project{"s", {"acme", "acme/dev", "Acme/x"}, {}};
    struct Case { const char* query; const char* root; } cases[] = {
        {"acme/dev/eu", "acme/dev"}, {"acme/qa", "acme"}, {"acme", "acme"}, {"other", nullptr},
    };
    for (const auto& c : cases) {
        auto root = project.held_root_for(p(c.query));
        if (c.root) {
            ASSERT_TRUE(root) << c.query;
            EXPECT_EQ(root->to_string(), c.root) << c.query;
        } else {
            EXPECT_FALSE(root) << c.query;
        }
    }
    // Coverage runs downwards only: holding acme/dev gives no root for its parent acme.
    EXPECT_FALSE((ProjectState{"s", {"acme/dev"}, {}}).held_root_for(p("acme")));
    EXPECT_FALSE((ProjectState{"s", {}, {}}).held_root_for(p("acme")));
}

TEST(LocalState, DescendantsDeepestFirstInByteOrder) {
    auto project = tree_of({"acme", "acme/dev", "acme/dev/eu", "acme/qa", "acme/dev-eu", "acme/b/x", "acme/c/x",
                            "acme/Bad", "acme/b"});
    // Three-segment paths come first, then two-segment ones, in byte order within a depth. The
    // starting path is left out, and so is the key acme/Bad.
    EXPECT_EQ(texts(project.descendants(p("acme"))),
              (std::vector<std::string>{"acme/b/x", "acme/c/x", "acme/dev/eu", "acme/b", "acme/dev", "acme/dev-eu",
                                        "acme/qa"}));
    // acme/dev-eu shares the leading text but is not below acme/dev.
    EXPECT_EQ(texts(project.descendants(p("acme/dev"))), std::vector<std::string>{"acme/dev/eu"});
    EXPECT_TRUE(project.descendants(p("acme/qa")).empty());
    // Takes one level down from stored keys: acme/c/x does not make an acme/c appear.
    EXPECT_EQ(texts(project.children_of(p("acme"))),
              (std::vector<std::string>{"acme/b", "acme/dev", "acme/dev-eu", "acme/qa"}));
}

TEST(LocalState, ServerForVaultAndKnownPaths) {
    LocalState s;
    EXPECT_TRUE(s.known_paths().empty());
    s.projects["beta"] = ProjectState{"https://beta", {}, {{"beta", TreeNode{vid(7), false}}}};
    s.projects["alpha"] = ProjectState{"https://alpha", {}, {{"alpha/Odd", TreeNode{vid(9), false}},
                                                             {"alpha", TreeNode{vid(7), true}}}};
    // Vault 7 is in both projects. The answer is alpha, first by name, although beta was added
    // first.
    EXPECT_EQ(s.server_for_vault(vid(7)), "https://alpha");
    EXPECT_EQ(s.server_for_vault(vid(9)), "https://alpha");
    EXPECT_FALSE(s.server_for_vault(vid(1)));
    EXPECT_EQ(s.known_paths(), (std::vector<std::string>{"alpha", "alpha/Odd", "beta"}));
}
