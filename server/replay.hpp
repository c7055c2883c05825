#pragma once
// The server clock (the one clock, moved only by the test-only control), the window of request
// nonces already seen, and token buckets that limit how fast one client may go.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"

namespace zv::server {

using Clock = platform::clock::Clock;

// A vault id followed by a request nonce.
using NonceKey = std::array<std::uint8_t, 32>;

// Nonces seen inside the freshness window, kept as 16 bytes each: a 64-bit fingerprint under a
// key of this process (so no client can aim collisions at one slot) and the signing time. When
// a shard is full, its oldest half is dropped and requests signed before what it still holds
// are refused, so memory stays bounded and no nonce can come back.
class ReplayWindow {
public:
    explicit ReplayWindow(std::size_t capacity = std::size_t{1} << 21);
    // Records the key with its signing time; false when it was already recorded or is older
    // than what the window still tells apart.
    bool insert(const NonceKey& key, std::int64_t ts);
    // Forgets keys signed before `ts`: they can no longer pass the freshness check.
    void forget_before(std::int64_t ts);
    std::size_t size();

private:
    struct Slot {
        std::uint64_t fp = 0;  // 0: empty
        std::int64_t ts = 0;
    };
    struct Shard {
        std::mutex mu;
        std::vector<Slot> slots;
        std::size_t used = 0;
        std::int64_t floor = std::numeric_limits<std::int64_t>::min();
    };
    static constexpr std::size_t k_shards = 32;
    void rebuild(Shard& s, std::size_t size, std::int64_t keep_from);
    static bool put(std::vector<Slot>& slots, std::uint64_t fp, std::int64_t ts);

    std::array<std::uint8_t, 16> key_;
    std::size_t per_shard_;
    std::array<Shard, k_shards> shards_;
};

// Token buckets, one per client (an address, a credential, a vault): `rate` a second, up to
// `burst` at once. Keys are hashed under a key of this process; idle buckets are dropped.
class Buckets {
public:
    Buckets(double rate, double burst, std::size_t max_keys = 1 << 20);
    // Takes one token; false when the bucket is empty. A rate of 0 means no limit.
    bool take(std::string_view who);
    // Whether a take would succeed now, without taking.
    bool has(std::string_view who);
    // Gives back one token taken for a request that turned out to be charged elsewhere.
    void give(std::string_view who);
    // Drops buckets that have filled up again: they hold nothing worth keeping.
    void forget_full();

private:
    struct Bucket {
        double tokens = 0;
        double at = 0;
    };
    struct Shard {
        std::mutex mu;
        std::unordered_map<std::uint64_t, Bucket> buckets;
    };
    static constexpr std::size_t k_shards = 16;
    double now() const;
    // What the bucket holds at `t`, refilled since it was last touched.
    double level(const Bucket& b, double t) const { return std::min(burst_, b.tokens + (t - b.at) * rate_); }
    Shard& shard_of(std::string_view who, std::uint64_t& h);

    double rate_, burst_;
    std::size_t per_shard_;
    std::array<std::uint8_t, 16> key_;
    platform::clock::Instant epoch_ = platform::clock::system().instant();
    std::array<Shard, k_shards> shards_;
};

// The client addresses each credential signed from lately (a request whose signature verified).
// A body comes before its signature can be checked: one from such an address draws on a share of
// body memory that no one merely naming the credential can use up. Keys are hashed under a key of
// this process; a full shard drops what has expired, else its older half.
class SignedFrom {
public:
    explicit SignedFrom(double keep_secs = 600, std::size_t max_keys = 1 << 18);
    void note(std::string_view credential, std::string_view address);
    [[nodiscard]] bool has(std::string_view credential, std::string_view address);
    // Forgets what is older than the time kept.
    void forget_old();

private:
    struct Shard {
        std::mutex mu;
        std::unordered_map<std::uint64_t, double> at;
    };
    static constexpr std::size_t k_shards = 16;
    double now() const;
    Shard& shard_of(std::string_view credential, std::string_view address, std::uint64_t& h);

    double keep_;
    std::size_t per_shard_;
    std::array<std::uint8_t, 16> key_;
    platform::clock::Instant epoch_ = platform::clock::system().instant();
    std::array<Shard, k_shards> shards_;
};

}  // namespace zv::server
