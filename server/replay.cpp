/*
 * Keeps three in-memory tables: nonces already seen, request allowances per client, and which
 * credential lately signed from which address. Each spreads its entries over shards with a mutex
 * apiece, and stores short hashes under a random key made at construction, so nothing carries over
 * a restart. A full shard is handled differently in each: nonces raise a floor and refuse older
 * timestamps, allowances let the newcomer through, and address notes drop their older half. The
 * forget methods trim entries between such moments.
 */
#include "server/replay.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "crypto/sodium.hpp"

namespace zv::server {

ReplayWindow::ReplayWindow(std::size_t capacity)
    : key_(crypto::random_array<16>()), per_shard_(std::max<std::size_t>(64, capacity / k_shards)) {}

// Linear probing. The table size must be a power of two for the mask, and at least one slot must
// be empty or the search would not end; `insert` keeps the table at most half full.
bool ReplayWindow::put(std::vector<Slot>& slots, std::uint64_t fp, std::int64_t ts) {
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = fp & mask;; i = (i + 1) & mask) {
        if (slots[i].fp == fp) return false;
        if (slots[i].fp == 0) {
            slots[i] = {fp, ts};
            return true;
        }
    }
}

// Entries are dropped by building a new table, because clearing single slots would cut the probe
// chains that run through them.
void ReplayWindow::rebuild(Shard& s, std::size_t size, std::int64_t keep_from) {
    std::vector<Slot> fresh(size);
    std::size_t used = 0;
    for (const auto& slot : s.slots)
        if (slot.fp != 0 && slot.ts >= keep_from) {
            put(fresh, slot.fp, slot.ts);
            ++used;
        }
    s.slots.swap(fresh);
    s.used = used;
}

bool ReplayWindow::insert(const NonceKey& key, std::int64_t ts) {
    std::uint64_t fp = crypto::short_hash(key, key_);
    // 0 marks an empty slot, so that hash is moved to 1.
    if (fp == 0) fp = 1;
    // The top five bits pick the shard and the low bits the slot, so entries sharing a shard still
    // spread over its table.
    Shard& s = shards_[(fp >> 59) % k_shards];
    std::lock_guard lock(s.mu);
    // Entries below the floor were discarded, so a repeat could no longer be recognised.
    if (ts < s.floor) return false;
    if (s.used >= per_shard_) {
        // Full: keep the newer half and refuse anything signed before it from now on.
        std::vector<std::int64_t> times;
        times.reserve(s.used);
        for (const auto& slot : s.slots)
            if (slot.fp != 0) times.push_back(slot.ts);
        auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
        std::nth_element(times.begin(), mid, times.end());
        // With times 10, 20, 30 and 40 the middle is 30 and the floor 31, so only 40 stays. The
        // added 1 makes room even when all times are equal.
        s.floor = *mid + 1;
        rebuild(s, s.slots.size(), s.floor);
        if (ts < s.floor) return false;
    }
    if (s.slots.empty()) s.slots.resize(1024);
    else if ((s.used + 1) * 2 > s.slots.size()) rebuild(s, s.slots.size() * 2, s.floor);
    if (!put(s.slots, fp, ts)) return false;
    ++s.used;
    return true;
}

// The floor is not raised here, so `ts` must be older than what callers still accept, or a
// forgotten nonce could be taken again.
void ReplayWindow::forget_before(std::int64_t ts) {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        std::size_t size = s.slots.size();
        // Shrink when the window holds far fewer than the table was grown for.
        while (size > 1024 && s.used * 8 < size) size /= 2;
        if (!s.slots.empty()) rebuild(s, size, ts);
    }
}

std::size_t ReplayWindow::size() {
    std::size_t n = 0;
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        n += s.used;
    }
    return n;
}

Buckets::Buckets(double rate, double burst, std::size_t max_keys)
    : rate_(rate), burst_(std::max(1.0, burst)), per_shard_(std::max<std::size_t>(16, max_keys / k_shards)),
      key_(crypto::random_array<16>()) {}

double Buckets::now() const {
    return std::chrono::duration<double>(platform::clock::system().instant() - epoch_).count();
}

Buckets::Shard& Buckets::shard_of(std::string_view who, std::uint64_t& h) {
    h = crypto::short_hash(crypto::as_bytes(who), key_);
    return shards_[h % k_shards];
}

bool Buckets::take(std::string_view who) {
    if (rate_ <= 0) return true;
    std::uint64_t h = 0;
    Shard& s = shard_of(who, h);
    double t = now();
    std::lock_guard lock(s.mu);
    auto it = s.buckets.find(h);
    if (it == s.buckets.end()) {
        if (s.buckets.size() >= per_shard_) {
            // A full bucket is the same as none, since a new one starts full, so dropping it loses
            // nothing.
            std::erase_if(s.buckets, [&](const auto& kv) {
                return level(kv.second, t) >= burst_;
            });
            // Still full: too many clients at once to tell apart, so none is held back.
            if (s.buckets.size() >= per_shard_) return true;
        }
        it = s.buckets.emplace(h, Bucket{burst_, t}).first;
    }
    Bucket& b = it->second;
    // Refill is computed on use from the time passed, with no timer.
    b.tokens = level(b, t);
    b.at = t;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

// Only looks: it neither spends a token nor creates a bucket.
bool Buckets::has(std::string_view who) {
    if (rate_ <= 0) return true;
    std::uint64_t h = 0;
    Shard& s = shard_of(who, h);
    double t = now();
    std::lock_guard lock(s.mu);
    auto it = s.buckets.find(h);
    return it == s.buckets.end() || level(it->second, t) >= 1;
}

void Buckets::give(std::string_view who) {
    if (rate_ <= 0) return;
    std::uint64_t h = 0;
    Shard& s = shard_of(who, h);
    std::lock_guard lock(s.mu);
    // A bucket already dropped was full again: there is nothing to give back.
    if (auto it = s.buckets.find(h); it != s.buckets.end()) it->second.tokens = std::min(burst_, it->second.tokens + 1);
}

void Buckets::forget_full() {
    double t = now();
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        std::erase_if(s.buckets,
                      [&](const auto& kv) { return level(kv.second, t) >= burst_; });
    }
}

SignedFrom::SignedFrom(double keep_secs, std::size_t max_keys)
    : keep_(keep_secs), per_shard_(std::max<std::size_t>(16, max_keys / k_shards)),
      key_(crypto::random_array<16>()) {}

double SignedFrom::now() const {
    return std::chrono::duration<double>(platform::clock::system().instant() - epoch_).count();
}

SignedFrom::Shard& SignedFrom::shard_of(std::string_view credential, std::string_view address, std::uint64_t& h) {
    std::string both;
    both.reserve(credential.size() + 1 + address.size());
    // The separator keeps "ab" with "c" apart from "a" with "bc".
    both.append(credential).push_back('\n');
    both.append(address);
    h = crypto::short_hash(crypto::as_bytes(std::string_view(both)), key_);
    return shards_[h % k_shards];
}

void SignedFrom::note(std::string_view credential, std::string_view address) {
    std::uint64_t h = 0;
    Shard& s = shard_of(credential, address, h);
    const double t = now();
    std::lock_guard lock(s.mu);
    // Renewing a known pair needs no room, so it skips the eviction.
    if (!s.at.contains(h) && s.at.size() >= per_shard_) {
        std::erase_if(s.at, [&](const auto& kv) { return t - kv.second > keep_; });
        if (s.at.size() >= per_shard_) {
            // Still full: the older half goes, so that whoever fills the table with addresses
            // of its own cannot keep a client from being noted.
            std::vector<double> times;
            times.reserve(s.at.size());
            for (const auto& kv : s.at) times.push_back(kv.second);
            auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
            std::nth_element(times.begin(), middle, times.end());
            const double cut = *middle;
            // Times equal to the middle one stay. If all are equal nothing goes, and the new pair
            // is left unnoted.
            std::erase_if(s.at, [&](const auto& kv) { return kv.second < cut; });
        }
        if (s.at.size() >= per_shard_) return;
    }
    s.at[h] = t;
}

bool SignedFrom::has(std::string_view credential, std::string_view address) {
    std::uint64_t h = 0;
    Shard& s = shard_of(credential, address, h);
    const double t = now();
    std::lock_guard lock(s.mu);
    auto it = s.at.find(h);
    // Checks the age itself, since expired pairs stay stored until trimmed.
    return it != s.at.end() && t - it->second <= keep_;
}

void SignedFrom::forget_old() {
    const double t = now();
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        std::erase_if(s.at, [&](const auto& kv) { return t - kv.second > keep_; });
    }
}

}  // namespace zv::server
