#pragma once
// A home directory for rekey tests: in-memory key store, a state store that can refuse a given
// save, and a transport that stops answering after a given number of requests (the last one
// either never sent or sent with its reply lost), so that a run can be cut off at any point and
// picked up by a fresh engine.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/http.hpp"
#include "owner/owner.hpp"
#include "tests/cpp/owner/owner_home.hpp"
#include "tests/cpp/owner/owner_server.hpp"
#include "owner/rekey.hpp"
#include "vault/handle.hpp"

namespace zv::owner::test {

// The key of a path below `key`, one derivation per segment.
inline keys::node::NodeKey below(const keys::node::NodeKey& key, std::string_view relative) {
    keys::node::NodeKey out = keys::node::NodeKey::from_bytes(key.view());
    std::size_t start = 0;
    while (start < relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        out = out.child(seg(relative.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// The budget once a lone cut was made: every request passes again.
inline constexpr long k_cut_once = -2;

// Called before each request; false fails it unsent.
using Watch = std::function<bool(const client::transport::Request&)>;

// Passes requests to the real server until the budget is spent, then fails them all. With `lose`
// set, the first request past the budget still reaches the server: only its reply is lost. With
// `once` set, that request alone fails and the ones after it pass.
class Cutoff final : public client::transport::Transport {
public:
    Cutoff(client::http::HttpTransport inner, std::shared_ptr<std::atomic<long>> budget,
           std::shared_ptr<std::atomic<bool>> lose, std::shared_ptr<std::atomic<bool>> once,
           std::shared_ptr<Watch> watch)
        : inner_(std::move(inner)),
          budget_(std::move(budget)),
          lose_(std::move(lose)),
          once_(std::move(once)),
          watch_(std::move(watch)) {}
    std::expected<client::transport::Response, client::transport::TransportError> send(
        const client::transport::Request& request) const override {
        if (*watch_ && !(*watch_)(request))
            return std::unexpected(client::transport::TransportError{"test", "cut off", nullptr});
        // Once spent the budget stays at zero, so every later request fails too.
        for (long left = budget_->load(); left >= 0;) {
            if (left == 0) {
                if (lose_->exchange(false)) (void)inner_.send(request);
                if (once_->load()) budget_->store(k_cut_once);
                return std::unexpected(client::transport::TransportError{"test", "cut off", nullptr});
            }
            if (budget_->compare_exchange_weak(left, left - 1)) break;
        }
        return inner_.send(request);
    }

private:
    client::http::HttpTransport inner_;
    std::shared_ptr<std::atomic<long>> budget_;
    std::shared_ptr<std::atomic<bool>> lose_;
    std::shared_ptr<std::atomic<bool>> once_;
    std::shared_ptr<Watch> watch_;
};

// Refuses saves once `allowed` is spent (a negative value never refuses).
class FlakyState final : public state::StateStore {
public:
    std::expected<state::LocalState, state::StoreError> load() override { return saved; }
    std::expected<void, state::StoreError> save(const state::LocalState& state) override {
        if (allowed == 0) return std::unexpected(state::StoreError("the disk is full"));
        if (allowed > 0) --allowed;
        saved = state;
        return {};
    }
    state::LocalState saved;
    long allowed = -1;
};

struct Home {
    std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
    std::shared_ptr<FlakyState> store = std::make_shared<FlakyState>();
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    // Requests left before the transport fails; negative: unlimited.
    std::shared_ptr<std::atomic<long>> budget = std::make_shared<std::atomic<long>>(-1);
    // Whether the request that spends the budget reaches the server (its reply lost).
    std::shared_ptr<std::atomic<bool>> lose = std::make_shared<std::atomic<bool>>(false);
    // Whether only the request that spends the budget fails, and those after it pass.
    std::shared_ptr<std::atomic<bool>> once = std::make_shared<std::atomic<bool>>(false);
    // Sees every request first; empty: none is watched.
    std::shared_ptr<Watch> watch = std::make_shared<Watch>();
    Owner owner = fresh();

    // An engine as a new process would load it from the same files and key store.
    Owner fresh() {
        events = std::make_shared<Recorder>();
        auto loaded = Owner::open(keys, store);
        EXPECT_TRUE(loaded);
        auto budget_ = budget;
        auto lose_ = lose;
        auto once_ = once;
        auto watch_ = watch;
        return std::move(*loaded)
            .with_connector([budget_, lose_, once_, watch_](std::string_view server) -> std::expected<client::api::Api, error::Error> {
                auto transport = client::http::ClientBuilder(server).build_transport();
                if (!transport) return std::unexpected(client::http::to_error(transport.error()));
                return client::api::Api::shared(
                    std::make_shared<Cutoff>(std::move(*transport), budget_, lose_, once_, watch_));
            })
            .with_events(events);
    }
    void restart() { owner = fresh(); }

    // A project with the given environments, every vault made through the engine; the root key.
    keys::node::NodeKey project(const std::string& server, std::string_view name,
                                std::initializer_list<std::string_view> envs) {
        auto pending = owner.begin_init(name, server);
        EXPECT_TRUE(pending) << pending.error().message();
        auto root = *pending->kit.key();
        EXPECT_TRUE(std::move(*pending).confirm_kit_stored());
        for (auto e : envs) EXPECT_TRUE(owner.env_add(path(std::string(name) + "/" + std::string(e)))) << e;
        return root;
    }
    const state::ProjectState& acme(std::string_view name = "acme") const {
        return owner.state().projects.at(std::string(name));
    }
};

inline bool exists(const std::string& server, const keys::node::NodeKey& key) { return exists(api_of(server), key); }

}  // namespace zv::owner::test
