/*
 * Sizes a server to the open-file limit and then counts its connections. The three fitting
 * functions read RLIMIT_NOFILE and hand back their first argument where it cannot be read. The
 * Slots methods change `held` and `open` under one lock, so a check and the count that follows it
 * cannot be split by another loop. A slot from take() or stretch() goes back through give() under
 * the same peer, or under the new one once pass() has moved it.
 */
#include "http/slots.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

namespace zv::http {

namespace {

// The descriptors open now, counted where the limit is low enough to matter.
constexpr rlim_t k_count_below = 1 << 16;

unsigned open_descriptors(rlim_t limit) {
    unsigned n = 0;
    for (int fd = 0; fd < static_cast<int>(limit); ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

}  // namespace

unsigned fit_to_descriptors(unsigned wanted, unsigned reserve) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    const rlim_t want = static_cast<rlim_t>(wanted) + reserve;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < want) {
        rlimit raised = files;
        // The soft limit is raised no further than needed and never past the hard one; if
        // setrlimit() fails, `files` still holds the old limit for the tests below.
        raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? want : std::min(want, files.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= want) return wanted;
    // Too few for the reserve: half of what there is still serves someone.
    const rlim_t room = files.rlim_cur > 2 * static_cast<rlim_t>(reserve) ? files.rlim_cur - reserve : files.rlim_cur / 2;
    // With a reserve of 50, a limit of 120 leaves 70, and a limit of 80 leaves half, 40.
    return static_cast<unsigned>(std::max<rlim_t>(1, room));
}

unsigned fit_loops(unsigned threads) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return threads;
    const rlim_t each = k_reserve_per_thread + k_slots_per_loop;
    if (files.rlim_cur >= k_reserve_base + each * threads) return threads;
    const rlim_t room = files.rlim_cur > k_reserve_base ? files.rlim_cur - k_reserve_base : 0;
    // One loop costs 6 + 8 = 14 descriptors: a limit of 100 leaves 68 past the base, so 4 loops
    // even if 8 were asked for.
    return static_cast<unsigned>(std::clamp<rlim_t>(room / each, 1, threads));
}

unsigned fit_to_free(unsigned cap, unsigned later) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || files.rlim_cur > k_count_below)
        return cap;
    const unsigned limit = static_cast<unsigned>(files.rlim_cur);
    const unsigned used = open_descriptors(files.rlim_cur);
    const unsigned free = limit > used ? limit - used : 0;
    const unsigned room = free > 2 * later ? free - later : free / 2;
    return std::max(1u, std::min(cap, room));
}

std::optional<Fault> Slots::take(const std::string& peer) {
    std::lock_guard lock(mu);
    auto it = held.find(peer);
    // Tested before the total, so a peer at its own cap gets AddressFull even when the server is
    // full too.
    if (it != held.end() && it->second >= per_address) return Fault::AddressFull;
    if (open.load() >= max) return Fault::Full;
    ++held[peer];
    ++open;
    return std::nullopt;
}

bool Slots::pass(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu);
    if (from == to) return true;
    auto it = held.find(to);
    if (it != held.end() && it->second >= per_address) return false;
    auto old = held.find(from);
    // A count that reaches zero is erased, so `held` lists only peers with a slot. `open` stays as
    // it is, since one connection replaces another.
    if (old != held.end() && --old->second == 0) held.erase(old);
    ++held[to];
    return true;
}

void Slots::give(const std::string& peer) {
    std::lock_guard lock(mu);
    auto it = held.find(peer);
    if (it != held.end() && --it->second == 0) held.erase(it);
    --open;
}

bool Slots::stretch(const std::string& peer, unsigned slack) {
    std::lock_guard lock(mu);
    auto it = held.find(peer);
    // With a cap of 100 and a slack of 4, this still succeeds at 103 open and refuses at 104.
    if ((it != held.end() && it->second >= per_address) || open.load() >= max + slack) return false;
    ++held[peer];
    ++open;
    return true;
}

}  // namespace zv::http
