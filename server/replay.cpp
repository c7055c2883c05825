#include "server/replay.hpp"

#include <iterator>

namespace zv::server {

bool ReplayWindow::insert(const NonceKey& key, std::int64_t ts) {
    Shard& s = shards_[key[16] % k_shards];
    std::lock_guard lock(s.mu);
    return s.seen.emplace(key, ts).second;
}

void ReplayWindow::forget_before(std::int64_t ts) {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mu);
        std::erase_if(s.seen, [ts](const auto& kv) { return kv.second < ts; });
    }
}

}  // namespace zv::server
