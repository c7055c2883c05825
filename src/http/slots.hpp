#pragma once
// The connection slots of one server: a cap in all and per client address, fitted to the
// descriptors the process may open, shared by its event loops.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/request.hpp"

namespace zv::http {

// Descriptors kept from connections: the process's own, the database and its log (one reader
// per loop thread), the loops' epoll and wake descriptors.
inline constexpr unsigned k_reserve_base = 32;
inline constexpr unsigned k_reserve_per_thread = 6;
// Of those, what may still open once the server is up: a database reader (file and log) per loop
// thread and a few spare, and the writer's passing needs.
inline constexpr unsigned k_later_base = 16;
inline constexpr unsigned k_later_per_thread = 2;
// Each loop keeps descriptors of its own (its epoll and wake, its database reader and the
// reader's log), and there is no use in a loop with next to no connections to serve: under a low
// limit on open files, fewer loops leave the connections room.
inline constexpr unsigned k_slots_per_loop = 8;

// Every connection takes a descriptor: the cap is fitted to the limit (raised where allowed),
// with `reserve` kept for everything else.
unsigned fit_to_descriptors(unsigned wanted, unsigned reserve);
// The loops that fit the limit, at most `threads`.
unsigned fit_loops(unsigned threads);
// Once the server is up: the cap fitted to the descriptors still free, keeping `later` for what
// opens on demand (database readers, the log). Too few for that: half of what is free.
unsigned fit_to_free(unsigned cap, unsigned later);

struct Slots {
    unsigned max = 0;
    unsigned per_address = 0;
    std::atomic<unsigned> open{0};
    std::mutex mu;
    std::unordered_map<std::string, unsigned> held;

    std::optional<Fault> take(const std::string& peer);
    // Passes the slot of a connection about to be shed to a new one from `to`, so that no other
    // loop takes it in between.
    bool pass(const std::string& from, const std::string& to);
    void give(const std::string& peer);
    // Takes a slot past the cap, by at most `slack`, for a connection another loop makes room for.
    bool stretch(const std::string& peer, unsigned slack);
    bool pressed() const { return open.load() * 4 >= max * 3; }
};

}  // namespace zv::http
