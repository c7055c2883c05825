#pragma once
// One connection of the HTTP/1.1 front: it reads a request head through the parser, asks whether
// to admit it before reading its body, takes the body's memory from a budget shared by every
// connection, hands the request on, and writes the reply. It keeps the deadlines of slow heads,
// bodies and readers. It never reads further ahead than the request it serves: bytes a client
// pipelines behind it wait in the socket until their turn. Its owner (an event loop) watches the
// socket and calls advance() whenever it may move on.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "platform/clock.hpp"

namespace zv::http {

struct Response {
    unsigned status = 200;
    std::string body;
    Fields headers;
};

// Decides on a request once its head is in and before its body is read (`length` bytes): none
// admits it (naming its credential in the head, if it has one), a response refuses it.
using Admit = std::function<std::optional<Response>(Request& head, std::uint64_t length)>;
using FaultReply = std::function<Response(Fault, const std::string& message)>;

struct Settings {
    unsigned threads = 4;
    unsigned max_connections = 4096;
    unsigned max_per_address = 64;
    std::chrono::milliseconds idle_timeout{30000};    // a kept connection between requests
    std::chrono::milliseconds header_timeout{10000};  // from a request's first byte to its last header
    std::chrono::milliseconds body_timeout{15000};    // for a body, plus its length at min_body_rate
    std::uint64_t min_body_rate = 64 * 1024;          // bytes per second
    // A reply is taken at this rate from its start, write_timeout behind at most, however long.
    std::uint64_t min_reply_rate = 4 * 1024;          // bytes per second
    std::chrono::milliseconds write_timeout{30000};
    std::size_t max_head_bytes = 32 * 1024;
    std::uint64_t body_memory = 256ull * 1024 * 1024;  // all bodies being read or handled
    // A body refused at its head up to this size is read and dropped so the client sees its
    // refusal; a larger one ends the connection after the refusal.
    std::uint64_t discard_limit = 16 * 1024 * 1024;
    // Of that, what one client address and one credential may hold (all of it unless set).
    std::uint64_t body_memory_per_address = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t body_memory_per_credential = std::numeric_limits<std::uint64_t>::max();
    // What bodies of senders not known at their address may hold in all, unless they are small:
    // the rest is kept for the others (all of it unless set).
    std::uint64_t body_memory_unknown = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t small_body = 64 * 1024;
    // Replies waiting in the server for their clients to read them, in all and from one address;
    // the socket's send buffer (0: the system's) is what the kernel holds for each besides.
    std::uint64_t reply_memory = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t reply_memory_per_address = std::numeric_limits<std::uint64_t>::max();
    int send_buffer = 0;
};

// The memory all bodies in flight (or replies waiting for their clients) may take, shared by the
// connections of one server and charged as the bytes arrive, never for a length only announced.
// No client address and no credential holds more than its share of it, unless it had no other
// body in flight when its body began (counted from the head on, whatever has come of them): one
// client cannot take what every other needs, and still sends a body of any size allowed. Bodies
// of senders not known at their address take at most `unknown` in all, unless small: the rest is
// kept for those whose credential signed from there lately.
class Budget {
public:
    Budget(std::uint64_t limit, std::uint64_t per_address, std::uint64_t per_credential,
           std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max())
        : limit_(limit), per_address_(per_address), per_credential_(per_credential), unknown_limit_(unknown) {}
    explicit Budget(std::uint64_t limit) : Budget(limit, limit, limit) {}

    enum class Short { None, Server, Address, Credential };
    // Whom one body is charged to.
    struct Holder {
        std::string address;
        std::string credential;  // empty: none
        bool kept = false;       // may draw on the memory kept from unknown senders
        // Had no other body in flight when this one began: not held to that share.
        bool address_alone = false, credential_alone = false;
        bool counted = false;  // in flight, from begin() to end()
    };
    // Counts a body in flight until end(), once, fixing which shares it is held to; whether one of
    // `length` may begin now, taking nothing.
    [[nodiscard]] Short begin(std::uint64_t length, Holder& h);
    // The body is no longer in flight (what it holds is given back apart).
    void end(Holder& h);
    // Takes `n` more bytes for a body, or says whose share is short.
    [[nodiscard]] Short take(std::uint64_t n, const Holder& h);
    void give(std::uint64_t n, const Holder& h);
    // Takes `n` bytes past every share and the limit.
    void force(std::uint64_t n, const Holder& h);
    // At least three quarters of it held.
    [[nodiscard]] bool pressed();
    // What its address or credential holds, whichever is more; the most any one holds.
    [[nodiscard]] std::uint64_t weight(const Holder& h);
    [[nodiscard]] std::uint64_t heaviest();

private:
    Short room(std::uint64_t n, const Holder& h) const;

    std::uint64_t limit_, per_address_, per_credential_, unknown_limit_;
    std::mutex mu_;
    std::uint64_t used_ = 0, unknown_ = 0;
    std::unordered_map<std::string, std::uint64_t> addresses_, credentials_;
    std::unordered_map<std::string, unsigned> address_flights_, credential_flights_;
};

// What a server fixes for all its connections.
struct Front {
    Settings settings;
    Rules rules;
    Admit admit;
    FaultReply fault;
    Fields fixed;       // header fields every reply starts with
    bool wipe = false;  // buffers are overwritten with zeros before they are let go
};

// The bytes of a reply: status line, the fixed fields, the reply's own, its framing; the body
// only when `with_body` (never to HEAD).
std::string serialize(const Front& front, const Response& r, bool close, bool with_body);

class Connection {
public:
    enum class Phase { Idle, Head, Body, Waiting, Discard, Closing };
    // What the connection waits for next.
    enum class Want { Read, Write, Nothing, Close };
    // Hands a complete request on: a reply now, or none when it comes later through answer().
    using Dispatch = std::function<std::optional<Response>(Request&)>;

    Connection(int fd, std::string peer, const Front& front, Budget& budget, Budget& replies,
               platform::clock::Instant now);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Moves on as far as the socket and buffers allow.
    [[nodiscard]] Want advance(const Dispatch& dispatch);
    // The reply of a request whose dispatch returned none; advance() sends it.
    void answer(const Response& r);

    int fd() const { return fd_; }
    const std::string& peer() const { return peer_; }
    Phase phase() const { return phase_; }
    // When it last began to wait for its client (a head, a body, the next request).
    platform::clock::Instant since() const { return since_; }
    // How far its client has come: when it began to wait, moved on by the time the body bytes
    // it has sent (or the reply bytes it has taken) buy at the minimum rate. The one with least
    // progress is shed first.
    platform::clock::Instant progress() const;
    // Waiting for its client (a head, a body to read or drop, the next request, a close, a reply
    // to be taken), so that it may be shed when the slots or the reply memory run short.
    [[nodiscard]] bool reading() const;
    // Its client has not yet taken all of its reply.
    [[nodiscard]] bool writing() const { return sent_ < out_.size(); }
    // Whose share of the reply memory the rest of its reply found no room in: one waiting for
    // its client must be shed (it may be this one), then it is moved on again.
    [[nodiscard]] Budget::Short reply_short() const { return reply_short_; }
    // Takes the rest of its reply past the reply memory's shares, once, where none could be shed.
    void overdraw() { overdraw_ = true; }
    // What the address or credential its reply is charged to holds of the reply memory.
    [[nodiscard]] std::uint64_t reply_weight() const { return replies_.weight(reply_holder_); }
    // Past its deadline, or behind the minimum rate of a body; a reply it waits for from its
    // server is never late.
    [[nodiscard]] bool late(platform::clock::Instant now) const;
    // Kept open between requests, with nothing read and nothing to write.
    [[nodiscard]] bool idle() const;
    // One try to say why before the connection is closed for being slow.
    void say_too_slow();

    std::uint32_t events = 0;  // the interest its loop registered

private:
    enum class Got { Some, None, Closed };
    [[nodiscard]] Got read_into(std::string& buffer, std::size_t limit);
    void respond(const Response& r, bool close = false);
    void refuse(Fault f, const std::string& message) { respond(front_.fault(f, message), true); }
    void release();
    void scrub(std::string& s);
    void start_waiting(Phase phase, std::chrono::milliseconds allowance);
    [[nodiscard]] bool charge(std::size_t n);
    bool charge_reply();
    std::chrono::milliseconds body_allowance(std::uint64_t length) const;
    platform::clock::Instant reply_progress() const;

    int fd_;
    std::string peer_;
    const Front& front_;
    Budget& budget_;
    Budget& replies_;
    Phase phase_ = Phase::Idle;
    std::string in_;
    Request req_;
    Framing framing_;
    std::uint64_t reserved_ = 0;  // body memory taken from the budget
    Budget::Holder holder_;       // whom it was taken for
    Budget::Holder reply_holder_;   // whom reply memory is taken for
    std::uint64_t reply_held_ = 0;  // reply memory taken for what the client has yet to take
    Budget::Short reply_short_ = Budget::Short::None;
    bool overdraw_ = false;
    std::uint64_t refused_ = 0;   // the length of a refused body being dropped
    std::uint64_t discard_ = 0;   // bytes of it still to be dropped
    std::string out_;
    std::size_t sent_ = 0;
    bool close_after_ = false;
    platform::clock::Instant since_;
    platform::clock::Instant deadline_;
};

}  // namespace zv::http
