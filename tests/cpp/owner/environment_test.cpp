// Refusals of the token operations that come before anything is sent: a handle built here, over a
// transport that fails the test if it is ever used.
#include <gtest/gtest.h>

#include <memory>

#include "client/transport.hpp"
#include "keys/bundle.hpp"
#include "owner/environment.hpp"
#include "tests/cpp/support/recorder.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace zv::owner::env {
namespace {

using proto::api::Scope;

// ADD_FAILURE marks the test failed without stopping it, so the operation still gets a reply,
// status 500, and can return normally.
class Untouchable final : public client::transport::Transport {
public:
    std::expected<client::transport::Response, client::transport::TransportError> send(
        const client::transport::Request&) const override {
        ADD_FAILURE() << "a request was sent";
        return client::transport::Response{{}, std::nullopt, std::nullopt, 500};
    }
};

// Builds an Environment straight from its parts, with no server exchange. The node key is kept so
// that a test can derive the same owner again.
struct Built {
    keys::node::NodeKey node = keys::node::NodeKey::generate();
    std::shared_ptr<zv::test::Recorder> events = std::make_shared<zv::test::Recorder>();

    // An absent token list and an empty one are different inputs: the first means the server did
    // not send it, the second that there are no tokens. as_token changes only the credential; the
    // status and bundle stay those of an owner's view.
    Environment make(std::optional<std::vector<proto::api::TokenSummary>> tokens, bool as_token = false) {
        auto api = client::api::Api::shared(std::make_shared<Untouchable>());
        api.events = events;
        const auto owner = node.owner();
        auto full = keys::bundle::FullBundle::generate(1);
        proto::api::VaultStatus status;
        status.vault_id = owner.vault();
        // Matches the generation given to the bundle above, so the view describes one consistent
        // vault.
        status.generation = 1;
        status.tokens = std::move(tokens);
        // The descriptor is built from the bundle and therefore has to come before the move of
        // full into the view.
        auto descriptor = full.descriptor(owner.vault(), proto::ids::Hash32{}, 0);
        vault::View view{std::nullopt, status, std::nullopt, std::move(full), std::move(descriptor), std::nullopt};
        vault::Credential holder{node.owner()};
        if (as_token) {
            const crypto::Secret secret(32);
            // The token belongs to this owner's vault, so a refusal comes from the kind of
            // credential and not from a vault mismatch.
            holder = vault::Credential{keys::token::TokenKeys::from_parts(proto::ids::TokenId{}, owner.vault(), secret.view())};
        }
        auto handle = vault::HandleSteps::make(api, std::move(holder), "acme/dev", std::move(view), owner.sign_pub());
        // Create's result is unwrapped unchecked, so this helper suits only views that it accepts;
        // the refusal of create is tested separately.
        return std::move(*Environment::create(std::move(handle), *proto::path::EnvPath::parse("acme/dev")));
    }
};

proto::api::TokenSummary summary(std::uint8_t id, proto::api::TolerantScope scope) {
    proto::api::TokenSummary s;
    // The id goes in the first byte and the rest are zero, so summary(2, ...) prints as 02
    // followed by thirty zeros.
    s.token_id = proto::ids::TokenId(proto::ids::TokenId::Array{id});
    s.scope = std::move(scope);
    return s;
}

TEST(OwnerEnvironmentRefusals, WithoutATokenList) {
    Built b;
    // No token list at all. Minting and listing depend on it and say how to get it, instead of
    // treating it as empty.
    Environment env = b.make(std::nullopt);
    const std::string ask = "acme/dev: the server did not send this vault's token list; ask for status as the owner";
    auto minted = env.mint(Scope::Read, 60, {});
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error().code(), "error");
    EXPECT_EQ(minted.error().message(), ask);
    auto listed = env.tokens();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), ask);
    // Revoking reports a plain "not found" here, since an id cannot be matched without a list. No
    // request is made for it either.
    auto revoked = env.revoke(proto::ids::TokenId(proto::ids::TokenId::Array{7}), false);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().code(), "not_found");
    EXPECT_EQ(revoked.error().message(), "acme/dev has no token 07000000000000000000000000000000");
}

TEST(OwnerEnvironmentRefusals, AScopeThisClientDoesNotKnow) {
    Built b;
    // One token has a known scope and one does not. The second blocks minting even though the
    // scope asked for is known, and the message names that token.
    Environment env = b.make(std::vector{summary(1, proto::api::TolerantScope::known(Scope::Read)),
                                         summary(2, proto::api::TolerantScope::unknown("audit-\"x\""))});
    // A strange scope in the list does not affect the handle's own scope, which comes from holding
    // the owner key.
    EXPECT_EQ(env.vault.scope(), Scope::Admin);
    auto minted = env.mint(Scope::Meta, 60, {});
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error().code(), "unsupported_by_client");
    // The scope text comes from the server, so its quotes appear escaped in the message.
    EXPECT_EQ(minted.error().message(),
              "acme/dev: token 02000000000000000000000000000000 has scope \"audit-\\\"x\\\"\", which this client "
              "does not know; upgrade before minting");
}

TEST(OwnerEnvironmentRefusals, ATokenHandleCannotMint) {
    Built b;
    // The list is present but empty, which rules out the missing-list refusal and leaves the
    // credential as the reason.
    Environment env = b.make(std::vector<proto::api::TokenSummary>{}, true);
    auto minted = env.mint(Scope::Read, 60, {});
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error().code(), "forbidden");
    EXPECT_EQ(minted.error().message(), "acme/dev: this needs the owner key, not a token");
}

TEST(OwnerEnvironmentRefusals, AHandleWithoutAnOwnersStatusIsRefused) {
    Built b;
    auto api = client::api::Api::shared(std::make_shared<Untouchable>());
    const auto owner = b.node.owner();
    auto full = keys::bundle::FullBundle::generate(1);
    auto descriptor = full.descriptor(owner.vault(), proto::ids::Hash32{}, 0);
    // The second field, which Built fills with the vault status, is left empty. The credential is
    // still the owner's, so holding the owner key alone does not make an Environment.
    vault::View view{std::nullopt, std::nullopt, std::nullopt, std::move(full), std::move(descriptor), std::nullopt};
    auto handle = vault::HandleSteps::make(api, vault::Credential{b.node.owner()}, "acme", std::move(view), owner.sign_pub());
    auto env = Environment::create(std::move(handle), *proto::path::EnvPath::parse("acme"));
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message(), "acme: the vault was not opened by its owner");
}

}  // namespace
}  // namespace zv::owner::env
