// zv-server over a store whose k-th statement or commit fails, for every k a request takes: each
// write either lands whole and is acknowledged, or is refused and leaves nothing; nothing
// acknowledged is lost; the audit chain verifies after every fault. A failed write that no
// request waits for reaches the server's log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The server's log: the lines its warn sink got, from whichever thread.
class Log {
public:
    void operator()(const std::string& line) {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    // The lines once there are `n`, or as many as came within a few seconds.
    std::vector<std::string> lines(std::size_t n = 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.size() >= n; });
        return lines_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// zv-server in this process, on 127.0.0.1 with a port the system picks, over a FaultStore.
struct Served {
    zv::testing::TempDir dir;
    Options options;
    std::unique_ptr<store::Store> sqlite;
    std::unique_ptr<store::FaultStore> faults;
    Log log;
    std::unique_ptr<Service> service;
    http::Server front;
    std::string url;

    explicit Served(std::uint32_t idle_expiry_days = 0) {
        options.data = dir.path();
        options.idle_expiry_days = idle_expiry_days;
        auto opened = store::open_sqlite({dir / "zv-server.sqlite3", true});
        if (!opened) throw std::runtime_error(opened.error());
        sqlite = std::move(*opened);
        faults = std::make_unique<store::FaultStore>(*sqlite);
        service = std::make_unique<Service>(options, *faults, [this](const std::string& line) { log(line); });
        if (!service->init()) throw std::runtime_error("init");
        auto port = front.start(
            {"127.0.0.1", 0},
            api_front(
                http::Settings{},
                [this](http::Request& head, std::uint64_t length) { return service->admit(head, length); },
                &Service::fault),
            [this](const http::Request& r, const http::Later& later) { return service->handle(r, later); });
        if (!port) throw std::runtime_error(port.error().message());
        url = "http://127.0.0.1:" + std::to_string(*port);
    }
    // The store finishes what is queued while the service its jobs refer to still stands.
    ~Served() {
        front.stop();
        sqlite.reset();
    }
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

// Every vault the server holds, by the store underneath.
std::vector<store::Id16> vaults(store::Store& db) {
    std::vector<store::Id16> ids;
    auto err = db.read([&](store::ReadTx& tx) { ids = tx.idle_vaults(std::numeric_limits<std::int64_t>::max()); });
    if (err) throw std::runtime_error(*err);
    return ids;
}

// Backdates every vault's last activity to the epoch, past any idle expiry; the store's own
// writes only move it forward.
void make_idle(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(file.c_str(), &db);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, 5000);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "UPDATE vaults SET last_active_at=0", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot backdate the vaults");
}

// A vault of its own still takes writes and answers reads.
void serves_a_new_vault(const std::string& url) {
    Home home;
    token::Vault vault = open_root(home, url);
    ASSERT_TRUE(vault.set_secret("after", crypto::as_bytes(std::string("still served"))));
    auto got = vault.secret("after");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(text(got->value), "still served");
}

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

// A request finds its vault idle and expires it behind the reply; when that write fails the log
// says so, and the next request expires the vault.
TEST(StoreFaults, AFailedExpiryOfAnIdleVaultIsLogged) {
    Served served(1);
    Home home;
    token::Vault vault = open_root(home, served.url);
    ASSERT_TRUE(vault.set_secret("K", crypto::as_bytes(std::string("v"))));
    make_idle(served.dir / "zv-server.sqlite3");

    served.faults->arm_at("delete_vault");
    EXPECT_FALSE(vault.secret("K"));
    EXPECT_EQ(served.log.lines(1),
              std::vector<std::string>{"an idle vault could not be expired: injected fault at delete_vault"});
    EXPECT_TRUE(served.faults->fired());
    served.faults->disarm();

    EXPECT_FALSE(vault.secret("K"));
    for (auto start = std::chrono::steady_clock::now();
         !vaults(*served.sqlite).empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5);)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(vaults(*served.sqlite).empty());
    serves_a_new_vault(served.url);
    EXPECT_EQ(served.log.lines().size(), 1u);
}

// The scheduled pass is one write; when it fails the log says so and keeps the idle vault, the
// server goes on serving, and the next pass expires it.
TEST(StoreFaults, AFailedScheduledHousekeepingPassIsLogged) {
    Served served(1);
    Home home;
    open_root(home, served.url);
    make_idle(served.dir / "zv-server.sqlite3");
    const auto idle = vaults(*served.sqlite);
    ASSERT_EQ(idle.size(), 1u);

    served.faults->arm_at("prune");
    served.service->scheduled_housekeeping();
    EXPECT_TRUE(served.faults->fired());
    served.faults->disarm();
    EXPECT_EQ(served.log.lines(1),
              std::vector<std::string>{
                  "idle vaults could not be expired, nor old nonces and challenges pruned: injected fault at prune"});
    EXPECT_EQ(vaults(*served.sqlite), idle);

    serves_a_new_vault(served.url);
    served.service->scheduled_housekeeping();
    EXPECT_EQ(served.log.lines().size(), 1u);
    auto left = vaults(*served.sqlite);
    EXPECT_EQ(std::count(left.begin(), left.end(), idle[0]), 0);
    EXPECT_EQ(left.size(), 1u);
}

}  // namespace zv::server
