/*
 * Serves one client socket as an HTTP/1.1 state machine that a loop drives from outside. advance()
 * sends queued output first, then reads a head, a body or bytes to drop according to phase_, hands
 * a complete request to dispatch and returns what to wait for next. A reply comes from dispatch at
 * once or later through answer(); both go through respond(), which queues it in out_ and resets
 * the request. Two budgets count body bytes held and reply bytes unsent, so what a holder takes
 * must be given back under that same holder.
 */
#include "http/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "crypto/secret.hpp"

namespace zv::http {

namespace {

namespace clock = platform::clock;

// Bytes read at a time into a head: pipelined requests behind the one served stay in the socket.
constexpr std::size_t k_head_step = 8 * 1024;
// Larger than the head step, since a body read is capped at the announced length and cannot
// swallow the next request.
constexpr std::size_t k_body_step = 64 * 1024;
// Reads one advance() makes before the loop turns to other connections.
constexpr int k_reads_per_turn = 8;
// A refused body is dropped only while it comes at the minimum body rate, after a short while to
// start.
constexpr auto k_discard_grace = std::chrono::seconds(2);
constexpr std::string_view k_server_busy = "the server is taking in as many bodies as it can; try again";
constexpr std::string_view k_address_busy = "this address is sending as many bodies as it may at once; try again";
constexpr std::string_view k_credential_busy = "this credential is sending as many bodies as it may at once; try again";
// After its reply a closing connection drops what the client still sends, for this long at most.
constexpr auto k_closing_grace = std::chrono::seconds(2);
// A buffer left this large after a reply is given back rather than kept for the next one.
constexpr std::size_t k_keep_capacity = 64 * 1024;

const char* reason(unsigned status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The current time as an HTTP date (IMF-fixdate), whatever the process's locale.
std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm t{};
    ::gmtime_r(&now, &t);
    char buf[40];
    // strftime() would take the names from the locale, hence the two tables. With a four-digit
    // year the text has 29 characters, which fits buf with its terminator.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7], t.tm_mday,
                  months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace

// Checks without recording anything, and expects the caller to hold mu_. The order decides which
// shortage is reported: the whole budget, the part for holders not marked kept, the address, then
// the credential.
Budget::Short Budget::room(std::uint64_t n, const Holder& h) const {
    // force() can push used_ past the limit, and the subtraction is unsigned. With limit 100 and
    // used 120, min() makes the room 0 instead of a huge number.
    if (n > limit_ - std::min(used_, limit_)) return Short::Server;
    if (!h.kept && n > unknown_limit_ - std::min(unknown_, unknown_limit_)) return Short::Server;
    // Someone who holds nothing yet passes whatever n is. With a share of 100, a first 150 passes,
    // but with 60 held a further 50 is over the 40 left.
    auto over = [n](const std::unordered_map<std::string, std::uint64_t>& held, const std::string& who,
                    std::uint64_t share) {
        auto it = held.find(who);
        return it != held.end() && n > share - std::min(it->second, share);
    };
    if (!h.address_alone && over(addresses_, h.address, per_address_)) return Short::Address;
    if (!h.credential.empty() && !h.credential_alone && over(credentials_, h.credential, per_credential_))
        return Short::Credential;
    return Short::None;
}

// Registers the holder once and answers whether length would fit now, but reserves no bytes;
// take() does that. The holder stays registered even when the answer is a shortage, so end() must
// follow in either case.
Budget::Short Budget::begin(std::uint64_t length, Holder& h) {
    std::lock_guard lock(mu_);
    // Judged by bodies in flight, not bytes held: heads that all come before any body byte are
    // not each alone.
    if (!h.counted) {
        h.counted = true;
        // The count is compared before it is raised: the first body in flight sees 0 and is alone,
        // the second sees 1 and is not. The flag keeps this first answer even if others join
        // later.
        h.address_alone = address_flights_[h.address]++ == 0;
        h.credential_alone = !h.credential.empty() && credential_flights_[h.credential]++ == 0;
    }
    return room(length, h);
}

// Clearing counted makes a second call do nothing, which release() relies on. Entries that reach
// zero are erased, so the maps do not grow with each address ever seen.
void Budget::end(Holder& h) {
    if (!h.counted) return;
    std::lock_guard lock(mu_);
    auto drop = [](std::unordered_map<std::string, unsigned>& flights, const std::string& who) {
        auto it = flights.find(who);
        if (it != flights.end() && --it->second == 0) flights.erase(it);
    };
    drop(address_flights_, h.address);
    if (!h.credential.empty()) drop(credential_flights_, h.credential);
    h.counted = false;
}

// All or nothing: a shortage records no bytes. Check and bookkeeping share one lock, so two
// holders cannot both be granted the same last room.
Budget::Short Budget::take(std::uint64_t n, const Holder& h) {
    if (n == 0) return Short::None;
    std::lock_guard lock(mu_);
    if (auto s = room(n, h); s != Short::None) return s;
    used_ += n;
    if (!h.kept) unknown_ += n;
    addresses_[h.address] += n;
    if (!h.credential.empty()) credentials_[h.credential] += n;
    return Short::None;
}

// The amount must have been taken under the same address, credential and kept flag, or the
// unsigned counters wrap round. Erasing an entry at zero also lets room() see that name as holding
// nothing.
void Budget::give(std::uint64_t n, const Holder& h) {
    if (n == 0) return;
    std::lock_guard lock(mu_);
    used_ -= n;
    if (!h.kept) unknown_ -= n;
    auto drop = [n](std::unordered_map<std::string, std::uint64_t>& held, const std::string& who) {
        auto it = held.find(who);
        if (it != held.end() && (it->second -= n) == 0) held.erase(it);
    };
    drop(addresses_, h.address);
    if (!h.credential.empty()) drop(credentials_, h.credential);
}

// Records the bytes without asking, so the totals may pass their limits; room() then refuses
// others until enough is given back.
void Budget::force(std::uint64_t n, const Holder& h) {
    std::lock_guard lock(mu_);
    used_ += n;
    if (!h.kept) unknown_ += n;
    addresses_[h.address] += n;
    if (!h.credential.empty()) credentials_[h.credential] += n;
}

// The larger of the two and not their sum, because the same bytes are booked under both the
// address and the credential.
std::uint64_t Budget::weight(const Holder& h) {
    std::lock_guard lock(mu_);
    auto held = [](const std::unordered_map<std::string, std::uint64_t>& m, const std::string& who) {
        auto it = m.find(who);
        return it == m.end() ? std::uint64_t{0} : it->second;
    };
    return std::max(held(addresses_, h.address), h.credential.empty() ? 0 : held(credentials_, h.credential));
}

// Walks every entry of both maps under the lock, so its cost grows with the number of holders. The
// result is on the same scale as weight().
std::uint64_t Budget::heaviest() {
    std::lock_guard lock(mu_);
    std::uint64_t most = 0;
    for (const auto* m : {&addresses_, &credentials_})
        for (const auto& [who, n] : *m) most = std::max(most, n);
    return most;
}

// The largest possible limit stands for no limit and is never pressed. Dividing before multiplying
// keeps large limits from overflowing: a limit of 1000 gives 250 * 3, so pressure starts at 750.
bool Budget::pressed() {
    std::lock_guard lock(mu_);
    return limit_ != std::numeric_limits<std::uint64_t>::max() && used_ >= limit_ / 4 * 3;
}

// Without the body, Content-Length still tells the body's full size, as a reply to HEAD needs.
std::string serialize(const Front& front, const Response& r, bool close, bool with_body) {
    std::string out;
    out.reserve(256 + r.body.size());
    out += "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& fields : {&front.fixed, &r.headers})
        for (const auto& [k, v] : *fields) out += k + ": " + v + "\r\n";
    out += "Date: " + http_date() + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (with_body) out += r.body;
    return out;
}

// The parameter peer has been moved from by the time the reply holder is set up, so that copies
// peer_. It is marked kept, which exempts replies from the limit on unknown holders.
Connection::Connection(int fd, std::string peer, const Front& front, Budget& budget, Budget& replies,
                       clock::Instant now)
    : fd_(fd), peer_(std::move(peer)), front_(front), budget_(budget), replies_(replies),
      reply_holder_{peer_, {}, true}, since_(now), deadline_(now + front.settings.idle_timeout) {}

Connection::~Connection() {
    // A reply cut short is reset: the kernel drops what it holds of it rather than keep it for a
    // client that does not read.
    if (writing()) {
        linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd_);
    // A connection can end in any phase, so both budgets are settled here. Where nothing is held
    // or registered, these calls change nothing.
    release();
    replies_.give(reply_held_, reply_holder_);
    replies_.end(reply_holder_);
    scrub(in_);
    scrub(out_);
    scrub(req_.body);
}

// Overwrites the content but leaves the length alone; callers clear, replace or free the string
// afterwards.
void Connection::scrub(std::string& s) {
    if (front_.wipe && !s.empty()) crypto::wipe(s.data(), s.size());
}

// May run twice for one request, after dispatch and again in respond(). Zeroing reserved_ keeps
// the bytes from being given back a second time.
void Connection::release() {
    budget_.give(reserved_, holder_);
    reserved_ = 0;
    budget_.end(holder_);
}

// On false, refuse() has already been called, so the caller must leave the body step and go round
// its loop again.
bool Connection::charge(std::size_t n) {
    auto short_of = budget_.take(n, holder_);
    if (short_of == Budget::Short::None) {
        reserved_ += n;
        return true;
    }
    refuse(Fault::Busy, std::string(short_of == Budget::Short::Server    ? k_server_busy
                                    : short_of == Budget::Short::Address ? k_address_busy
                                                                         : k_credential_busy));
    return false;
}

// Brings the booking in line with what is still unsent. With 1000 held and 700 left to send, 300
// are given back; with nothing held and 5000 to send, 5000 are taken. On a shortage reply_held_
// stays as it was and reply_short_ names the cause, so a later call can ask again for the same
// difference.
bool Connection::charge_reply() {
    const std::uint64_t need = out_.size() - sent_;
    reply_short_ = Budget::Short::None;
    if (need <= reply_held_) {
        replies_.give(reply_held_ - need, reply_holder_);
        reply_held_ = need;
        return true;
    }
    // A reply alone from its address is not held to the address's share.
    (void)replies_.begin(need, reply_holder_);
    // overdraw_ is good for one charge: the exchange clears it, and force() books the bytes past
    // any limit.
    if (std::exchange(overdraw_, false)) replies_.force(need - reply_held_, reply_holder_);
    else reply_short_ = replies_.take(need - reply_held_, reply_holder_);
    if (reply_short_ != Budget::Short::None) return false;
    reply_held_ = need;
    return true;
}

// Sets both clocks that late() uses: since_ is where the rate checks start counting, deadline_ is
// the fixed end for phases without a rate.
void Connection::start_waiting(Phase phase, std::chrono::milliseconds allowance) {
    phase_ = phase;
    since_ = clock::system().instant();
    deadline_ = since_ + allowance;
}

// The base time plus the time the length takes at the minimum rate: 10 s, 5000 bytes and 1000
// bytes a second allow 15 s. max() keeps a rate of 0 from dividing by zero.
std::chrono::milliseconds Connection::body_allowance(std::uint64_t length) const {
    const auto& s = front_.settings;
    return s.body_timeout + std::chrono::milliseconds(length * 1000 / std::max<std::uint64_t>(1, s.min_body_rate));
}

// The moment by which a client reading at just the minimum rate would have taken sent_ bytes. At
// 1000 bytes a second, 3000 bytes sent give since_ plus 3 s.
clock::Instant Connection::reply_progress() const {
    return since_ + std::chrono::milliseconds(sent_ * 1000 / std::max<std::uint64_t>(1, front_.settings.min_reply_rate));
}

// For a refused body, the bytes already dropped count as progress. In phases that measure nothing
// the count is 0 and the result is since_ itself.
clock::Instant Connection::progress() const {
    std::uint64_t got = writing()                ? sent_
                        : phase_ == Phase::Body    ? req_.body.size()
                        : phase_ == Phase::Discard ? refused_ - discard_
                                                   : 0;
    return since_ + std::chrono::milliseconds(got * 1000 / std::max<std::uint64_t>(1, front_.settings.min_body_rate));
}

bool Connection::reading() const { return phase_ != Phase::Waiting && out_.empty(); }

bool Connection::late(clock::Instant now) const {
    // While the request is with its handler the client owes nothing, so no time limit applies to
    // it.
    if (phase_ == Phase::Waiting && out_.empty()) return false;
    // A body must keep up with the minimum rate from its start, not only finish in time.
    if (phase_ == Phase::Body) return now >= progress() + front_.settings.body_timeout;
    if (phase_ == Phase::Discard) return now >= progress() + k_discard_grace;
    // A reply taken steadily is never cut for its length, only for falling behind.
    if (writing()) return now >= reply_progress() + front_.settings.write_timeout;
    // What remains, such as Idle, Head and Closing, has the fixed deadline set when the phase
    // began.
    return now >= deadline_;
}

bool Connection::idle() const { return phase_ == Phase::Idle && in_.empty() && out_.empty(); }

// Runs only in Head or Body with nothing queued, because text sent into the middle of another
// reply would corrupt it. The bytes go straight to the socket without waiting, and a failed or
// partial send is ignored.
void Connection::say_too_slow() {
    if ((phase_ != Phase::Head && phase_ != Phase::Body) || !out_.empty()) return;
    auto text = serialize(front_,
                          front_.fault(Fault::Timeout, phase_ == Phase::Head ? "the request head came too slowly"
                                                                             : "the request body came too slowly"),
                          true, true);
    [[maybe_unused]] auto n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Connection::Got Connection::read_into(std::string& buffer, std::size_t limit) {
    // Never asks for more than is left up to limit, and min() keeps that from going below zero.
    // With a limit of 100000 and 90000 held, the step is 10000 and not the full body step.
    std::size_t step = std::min(limit - std::min(limit, buffer.size()), &buffer == &in_ ? k_head_step : k_body_step);
    if (step == 0) return Got::None;
    // A buffer that must be wiped never moves: it gets all the room it may need at once.
    if (front_.wipe && buffer.capacity() < limit) buffer.reserve(limit);
    std::size_t old = buffer.size();
    buffer.resize(old + step);
    for (;;) {
        // The socket must be non-blocking, since no flag here says so; otherwise one slow client
        // would stall the loop. The buffer was grown beforehand and is cut back below to what
        // really arrived.
        ssize_t n = ::recv(fd_, buffer.data() + old, step, 0);
        if (n < 0 && errno == EINTR) continue;
        buffer.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) return Got::Some;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::None;
        // The client is gone (or half-closed with a request unfinished).
        return Got::Closed;
    }
}

void Connection::respond(const Response& r, bool close) {
    // Once set, the wish to close stays until the reply is out. framing_ must be read here, before
    // it is reset further down.
    close_after_ = close_after_ || close || framing_.close;
    // The reply is charged to the credential that asked for it too, so that one credential's
    // replies are known wherever they come from.
    if (!reply_holder_.counted) reply_holder_.credential = req_.credential;
    // Appended, not assigned, because an interim 100 Continue may still be queued. It must come
    // before req_ is reset, since the method decides whether the body is sent.
    out_ += serialize(front_, r, close_after_, req_.method != "HEAD");
    phase_ = Phase::Idle;
    // Body and field values are wiped before the new Request replaces them, as the assignment
    // alone could leave the old bytes in memory.
    scrub(req_.body);
    for (auto& [k, v] : req_.fields) scrub(v);
    req_ = Request{};
    framing_ = Framing{};
    release();
    since_ = clock::system().instant();
    deadline_ = since_ + front_.settings.write_timeout;
}

// A reply for a connection that is not waiting for one is dropped. This only queues the text;
// advance() has to run again to send it.
void Connection::answer(const Response& r) {
    if (phase_ == Phase::Waiting) respond(r);
}

Connection::Want Connection::advance(const Dispatch& dispatch) {
    const auto& settings = front_.settings;
    // The four extra bytes are the blank line that ends a head, so a head of exactly the permitted
    // size still fits.
    const std::size_t head_limit = settings.max_head_bytes + 4;
    int reads = 0;
    // Reads more into a buffer, or says what to wait for.
    auto more = [&](std::string& buffer, std::size_t limit) -> std::optional<Want> {
        // The ninth request for bytes in one call returns instead of reading. More may still be in
        // the socket then, so the caller has to come back.
        if (reads++ >= k_reads_per_turn) return Want::Read;
        switch (read_into(buffer, limit)) {
        case Got::Some: return std::nullopt;
        case Got::None: return Want::Read;
        case Got::Closed: return Want::Close;
        }
        return Want::Close;
    };
    for (;;) {
        // Output goes first and a partial send returns, so no further request is read until the
        // reply before it has left. Pipelined replies therefore keep their order.
        if (sent_ < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
            if (n > 0) sent_ += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Want::Close;
            if (sent_ < out_.size()) {
                (void)charge_reply();
                return Want::Write;
            }
        }
        if (!out_.empty()) {
            replies_.give(reply_held_, reply_holder_);
            replies_.end(reply_holder_);
            reply_held_ = 0;
            scrub(out_);
            out_.clear();
            // clear() keeps the memory, so a large buffer is freed by swapping it with an empty
            // string.
            if (out_.capacity() > k_keep_capacity) std::string().swap(out_);
            sent_ = 0;
            // Only the sending side is shut. Closing at once with unread input would make TCP
            // reset the connection, and the client could lose a reply it has not read yet.
            if (close_after_) {
                ::shutdown(fd_, SHUT_WR);
                phase_ = Phase::Closing;
                close_after_ = false;
                deadline_ = clock::system().instant() + k_closing_grace;
            }
            // Tested because out_ may have held just a 100 Continue: the phase is then Body, whose
            // clock must run on.
            if (phase_ == Phase::Idle) start_waiting(Phase::Idle, settings.idle_timeout);
        }
        if (phase_ == Phase::Waiting) return Want::Nothing;
        if (phase_ == Phase::Closing) {
            scrub(in_);
            in_.clear();
            if (auto w = more(in_, k_head_step)) return *w;
            continue;
        }
        // The header time starts with the first byte of a request, which may already be here
        // behind the one before.
        if (phase_ == Phase::Idle && !in_.empty()) start_waiting(Phase::Head, settings.header_timeout);
        if (phase_ == Phase::Head) {
            auto end = in_.find("\r\n\r\n");
            if (end == std::string::npos || end > settings.max_head_bytes) {
                // With a maximum of 100, the blank line must start at 100 or earlier, so a valid
                // head is complete within 104 bytes. If 104 are in and no end is found, more input
                // cannot help.
                if (end != std::string::npos || in_.size() > settings.max_head_bytes + 3) {
                    refuse(Fault::HeadTooLarge,
                           "the request head is longer than " + std::to_string(settings.max_head_bytes) + " bytes");
                    continue;
                }
                if (auto w = more(in_, head_limit)) return *w;
                continue;
            }
            auto head = parse_head(std::string_view(in_).substr(0, end), front_.rules);
            // The raw head goes as soon as it is parsed. Since the parsed result is used after
            // this, it must own its text and not point into in_.
            if (front_.wipe) crypto::wipe(in_.data(), end + 4);
            in_.erase(0, end + 4);
            if (!head) {
                refuse(head.error().fault, head.error().message);
                continue;
            }
            req_ = std::move(head->request);
            framing_ = head->framing;
            req_.peer = peer_;
            const std::uint64_t length = framing_.length;
            // Asked on the head alone, before any of the body is held. A short refused body is
            // read and dropped so that the connection can serve on; one over discard_limit closes
            // it.
            if (auto no = front_.admit ? front_.admit(req_, length) : std::nullopt) {
                respond(*no, length > settings.discard_limit);
                if (length > 0 && length <= settings.discard_limit) {
                    // Has to follow respond(), which sets the phase to Idle. A refusal without a
                    // body stays Idle and goes straight on to the next request.
                    start_waiting(Phase::Discard, k_discard_grace);
                    refused_ = discard_ = length;
                }
                continue;
            }
            // Nothing is taken for the length announced, only for bytes as they come; a body that
            // could not be held now is refused before any is sent.
            holder_ = Budget::Holder{peer_, req_.credential, req_.known_sender || length <= settings.small_body};
            if (auto short_of = budget_.begin(length, holder_); short_of != Budget::Short::None) {
                refuse(Fault::Busy, std::string(short_of == Budget::Short::Server    ? k_server_busy
                                                 : short_of == Budget::Short::Address ? k_address_busy
                                                                                      : k_credential_busy));
                continue;
            }
            // With the whole length reserved the body does not move as it grows, so no copy of it
            // is left behind in freed memory.
            req_.body.reserve(static_cast<std::size_t>(length));
            // Left out when the whole body is already buffered. Queued in out_, it is sent at the
            // top of the loop before more of the body is read.
            if (framing_.expect_continue && length > in_.size()) out_ += "HTTP/1.1 100 Continue\r\n\r\n";
            start_waiting(Phase::Body, body_allowance(length));
            continue;
        }
        if (phase_ == Phase::Discard) {
            // Takes no more than the refused body. With 100 bytes to drop and 130 buffered, the
            // last 30 stay as the start of the next request.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, in_.size()));
            if (front_.wipe) crypto::wipe(in_.data(), take);
            in_.erase(0, take);
            discard_ -= take;
            if (discard_ > 0) {
                if (auto w = more(in_, static_cast<std::size_t>(std::min<std::uint64_t>(discard_, k_head_step)))) return *w;
                continue;
            }
            start_waiting(Phase::Idle, settings.idle_timeout);
            continue;
        }
        if (phase_ == Phase::Body) {
            const auto length = static_cast<std::size_t>(framing_.length);
            // The first bytes often arrive along with the head; anything past the body's length
            // stays in in_ for the next request.
            std::size_t take = std::min(length - req_.body.size(), in_.size());
            if (!charge(take)) continue;
            req_.body.append(in_, 0, take);
            if (front_.wipe) crypto::wipe(in_.data(), take);
            in_.erase(0, take);
            if (req_.body.size() < length) {
                const std::size_t had = req_.body.size();
                auto w = more(req_.body, length);
                // The size of a read is known only afterwards, so these bytes are charged once
                // they are in. This comes before the return, so bytes held are on the books even
                // when the loop stops here.
                if (!charge(req_.body.size() - had)) continue;
                if (w) return *w;
                continue;
            }
            std::optional<Response> now;
            // An exception from the handler becomes an ordinary fault reply, so it does not escape
            // into the loop that serves the other connections.
            try {
                now = dispatch(req_);
            } catch (...) {
                now = front_.fault(Fault::Busy, "the server failed to answer; try again");
            }
            // The body is done with once the request is handed on.
            scrub(req_.body);
            std::string().swap(req_.body);
            release();
            if (now) {
                respond(*now);
                // The text has been copied into out_ by now, so this copy can be wiped.
                scrub(now->body);
            } else {
                // The rest of req_ is kept, because respond() will need its method and credential
                // when answer() brings the reply.
                phase_ = Phase::Waiting;
            }
            continue;
        }
        // Idle with nothing buffered: a kept connection gives its buffer back while it waits.
        if (auto w = more(in_, head_limit)) {
            if (in_.empty()) std::string().swap(in_);
            return *w;
        }
    }
}

}  // namespace zv::http
