#pragma once
// A Store that fails on purpose, for the fault tests: it forwards to another store and counts
// every statement (each call on a transaction) and every commit (the end of a write's function);
// when armed, the k-th step throws the store's Failure instead, as a database that refuses a
// statement or cannot commit would. The store underneath then rolls the write back.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/store.hpp"

namespace zv::server::store {

class FaultStore final : public Store {
public:
    explicit FaultStore(Store& inner) : inner_(inner) {}

    // Fails the k-th step from now (counting from 1), once. Restarts the count.
    void arm(std::uint64_t k);
    // Fails the first step from now named `what` (a statement, or "commit"), once.
    void arm_at(std::string_view what);
    // Counts steps without failing any.
    void count() { arm(0); }
    void disarm();
    std::uint64_t steps() const;
    // Whether the armed step has been reached (and failed).
    bool fired() const;

    // Called before each step; throws Failure when it is the armed one.
    void step(const char* what);

    [[nodiscard]] std::optional<std::string> read(const std::function<void(ReadTx&)>& fn) override;
    [[nodiscard]] std::optional<std::string> write(WriteFn fn, Sync sync = Sync::Durable) override;
    void write_then(WriteFn fn, Sync sync, std::function<void(std::optional<std::string>)> done,
                    std::string lane = {}) override;

private:
    WriteFn wrap(WriteFn fn);

    Store& inner_;
    mutable std::mutex mu_;
    bool counting_ = false;
    std::uint64_t steps_ = 0;
    std::uint64_t fail_at_ = 0;
    std::string fail_named_;
    bool fired_ = false;
};

}  // namespace zv::server::store
