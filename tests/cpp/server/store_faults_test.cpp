// zv-server over a store whose k-th statement or commit fails, for every k a request takes: each
// write either lands whole and is acknowledged, or is refused and leaves nothing; nothing
// acknowledged is lost; the audit chain verifies after every fault.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "owner/owner.hpp"
#include "tests/cpp/owner/owner_fakes.hpp"
#include "server/fault_store.hpp"
#include "http/loop.hpp"
#include "server/service.hpp"
#include "server/sqlite_store.hpp"
#include "tests/cpp/support/temp_dir.hpp"
#include "token/token.hpp"

namespace zv::server {
namespace {

// zv-server in this process, on 127.0.0.1 with a port the system picks, over a FaultStore.
struct Served {
    zv::testing::TempDir dir;
    Options options;
    std::unique_ptr<store::Store> sqlite;
    std::unique_ptr<store::FaultStore> faults;
    std::unique_ptr<Service> service;
    http::Server front;
    std::string url;

    Served() {
        options.data = dir.path();
        auto opened = store::open_sqlite({dir / "zv-server.sqlite3", true});
        if (!opened) throw std::runtime_error(opened.error());
        sqlite = std::move(*opened);
        faults = std::make_unique<store::FaultStore>(*sqlite);
        service = std::make_unique<Service>(options, *faults);
        if (!service->init()) throw std::runtime_error("init");
        auto port = front.start(
            {"127.0.0.1", 0},
            api_front(
                http::Settings{},
                [this](const http::Request& head, std::uint64_t length) { return service->admit(head, length); },
                &Service::fault),
            [this](const http::Request& r, const http::Later& later) { return service->handle(r, later); });
        if (!port) throw std::runtime_error(port.error());
        url = "http://127.0.0.1:" + std::to_string(*port);
    }
    ~Served() { front.stop(); }
};

struct Home {
    std::shared_ptr<owner::test::MemoryKeys> keys = std::make_shared<owner::test::MemoryKeys>();
    std::shared_ptr<owner::test::MemoryState> store = std::make_shared<owner::test::MemoryState>();
    owner::Owner owner = std::move(*owner::Owner::open(keys, store));
};

token::Vault open_root(Home& home, const std::string& url) {
    auto pending = home.owner.begin_init("acme", url);
    if (!pending) throw std::runtime_error(pending.error().message());
    if (!std::move(*pending).confirm_kit_stored()) throw std::runtime_error("init");
    auto env = home.owner.environment(*proto::path::EnvPath::parse("acme"));
    if (!env) throw std::runtime_error(env.error().message());
    return std::move(env->vault);
}

std::string text(const crypto::Secret& s) { return std::string(s.str()); }

// The whole chain from row 1, verified by the client.
void chain_verifies(const token::Vault& vault, const std::string& when) {
    auto report = vault.verify_audit(std::nullopt);
    EXPECT_TRUE(report) << when << ": " << (report ? "" : report.error().message());
}

}  // namespace

TEST(StoreFaults, EveryStepOfAWriteFailsInTurn) {
    Served served;
    Home home;
    token::Vault vault = open_root(home, served.url);
    ASSERT_TRUE(vault.set_secret("warm", crypto::as_bytes(std::string("up"))));

    served.faults->count();
    ASSERT_TRUE(vault.set_secret("probe", crypto::as_bytes(std::string("p"))));
    const std::uint64_t steps = served.faults->steps();
    served.faults->disarm();
    ASSERT_GE(steps, 3u);

    std::map<std::string, std::string> acknowledged = {{"warm", "up"}, {"probe", "p"}};
    std::vector<std::string> refused;
    // A few steps past the count too: a retried request takes more.
    for (std::uint64_t k = 1; k <= steps + 3; ++k) {
        const std::string name = "K" + std::to_string(k), value = "value " + std::to_string(k);
        served.faults->arm(k);
        auto put = vault.set_secret(name, crypto::as_bytes(value));
        const bool fired = served.faults->fired();
        served.faults->disarm();
        SCOPED_TRACE("step " + std::to_string(k) + " of " + std::to_string(steps) + (fired ? "" : " (not reached)"));
        if (put) {
            acknowledged[name] = value;
        } else {
            refused.push_back(name);
            EXPECT_TRUE(fired) << put.error().message();
        }
        // What the server now holds agrees with what it answered.
        auto got = vault.secret(name);
        if (put) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(text(got->value), value);
            EXPECT_EQ(got->version, *put);
        } else {
            EXPECT_FALSE(got) << name << " was refused but is there";
        }
        chain_verifies(vault, name);
    }
    EXPECT_FALSE(refused.empty());

    // Nothing acknowledged was lost, nothing refused appeared, and the listing says the same.
    auto listed = vault.list();
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::string, std::uint64_t> names;
    for (const auto& e : *listed) names[e.name] = e.version;
    for (const auto& [name, value] : acknowledged) {
        EXPECT_TRUE(names.contains(name)) << name;
        auto got = vault.secret(name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(text(got->value), value);
    }
    for (const auto& name : refused) EXPECT_FALSE(names.contains(name)) << name;
    chain_verifies(vault, "the end");
}

TEST(StoreFaults, EveryStepOfAReadFailsInTurn) {
    Served served;
    Home home;
    token::Vault vault = open_root(home, served.url);
    ASSERT_TRUE(vault.set_secret("K", crypto::as_bytes(std::string("v1"))));
    ASSERT_TRUE(vault.set_secret("K", crypto::as_bytes(std::string("v2"))));

    served.faults->count();
    ASSERT_TRUE(vault.secret("K"));
    const std::uint64_t steps = served.faults->steps();
    served.faults->disarm();

    for (std::uint64_t k = 1; k <= steps + 3; ++k) {
        SCOPED_TRACE("step " + std::to_string(k) + " of " + std::to_string(steps));
        served.faults->arm(k);
        auto got = vault.secret("K");
        served.faults->disarm();
        // A read that answers answers the truth.
        if (got) {
            EXPECT_EQ(text(got->value), "v2");
        }
        chain_verifies(vault, "read step " + std::to_string(k));
    }
    auto got = vault.secret("K");
    ASSERT_TRUE(got);
    EXPECT_EQ(text(got->value), "v2");
}

// A write whose function returns an error keeps nothing of it and reports that error; the next
// write is committed as usual.
TEST(StoreFaults, AWriteThatReturnsAnErrorKeepsNothing) {
    zv::testing::TempDir dir;
    auto opened = store::open_sqlite({dir / "zv-server.sqlite3", true});
    ASSERT_TRUE(opened) << opened.error();
    store::Store& db = **opened;
    auto put = [&](const std::string& key, bool fail) {
        return db.write([key, fail](store::WriteTx& tx) -> std::expected<void, std::string> {
            tx.set_meta(key, store::Bytes{1, 2, 3});
            if (fail) return std::unexpected(std::string("refused by the job"));
            return {};
        });
    };
    EXPECT_EQ(put("dropped", true), std::optional<std::string>("refused by the job"));
    EXPECT_EQ(put("kept", false), std::nullopt);
    std::optional<store::Bytes> dropped, kept;
    ASSERT_EQ(db.read([&](store::ReadTx& tx) {
        dropped = tx.meta("dropped");
        kept = tx.meta("kept");
    }), std::nullopt);
    EXPECT_FALSE(dropped);
    EXPECT_EQ(kept, (store::Bytes{1, 2, 3}));
}

// Without idle expiry a pass is one write, which forgets old nonces and challenges; the server
// logs what the pass returns.
TEST(StoreFaults, EveryStepOfHousekeepingFailsInTurnAndIsReported) {
    Served served;
    served.faults->count();
    ASSERT_EQ(served.service->housekeeping(), std::nullopt);
    const std::uint64_t steps = served.faults->steps();
    served.faults->disarm();
    ASSERT_GE(steps, 2u);

    for (std::uint64_t k = 1; k <= steps; ++k) {
        SCOPED_TRACE("step " + std::to_string(k) + " of " + std::to_string(steps));
        served.faults->arm(k);
        auto failed = served.service->housekeeping();
        served.faults->disarm();
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find("nonces and challenges"), std::string::npos) << *failed;
        EXPECT_NE(failed->find("injected fault"), std::string::npos) << *failed;
    }
    EXPECT_EQ(served.service->housekeeping(), std::nullopt);
}

}  // namespace zv::server
