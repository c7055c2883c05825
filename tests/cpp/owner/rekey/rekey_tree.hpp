#pragma once
// The subtree the server tests move: acme/dev with eu, us and eu/x below it, each vault holding
// a secret with two versions and a deleted one, and a read token on acme/dev. The checks open
// vaults with keys derived here from the kits, not through the engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "keys/bundle.hpp"
#include "owner/environment.hpp"
#include "tests/cpp/owner/rekey/rekey_home.hpp"
#include "token/token.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner::test {

inline const std::vector<std::string> k_nodes = {"", "eu", "us", "eu/x"};
// Where the rekeys' kits are said to be stored.
inline const std::filesystem::path k_kit = "/home/u/acme-dev.zvkit";

struct Tree {
    keys::node::NodeKey root;  // acme
    keys::node::NodeKey dev;   // acme/dev before the rekey
    std::string token;         // a read token on acme/dev
    proto::ids::TokenId token_id;
};

inline void fill(const std::string& server, const keys::node::NodeKey& top, const std::vector<std::string>& nodes) {
    for (const auto& rel : nodes) {
        auto h = vault::Handle::open_owner(api_of(server), below(top, rel), "fill");
        ASSERT_TRUE(h) << h.error().message();
        ASSERT_TRUE(h->put("db", crypto::as_bytes("v1-" + rel), client::api::Pre::absent()));
        ASSERT_TRUE(h->put("db", crypto::as_bytes("v2-" + rel), client::api::Pre::live(1)));
        ASSERT_TRUE(h->put("gone", crypto::as_bytes("x"), client::api::Pre::absent()));
        ASSERT_TRUE(h->delete_secret("gone", 1));
    }
}

inline Tree grow(Home& home, const std::string& server, std::string_view name = "acme") {
    auto root = home.project(server, name, {"dev", "dev/eu", "dev/us", "dev/eu/x"});
    auto dev = below(root, "dev");
    Tree t{std::move(root), std::move(dev), {}, {}};
    fill(server, t.dev, k_nodes);
    auto env = home.owner.environment(path(std::string(name) + "/dev"));
    EXPECT_TRUE(env) << env.error().message();
    auto minted = env->mint(proto::api::Scope::Read, 3600, {});
    EXPECT_TRUE(minted) << minted.error().message();
    t.token = std::string(minted->token.str());
    t.token_id = minted->token_id;
    return t;
}

// A rekey of acme/dev begun over a freshly grown tree. `fresh` is the key it moves acme/dev to, or
// a throwaway key when the begin failed (which the caller asserts).
struct Begun {
    Tree t;
    std::expected<rekey::PendingRekey, error::Error> pending;
    keys::node::NodeKey fresh;
};

inline Begun begin_dev(Home& home, const std::string& server) {
    Tree t = grow(home, server);
    auto pending = home.owner.begin_rekey(path("acme/dev"));
    auto fresh = pending ? *pending->kit.key() : keys::node::NodeKey::generate();
    return {std::move(t), std::move(pending), std::move(fresh)};
}

// How far a confirmation gets: requests the transport lets through and saves the state store
// takes (negative: no limit).
struct Limits {
    long requests = -1;
    long saves = -1;
};

// Confirms with the kit at k_kit within the limits, then lifts them.
inline std::expected<rekey::RekeyOutcome, error::Error> confirm_within(Home& home, rekey::PendingRekey pending,
                                                                       Limits limits) {
    *home.budget = limits.requests;
    home.store->allowed = limits.saves;
    auto out = std::move(pending).confirm_kit_stored(k_kit);
    *home.budget = -1;
    home.store->allowed = -1;
    return out;
}

// A rekey of acme/dev begun over a freshly grown tree and confirmed within the limits; nothing
// when the begin failed (a test failure is added).
struct Confirmed {
    Tree t;
    keys::node::NodeKey fresh;
    std::expected<rekey::RekeyOutcome, error::Error> out;
};

inline std::optional<Confirmed> confirm_dev(Home& home, const std::string& server, Limits limits) {
    auto [t, pending, fresh] = begin_dev(home, server);
    if (!pending) {
        ADD_FAILURE() << pending.error().message();
        return std::nullopt;
    }
    auto out = confirm_within(home, std::move(*pending), limits);
    return Confirmed{std::move(t), std::move(fresh), std::move(out)};
}

// Cuts a rekey of acme/dev after 0, 1, 2... requests, each on a fresh home, and hands each cut run
// to `check` until it sets `last` (or a check fails fatally).
inline void for_each_cut(const std::string& server,
                         const std::function<void(Home& home, Confirmed& run, bool& last)>& check) {
    for (long cut = 0;; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " requests");
        Home home;
        auto run = confirm_dev(home, server, {.requests = cut});
        ASSERT_TRUE(run);
        bool last = false;
        check(home, *run, last);
        if (last || ::testing::Test::HasFatalFailure()) return;
    }
}

// The records the fill wrote, as the vault of this key holds them.
inline void expect_content(const std::string& server, const keys::node::NodeKey& key, const std::string& rel) {
    auto h = vault::Handle::open_owner(api_of(server), key, "check");
    ASSERT_TRUE(h) << rel << ": " << h.error().message();
    auto first = h->get("db", 1);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->value.str(), "v1-" + rel);
    auto latest = h->get("db", std::nullopt);
    ASSERT_TRUE(latest) << latest.error().message();
    EXPECT_EQ(latest->value.str(), "v2-" + rel);
    EXPECT_EQ(latest->version, 2u);
    EXPECT_FALSE(h->get("gone", std::nullopt));
    EXPECT_TRUE(h->get("gone", 1));
}

inline std::vector<std::string> listed(const std::string& server, const keys::node::NodeKey& key,
                                       std::vector<bool>* derived = nullptr) {
    auto h = vault::Handle::open_owner(api_of(server), key, "check");
    EXPECT_TRUE(h) << h.error().message();
    // Held by name: a range-for over a member of the temporary would dangle.
    auto children = h->children();
    EXPECT_TRUE(children) << children.error().message();
    std::vector<std::string> out;
    for (const auto& e : children->record.children) {
        out.push_back(e.seg.text());
        if (derived) derived->push_back(e.mode.is_derived());
    }
    return out;
}

inline bool token_works(const std::string& server, const std::string& token) {
    return token::Vault::with_api(token, api_of(server)).has_value();
}

// The key acme's children record seals for dev, if it seals one.
inline std::optional<keys::node::NodeKey> sealed_dev(const std::string& server, const keys::node::NodeKey& root) {
    auto h = vault::Handle::open_owner(api_of(server), root, "check");
    EXPECT_TRUE(h);
    auto children = h->children();
    EXPECT_TRUE(children) << children.error().message();
    const auto* entry = children->record.get(seg("dev"));
    if (entry == nullptr || entry->mode.key_ct() == nullptr) return std::nullopt;
    const auto owner = root.owner();
    auto opened = keys::bundle::open_child_key(owner.box(), entry->mode.key_ct()->view(), owner.vault());
    EXPECT_TRUE(opened);
    return std::move(*opened);
}

// Everything a finished rekey of acme/dev leaves, checked from outside the engine.
inline void expect_moved(Home& home, const std::string& server, const Tree& t, const keys::node::NodeKey& fresh) {
    for (const auto& rel : k_nodes) {
        EXPECT_FALSE(exists(server, below(t.dev, rel))) << rel;
        expect_content(server, below(fresh, rel), rel);
    }
    std::vector<bool> derived;
    EXPECT_EQ(listed(server, fresh, &derived), (std::vector<std::string>{"eu", "us"}));
    EXPECT_EQ(derived, (std::vector<bool>{true, true}));
    EXPECT_EQ(listed(server, below(fresh, "eu")), std::vector<std::string>{"x"});
    EXPECT_TRUE(listed(server, below(fresh, "us")).empty());
    auto relinked = sealed_dev(server, t.root);
    ASSERT_TRUE(relinked);
    EXPECT_TRUE(*relinked == fresh);
    EXPECT_FALSE(token_works(server, t.token));

    const auto& state = home.owner.state();
    EXPECT_FALSE(state.rekey);
    const auto& acme = state.projects.at("acme");
    EXPECT_EQ(acme.held, (std::vector<std::string>{"acme", "acme/dev"}));
    EXPECT_EQ(acme.tree.at("acme/dev").vault_id, fresh.owner().vault());
    EXPECT_TRUE(acme.tree.at("acme/dev").sealed);
    EXPECT_EQ(acme.tree.at("acme/dev/eu/x").vault_id, below(fresh, "eu/x").owner().vault());
    EXPECT_FALSE(acme.tree.at("acme/dev/eu/x").sealed);
    EXPECT_EQ(acme.tree.size(), 5u);
    EXPECT_EQ(home.store->saved, state);
    EXPECT_FALSE(home.keys->entries.contains("rekey-old:acme/dev"));
    EXPECT_FALSE(home.keys->entries.contains("rekey-new:acme/dev"));
    EXPECT_TRUE(*OwnerSteps::held_key(*home.keys, path("acme/dev")) == fresh);
    // The engine reaches the deepest node from the new key.
    auto env = home.owner.environment(path("acme/dev/eu/x"));
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->vault.vault_id(), below(fresh, "eu/x").owner().vault());
}

// What an abort leaves: the old subtree as it was, nothing of the new one; the token only when
// the run had not revoked it yet.
inline void expect_unchanged(Home& home, const std::string& server, const Tree& t, const keys::node::NodeKey& fresh,
                             bool token_revoked = false) {
    for (const auto& rel : k_nodes) {
        EXPECT_FALSE(exists(server, below(fresh, rel))) << rel;
        expect_content(server, below(t.dev, rel), rel);
    }
    EXPECT_FALSE(sealed_dev(server, t.root));
    EXPECT_EQ(token_works(server, t.token), !token_revoked);
    EXPECT_FALSE(home.owner.state().rekey);
    EXPECT_FALSE(home.store->saved.rekey);
    EXPECT_EQ(home.owner.state().projects.at("acme").tree.at("acme/dev").vault_id, t.dev.owner().vault());
    EXPECT_FALSE(home.keys->entries.contains("rekey-old:acme/dev"));
    EXPECT_FALSE(home.keys->entries.contains("rekey-new:acme/dev"));
    EXPECT_TRUE(*OwnerSteps::held_key(*home.keys, path("acme")) == t.root);
}

inline std::vector<std::string> steps(const Recorder& events) {
    std::vector<std::string> out;
    for (const auto& a : events.progress_of<client::events::Progress::RekeyAdvanced>()) {
        EXPECT_EQ(a.path, "acme/dev");
        out.push_back(a.step);
    }
    return out;
}

}  // namespace zv::owner::test
