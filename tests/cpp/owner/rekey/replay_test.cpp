// After acme/dev is rekeyed, a server that replays acme's children record from before the rekey
// would send a machine holding only the acme key back to the old vault. That machine refuses the
// old list, and never sends a request toward the old vault.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>

#include "tests/cpp/owner/rekey/rekey_tree.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

namespace zv::owner {
namespace {

using test::below;
using test::path;

// A real server behind a transport that keeps every children record it served, per vault, and
// can serve an earlier one instead; it notes the vault each request names.
class Replaying final : public client::transport::Transport {
public:
    explicit Replaying(client::http::HttpTransport inner) : inner_(std::move(inner)) {}
    std::expected<client::transport::Response, client::transport::TransportError> send(
        const client::transport::Request& request) const override {
        const std::string vault = vault_of(request);
        const bool children =
            request.path == "/v1/vault/children" && request.method == client::transport::Method::Get;
        {
            std::lock_guard lock(mutex_);
            vaults_.push_back(vault);
            if (request.path == "/v1/vault/children" && request.method == client::transport::Method::Put)
                ++children_puts_;
            if (children && replay_ && vault == *replay_ && !served_[vault].empty()) return served_[vault].front();
        }
        auto reply = inner_.send(request);
        if (reply && children && reply->status == 200) {
            std::lock_guard lock(mutex_);
            served_[vault].push_back(*reply);
        }
        return reply;
    }
    // Serve the first children record seen for this vault from now on (none: stop).
    void replay(std::optional<std::string> vault) {
        std::lock_guard lock(mutex_);
        replay_ = std::move(vault);
        vaults_.clear();
    }
    std::vector<std::string> vaults() const {
        std::lock_guard lock(mutex_);
        return vaults_;
    }
    std::size_t children_puts() const {
        std::lock_guard lock(mutex_);
        return children_puts_;
    }

private:
    static std::string vault_of(const client::transport::Request& request) {
        if (!request.authorization) return {};
        const std::string_view a = *request.authorization;
        const auto at = a.find("vault=");
        return at == std::string_view::npos ? std::string() : std::string(a.substr(at + 6, 32));
    }
    client::http::HttpTransport inner_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::vector<client::transport::Response>> served_;
    mutable std::vector<std::string> vaults_;
    mutable std::size_t children_puts_ = 0;
    std::optional<std::string> replay_;
};

struct SecondMachine {
    test::Home home;
    std::shared_ptr<Replaying> transport;

    explicit SecondMachine(const std::string& server) {
        auto inner = client::http::ClientBuilder(server).build_transport();
        EXPECT_TRUE(inner);
        transport = std::make_shared<Replaying>(std::move(*inner));
        connect();
    }
    void connect() {
        auto t = transport;
        home.owner = std::move(home.owner).with_connector(
            [t](std::string_view) -> std::expected<client::api::Api, error::Error> {
                return client::api::Api::shared(t);
            });
    }
    // A new process over the same files and key store.
    void restart() {
        home.restart();
        connect();
    }
    std::expected<std::string, error::Error> get(std::string_view env, std::string_view name) {
        auto opened = home.owner.environment(path(env));
        if (!opened) return std::unexpected(std::move(opened.error()));
        auto value = opened->vault.read(name, std::nullopt);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::string(value->value.str());
    }
};

TEST(Replay, AnOldChildrenRecordDoesNotLeadBackToTheRetiredVault) {
    test::Server server;
    test::Home first;
    const test::Tree t = test::grow(first, server.url());
    auto kit = first.owner.export_kit(path("acme"));
    ASSERT_TRUE(kit) << kit.error().message();

    // The second machine holds only acme's key; it sees acme's list from before the rekey.
    SecondMachine second(server.url());
    ASSERT_TRUE(second.home.owner.import(*kit));
    EXPECT_EQ(second.get("acme/dev", "db").value_or("?"), "v2-");

    auto pending = first.owner.begin_rekey(path("acme/dev"));
    ASSERT_TRUE(pending) << pending.error().message();
    const auto fresh = *pending->kit.key();
    ASSERT_TRUE(std::move(*pending).confirm_kit_stored(test::k_kit));
    const std::string acme = t.root.owner().vault().to_hex();
    const std::string old_dev = t.dev.owner().vault().to_hex();

    // Honest: the second machine learns the rekey and reads the moved vault with the acme key only.
    ASSERT_TRUE(second.home.owner.refresh(path("acme")));
    ASSERT_TRUE(second.home.owner.save());
    EXPECT_EQ(second.home.acme().tree.at("acme/dev").vault_id, fresh.owner().vault());
    EXPECT_EQ(second.get("acme/dev", "db").value_or("?"), "v2-");
    EXPECT_EQ(second.home.acme().held, std::vector<std::string>{"acme"});

    // The lie, to this run and to the next one (the pin lives in state.toml), and with the pin
    // gone (the local tree still knows the new vault).
    for (const char* when : {"same run", "next run", "no pin"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "next run") second.restart();
        if (std::string(when) == "no pin") {
            OwnerSteps::state(second.home.owner).pins.erase(acme);
            ASSERT_TRUE(second.home.owner.save());
            second.restart();
        }
        second.transport->replay(acme);
        auto got = second.get("acme/dev", "db");
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().is<error::Error::Integrity>()) << got.error().message();
        EXPECT_NE(got.error().message().find("integrity check failed"), std::string::npos) << got.error().message();
        // Writing goes the same way, and neither touched the old vault.
        auto opened = second.home.owner.environment(path("acme/dev"));
        EXPECT_FALSE(opened.has_value());
        // Nor does an edit of acme's list start from the old one, once it is pinned.
        if (std::string(when) != "no pin") {
            const std::size_t puts = second.transport->children_puts();
            auto added = second.home.owner.env_add(path("acme/qa"));
            ASSERT_FALSE(added.has_value());
            EXPECT_EQ(added.error().code(), "version_rollback") << added.error().message();
            EXPECT_EQ(second.transport->children_puts(), puts);
        }
        for (const auto& v : second.transport->vaults()) EXPECT_NE(v, old_dev);
        second.transport->replay(std::nullopt);
    }
    {
        // Discovery does not take the old list for news either; the known tree stays.
        SCOPED_TRACE("refresh");
        second.restart();
        ASSERT_TRUE(second.get("acme/dev", "db"));  // pins acme's current list again
        ASSERT_TRUE(second.home.owner.save());
        second.restart();
        second.transport->replay(acme);
        auto refreshed = second.home.owner.refresh(path("acme"));
        ASSERT_FALSE(refreshed.has_value());
        EXPECT_EQ(refreshed.error().code(), "version_rollback");
        EXPECT_EQ(second.home.acme().tree.at("acme/dev").vault_id, fresh.owner().vault());
        for (const auto& v : second.transport->vaults()) EXPECT_NE(v, old_dev);
        second.transport->replay(std::nullopt);
    }
    // Once the server stops lying everything works again.
    EXPECT_EQ(second.get("acme/dev", "db").value_or("?"), "v2-");
    EXPECT_EQ(second.get("acme/dev/eu/x", "db").value_or("?"), "v2-eu/x");
}

}  // namespace
}  // namespace zv::owner
