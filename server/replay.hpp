#pragma once
// The server clock (with a test-only offset) and the window of request nonces already seen.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace zv::server {

class Clock {
public:
    // The precise clock: time() reads a coarse one that can still show the last second for a
    // moment after the rest of the machine has moved on.
    std::int64_t now() const noexcept {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
               offset_.load(std::memory_order_relaxed);
    }
    void advance(std::int64_t seconds) noexcept { offset_.fetch_add(seconds, std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> offset_{0};
};

// A vault id followed by a request nonce.
using NonceKey = std::array<std::uint8_t, 32>;

class ReplayWindow {
public:
    // Records the key with its signing time; false when it was already recorded.
    bool insert(const NonceKey& key, std::int64_t ts);
    // Forgets keys signed before `ts`: they can no longer pass the freshness check.
    void forget_before(std::int64_t ts);

private:
    struct KeyHash {
        std::size_t operator()(const NonceKey& k) const noexcept {
            std::size_t v = 0;
            for (std::size_t i = 0; i < sizeof v; ++i) v = (v << 8) | k[16 + i];  // nonce bytes are random
            return v;
        }
    };
    static constexpr std::size_t k_shards = 32;
    struct Shard {
        std::mutex mu;
        std::unordered_map<NonceKey, std::int64_t, KeyHash> seen;
    };
    std::array<Shard, k_shards> shards_;
};

}  // namespace zv::server
