// Creating a vault (with the server's proof of work when it asks for one) and deleting it.
#include <gtest/gtest.h>

#include "proto/pow.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;

std::vector<std::string> paths(const FakeServer& server) {
    std::vector<std::string> out;
    for (const auto& s : server.sent()) out.push_back(s.path);
    return out;
}

std::optional<Sent> creation(const FakeServer& server) {
    for (const auto& s : server.sent())
        if (s.path == "/v1/vaults") return s;
    return std::nullopt;
}

TEST(Create, WithoutCapabilitiesAProofIsSolved) {
    Bench b;
    b.server.exists = false;
    b.server.capabilities.reset();
    b.server.difficulty = 8;
    auto created = zv::vault::Handle::create(b.api(), b.world.node, "acme/dev");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_TRUE(*created);
    EXPECT_EQ(paths(b.server), (std::vector<std::string>{"/v1/capabilities", "/v1/challenges", "/v1/vaults", "/v1/vault",
                                                        "/v1/vault/children"}));
    const auto sent = b.server.sent();
    EXPECT_FALSE(sent[1].authorization.has_value());
    EXPECT_EQ(*sent[1].body, "{\"purpose\":\"create_vault\"}");
    const auto body = Json::parse(*creation(b.server)->body);
    EXPECT_EQ(body["challenge"], "test-challenge");
    EXPECT_TRUE(zv::proto::pow::verify("test-challenge", 8, body["nonce"].get<std::uint64_t>()));
    // The request names the node's vault and carries a generation-1 descriptor and owner bundle
    // that the owner key vouches for.
    const auto request = record_of<zv::proto::api::CreateVaultRequest>(*creation(b.server)->body);
    const auto& owner = b.world.owner;
    EXPECT_EQ(request.vault_id, owner.vault());
    EXPECT_EQ(request.owner_sign_pub, owner.sign_pub());
    EXPECT_EQ(request.owner_box_pub, owner.box_pub());
    auto descriptor = request.descriptor.verify_for(owner.vault(), owner.sign_pub());
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(descriptor->generation, 1u);
    EXPECT_EQ(descriptor->prev_hash, zv::proto::ids::Hash32{});
    auto full = owner.open_own_bundle(request.owner_bundle, 1);
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(full->matches(*descriptor));
    // The first child list is empty, at version 1.
    ASSERT_TRUE(b.server.children.has_value());
    EXPECT_EQ(b.server.children->version, 1u);
    EXPECT_EQ(owner.open_children(*b.server.children).value(), zv::proto::children::ChildrenRecord::empty());
    EXPECT_EQ(sent.back().if_none_match, "*");
}

TEST(Create, ProofOnlyWhenAsked) {
    for (const auto& [caps, challenged] : {std::pair{std::string("{\"protocols\":[\"1\"]}"), false},
                                           std::pair{std::string("{\"proof_of_work\":{\"difficulty\":3}}"), true}}) {
        Bench b;
        b.server.exists = false;
        b.server.capabilities = caps;
        ASSERT_TRUE(zv::vault::Handle::create(b.api(), b.world.node, "acme/dev").value());
        EXPECT_EQ(b.server.count("/v1/challenges"), challenged ? 1u : 0u);
        const auto body = Json::parse(*creation(b.server)->body);
        EXPECT_EQ(body.contains("challenge"), challenged);
        EXPECT_EQ(body.contains("nonce"), challenged);
        EXPECT_EQ(b.server.count("/v1/capabilities"), 1u);
    }
}

TEST(Create, HardChallengesAreAnnouncedAndTooHardOnesRefused) {
    for (std::uint8_t difficulty : {16, 17}) {
        Bench b;
        b.server.exists = false;
        b.server.capabilities.reset();
        b.server.difficulty = difficulty;
        ASSERT_TRUE(zv::vault::Handle::create(b.api(), b.world.node, "acme/dev").value());
        const auto progress = b.server.events->progress();
        if (difficulty == 16) {
            EXPECT_TRUE(progress.empty());
        } else {
            ASSERT_EQ(progress.size(), 1u);
            const auto& pow = std::get<zv::client::events::Progress::ProofOfWork>(progress[0].value);
            EXPECT_EQ(pow.label, "acme/dev");
            EXPECT_EQ(pow.difficulty, 17);
        }
    }
    Bench b;
    b.server.exists = false;
    b.server.capabilities.reset();
    b.server.difficulty = 41;
    auto r = zv::vault::Handle::create(b.api(), b.world.node, "acme/dev");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "error");
    EXPECT_EQ(r.error().message(), "acme/dev: the server's proof-of-work challenge (difficulty 41): the challenge is malformed");
    EXPECT_FALSE(creation(b.server).has_value());
}

TEST(Create, ExistingVaultsAndLists) {
    {
        Bench b;  // the vault exists already: a list it may lack after a cut creation is written
        auto r = zv::vault::Handle::create(b.api(), b.world.node, "acme/dev");
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(*r);
        EXPECT_EQ(paths(b.server),
                  (std::vector<std::string>{"/v1/capabilities", "/v1/vaults", "/v1/vault", "/v1/vault/children"}));
    }
    {
        Bench b;  // a list is there already: a creation cut short is run again
        b.server.exists = false;
        b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (s.path == "/v1/vault/children") return refusal(412, "precondition_failed");
            return std::nullopt;
        };
        EXPECT_TRUE(zv::vault::Handle::create(b.api(), b.world.node, "acme/dev").value());
    }
    {
        Bench b;
        b.server.exists = false;
        b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (s.path == "/v1/vault/children") return refusal(500, "internal", "disk full");
            return std::nullopt;
        };
        auto r = zv::vault::Handle::create(b.api(), b.world.node, "acme/dev");
        EXPECT_EQ(r.error().message(), "acme/dev: the children record: acme/dev: the server refused (internal): disk full");
    }
    {
        Bench b;
        b.server.exists = false;
        b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (s.path == "/v1/vaults") return refusal(429, "rate_limited", "slow down");
            return std::nullopt;
        };
        auto r = zv::vault::Handle::create(b.api(), b.world.node, "acme/dev");
        EXPECT_EQ(r.error().code(), "rate_limited");
        EXPECT_EQ(r.error().message(), "creating the vault for acme/dev: the server refused (rate_limited): slow down");
    }
}

TEST(DeleteVault, AsOwner) {
    Bench b;
    auto h = b.owner();
    ASSERT_TRUE(h.delete_vault().has_value());
    const auto sent = b.server.sent().back();
    EXPECT_EQ(sent.method, Method::Delete);
    EXPECT_EQ(sent.path, "/v1/vault");
    EXPECT_FALSE(sent.body.has_value());
    EXPECT_FALSE(sent.if_match.has_value());
    EXPECT_NE(sent.authorization->find("actor=owner"), std::string::npos);
    EXPECT_EQ(zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev").error().code(), "not_found");
}

TEST(DeleteVault, AtARevisionOnlyWhileTheVaultIsStillThere) {
    Bench b;
    auto h = b.owner();
    // Written since the deleter read revision 7: the server keeps the vault and says so.
    b.world.revision = 8;
    auto stale = h.delete_vault(7);
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(stale.error().is<zv::error::Error::Conflict>());
    EXPECT_EQ(stale.error().message(),
              "acme/dev changed on the server: expected version 7, the server has version none; nothing was deleted");
    EXPECT_EQ(b.server.sent().back().if_match, std::optional<std::string>("7"));
    ASSERT_TRUE(zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev").has_value());

    ASSERT_TRUE(h.delete_vault(8).has_value());
    EXPECT_EQ(b.server.sent().back().if_match, std::optional<std::string>("8"));
    EXPECT_EQ(zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev").error().code(), "not_found");
}

// Only the server's own words for a vault its owner deleted mark it as such: no repair makes it
// again, where an unknown vault may have expired.
TEST(Create, AVaultItsOwnerDeletedIsToldApart) {
    const std::string deleted(zv::proto::api::k_vault_deleted_message);
    struct Case {
        const char* what;
        std::string path;
        std::uint16_t status;
        const char* code;
        std::string message;
        bool deleted;
    };
    for (const auto& c : {Case{"creation refused as deleted", "/v1/vaults", 403, "forbidden", deleted, true},
                          Case{"creation refused otherwise", "/v1/vaults", 403, "forbidden", "no", false},
                          Case{"status refused as deleted", "/v1/vault", 401, "unauthorized", deleted, true},
                          Case{"status refused as unknown", "/v1/vault", 401, "unauthorized", "unknown", false}}) {
        Bench b;
        b.server.exists = false;
        b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (s.path != c.path) return std::nullopt;
            return refusal(c.status, c.code, c.message);
        };
        std::optional<zv::error::Error> failed;
        if (c.path == "/v1/vaults") {
            auto made = zv::vault::Handle::create(b.api(), b.world.node, "acme/dev");
            if (!made) failed = made.error();
        } else {
            auto opened = zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev");
            if (!opened) failed = opened.error();
        }
        ASSERT_TRUE(failed.has_value()) << c.what;
        const auto* gone = failed->get_if<zv::error::Error::VaultNotFound>();
        EXPECT_EQ(gone != nullptr && gone->deleted, c.deleted) << c.what << ": " << failed->message();
        if (c.deleted) {
            EXPECT_EQ(failed->message(), "acme/dev: " + deleted) << c.what;
        }
    }
}

}  // namespace
