/*
 * Answers JSON-RPC messages, the simple methods in place and each tool call from a detached
 * thread. `handle` parses a line and passes its messages to `process`; a tool call becomes a
 * `Call`, entered in `calls` by its id and queued until `pump_locked` finds room. Whatever settles
 * a call first, such as its own thread, a cancellation or its deadline, takes it out of `calls`
 * and fills its slot; a later answer is dropped. One mutex guards this state and the sink, and
 * functions ending in `_locked` expect it held. The caller must run `expire` regularly, since no
 * timer here does.
 */
#include "rpc.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "tools.hpp"
#include "zv_version.hpp"

namespace zv::mcp {

namespace {

using RawJson = nlohmann::json;

// The standard JSON-RPC error codes.
constexpr int k_parse_error = -32700;
constexpr int k_invalid_request = -32600;
constexpr int k_method_not_found = -32601;
constexpr int k_invalid_params = -32602;

constexpr std::string_view k_version = build::k_version;

// Text that is not valid UTF-8 gets replacement characters, where the default handler would throw.
// No indentation is asked for, and line breaks inside strings are escaped, so a message stays on
// one line.
std::string dump(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string reply(const Json& id, Json result) {
    return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string refuse(const Json& id, int code, std::string message) {
    return dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}});
}

// A tool's failure travels as a result with `isError` set, not as a JSON-RPC error, which is left
// for faults in the request itself.
std::string tool_reply(const Json& id, const ToolOutput& out) {
    return reply(id, Json{{"content", Json::array({Json{{"type", "text"}, {"text", out.text}}})},
                          {"isError", out.is_error}});
}

// Ids are strings or integers; anything else makes the request invalid.
bool valid_id(const RawJson& id) { return id.is_string() || id.is_number_integer(); }

// The text an id is found by when a cancellation names it.
std::string id_key(const RawJson& id) { return id.dump(); }

Json initialize_result(const RawJson& params) {
    // An asked version that is not in the list falls back to the list's first entry.
    std::string_view chosen = k_protocol_versions[0];
    if (const auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
        for (const auto v : k_protocol_versions)
            if (asked->get_ref<const std::string&>() == v) chosen = v;
    }
    return Json{{"protocolVersion", chosen},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "zv-mcp"}, {"title", "zemlar-vault metadata"}, {"version", k_version}}},
                {"instructions",
                 "Metadata of the configured zemlar-vault environments: names, versions, writers, vault status "
                 "and audit rows. This server holds metadata-only tokens and cannot read any secret or config "
                 "value."}};
}

// Whole seconds are shown as such, anything finer in milliseconds: 60000 ms gives "60 s", 1500 ms
// gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// The answers of one batch, in the order of its members; sent as one array once all are in.
struct Batch {
    // An empty place means no answer yet or none due; only `open` reaching zero tells that the
    // array is final.
    std::vector<std::optional<std::string>> answers;
    std::size_t open = 0;
};

// Where an answer goes: straight to the client, or into its place in a batch.
struct Slot {
    std::shared_ptr<Batch> batch;
    std::size_t index = 0;
};

struct Call {
    // The id as JSON text, so the number 1 and the string "1" are different calls.
    std::string key;
    Json id;
    Slot slot;
    // Counted from arrival, so time spent in the queue uses up the call's allowance.
    Instant deadline;
    // What the call waits on, for the answer when its time is up, and the storage server.
    std::string waits_on;
    std::string server;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    // Guarded by the state's mutex. Once set, the call has its answer, or is to get none, and
    // `finish` does nothing more.
    bool settled = false;
    // Set once its thread was started; until then it waits its turn.
    bool started = false;
    // What the call's thread works with.
    std::shared_ptr<Bindings> bindings;
    std::string tool;
    RawJson args;
};

}  // namespace

// Each call's thread holds a shared pointer to this, so a thread that outlives the `Server` still
// finds the mutex and the counters. `source` is only a reference; it is used while a message is
// handled, not by those threads.
struct Server::State : std::enable_shared_from_this<Server::State> {
    BindingSource& source;
    std::shared_ptr<AuditPins> pins;
    Limits limits;
    Sink sink;
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Call>> calls;
    // Calls not started yet, in arrival order; a settled one is dropped when met.
    std::deque<std::shared_ptr<Call>> queue;
    // Counts threads, including those of calls already given up on, so it can exceed the started
    // calls in `calls`. Atomic because `Server::running` reads it without the mutex.
    std::atomic<std::size_t> running{0};
    bool gone = false;

    State(BindingSource& src, std::shared_ptr<AuditPins> p, Limits l, Sink s)
        : source(src), pins(std::move(p)), limits(l), sink(std::move(s)) {}

    // Works on one message and settles its slot, now or when its tool call ends.
    void process(const RawJson& message, const Slot& slot);
    void start_call(const Json& id, const RawJson& params, const Slot& slot);
    // Gives up on a call the client no longer wants; it is answered by nothing.
    void cancel(const RawJson& params);

    // A failed write makes `gone` permanent: nothing is sent afterwards, and the caller learns of
    // it through `Server::gone`.
    void send_locked(const std::string& message) {
        if (!gone && !sink(message)) gone = true;
    }

    void settle_locked(const Slot& slot, std::optional<std::string> answer) {
        if (!slot.batch) {
            if (answer) send_locked(*answer);
            return;
        }
        slot.batch->answers[slot.index] = std::move(answer);
        one_done_locked(*slot.batch);
    }

    // Traced for three members answered A, nothing and B: `open` starts at 4, the three settles
    // bring it to 1, and the closing call from `handle` sends `[A,B]`.
    void one_done_locked(Batch& batch) {
        if (--batch.open != 0) return;
        std::string all;
        for (auto& a : batch.answers) {
            if (!a) continue;
            all += all.empty() ? "[" : ",";
            all += *a;
        }
        // A batch of notifications only is answered by nothing.
        if (!all.empty()) send_locked(all + "]");
    }

    // Whether the limits leave room for one more call on this storage server.
    bool may_start_locked(const Call& call) const {
        // Two counts are kept apart: `started` covers calls still owed an answer, `running` the
        // threads not yet ended. A call given up on leaves the first at once but the second only
        // when its thread ends, so stuck threads cannot pile up past `limits.threads`. A call
        // bound to no known server has an empty `server` and skips only the per-server limit.
        std::size_t started = 0, same_server = 0;
        for (const auto& [key, other] : calls) {
            if (!other->started) continue;
            ++started;
            same_server += !call.server.empty() && other->server == call.server;
        }
        return started < limits.running_calls && running.load() < limits.threads &&
               same_server < limits.calls_per_server;
    }

    // Starts the waiting calls the limits now leave room for, in arrival order.
    void pump_locked() {
        // A call whose server is full is stepped over, not waited for, so later calls to other
        // servers can start ahead of it.
        for (auto it = queue.begin(); it != queue.end();) {
            const auto call = *it;
            if (call->settled) {
                it = queue.erase(it);
            } else if (may_start_locked(*call)) {
                it = queue.erase(it);
                launch_locked(call);
            } else {
                ++it;
            }
        }
    }

    void launch_locked(const std::shared_ptr<Call>& call);

    void settle(const Slot& slot, std::optional<std::string> answer) {
        std::lock_guard guard(mutex);
        settle_locked(slot, std::move(answer));
    }

    // The call's answer, unless it was already answered (cancelled, or its time was up).
    void finish(const std::shared_ptr<Call>& call, std::optional<std::string> answer) {
        std::lock_guard guard(mutex);
        if (call->settled) return;
        call->settled = true;
        if (auto it = calls.find(call->key); it != calls.end() && it->second == call) calls.erase(it);
        settle_locked(call->slot, std::move(answer));
        // This frees a place among the started calls, but `running` still counts the thread, so
        // the thread pumps once more when it ends.
        pump_locked();
    }
};

Server::Server(BindingSource& source, std::shared_ptr<AuditPins> pins, Sink sink, Limits limits)
    : state_(std::make_shared<State>(source, std::move(pins), limits, std::move(sink))) {}

std::string Server::too_large() { return refuse(nullptr, k_invalid_request, "Invalid Request: the message is too large"); }

bool Server::waiting() const {
    std::lock_guard guard(state_->mutex);
    return !state_->calls.empty();
}

std::size_t Server::running() const { return state_->running.load(); }

bool Server::gone() const {
    std::lock_guard guard(state_->mutex);
    return state_->gone;
}

// Cleared without a pump, as nothing queued may start any more. The threads are left to notice
// their flag, and their later `finish` finds the call settled.
void Server::stop_all() {
    std::lock_guard guard(state_->mutex);
    for (auto& [key, call] : state_->calls) {
        call->settled = true;
        call->abandoned->store(true);
        const ToolOutput out{call->waits_on + ": zv-mcp stopped before the answer came, as its input ended", true};
        state_->settle_locked(call->slot, tool_reply(call->id, out));
    }
    state_->calls.clear();
    state_->queue.clear();
}

// Settles the calls whose deadline has come, waiting or running, and returns the earliest deadline
// left so the caller knows how long it may sleep; none means no call is open.
std::optional<Instant> Server::expire(Instant now) {
    std::lock_guard guard(state_->mutex);
    std::optional<Instant> next;
    for (auto it = state_->calls.begin(); it != state_->calls.end();) {
        const auto call = it->second;
        if (call->deadline > now) {
            if (!next || call->deadline < *next) next = call->deadline;
            ++it;
            continue;
        }
        it = state_->calls.erase(it);
        call->settled = true;
        call->abandoned->store(true);
        const ToolOutput out{call->waits_on + ": no answer within " + seconds_text(state_->limits.call_time) +
                                 ", so the call was stopped; the storage server may be slow or unreachable. "
                                 "Try again later, and check that the server is up if this keeps happening.",
                             true};
        state_->settle_locked(call->slot, tool_reply(call->id, out));
    }
    // A call given up on no longer holds its place: its transfer is stopped.
    state_->pump_locked();
    return next;
}

void Server::handle(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) {
        state_->settle({}, refuse(nullptr, k_parse_error, "Parse error: " + parsed.error().message));
        return;
    }
    const RawJson& message = *parsed;
    // An empty array is no batch; `process` refuses it as a single message.
    if (!message.is_array() || message.empty()) {
        state_->process(message, {});
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->answers.resize(message.size());
    // One more than its members, so the batch is not sent before the last member was read.
    batch->open = message.size() + 1;
    for (std::size_t i = 0; i < message.size(); ++i) state_->process(message[i], Slot{batch, i});
    std::lock_guard guard(state_->mutex);
    state_->one_done_locked(*batch);
}

void Server::State::process(const RawJson& message, const Slot& slot) {
    const bool in_batch = slot.batch != nullptr;
    if (!message.is_object()) {
        settle(slot, refuse(nullptr, k_invalid_request,
                            message.is_array() && !in_batch ? "Invalid Request: a batch holds at least one message"
                                                            : "Invalid Request: a message is a JSON object"));
        return;
    }
    const auto id_it = message.find("id");
    const bool has_id = id_it != message.end();
    const auto method_it = message.find("method");
    if (method_it == message.end()) {
        // A response to a request of ours; this server sends none, so there is nothing to match.
        if (has_id && (message.contains("result") || message.contains("error"))) return settle(slot, std::nullopt);
        return settle(slot, refuse(has_id && valid_id(*id_it) ? Json(*id_it) : Json(nullptr), k_invalid_request,
                                   "Invalid Request: no method"));
    }
    // A notification is told by the absence of `id`; an `id` of null is present and is refused
    // here.
    if (has_id && !valid_id(*id_it))
        return settle(slot, refuse(nullptr, k_invalid_request, "Invalid Request: an id is a string or an integer"));
    const Json id = has_id ? Json(*id_it) : Json(nullptr);
    // A fault in a notification is answered by nothing.
    const auto invalid = [&](std::string text) {
        settle(slot, has_id ? std::optional(refuse(id, k_invalid_request, "Invalid Request: " + std::move(text)))
                            : std::nullopt);
    };
    const auto version = message.find("jsonrpc");
    if (version == message.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
        return invalid("jsonrpc must be \"2.0\"");
    if (!method_it->is_string()) return invalid("method must be a string");
    const std::string& method = method_it->get_ref<const std::string&>();

    static const RawJson k_no_params = RawJson::object();
    const auto params_it = message.find("params");
    if (params_it != message.end() && !params_it->is_object() && !params_it->is_array())
        return invalid("params must be structured");
    // Array params pass the check above but are read as empty, since the methods here look their
    // params up by name.
    const RawJson& params = params_it != message.end() && params_it->is_object() ? *params_it : k_no_params;

    // No method but the cancellation acts on a notification: a `tools/call` without an id is not
    // run.
    if (!has_id) {
        if (method == "notifications/cancelled") cancel(params);
        return settle(slot, std::nullopt);
    }

    if (method == "initialize") {
        if (in_batch) return invalid("initialize cannot be part of a batch");
        const auto asked = params.find("protocolVersion");
        if (asked == params.end() || !asked->is_string())
            return settle(slot, refuse(id, k_invalid_params, "Invalid params: protocolVersion must be a string"));
        return settle(slot, reply(id, initialize_result(params)));
    }
    if (method == "ping") return settle(slot, reply(id, Json::object()));
    if (method == "tools/list") {
        // The whole list fits one page, so no cursor was ever handed out.
        if (const auto cursor = params.find("cursor"); cursor != params.end() && !cursor->is_null())
            return settle(slot, refuse(id, k_invalid_params, "Invalid params: unknown cursor"));
        return settle(slot, reply(id, Json{{"tools", tool_list()}}));
    }
    if (method == "tools/call") return start_call(id, params, slot);
    settle(slot, refuse(id, k_method_not_found, "Method not found: " + shown(method)));
}

void Server::State::start_call(const Json& id, const RawJson& params, const Slot& slot) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        return settle(slot, refuse(id, k_invalid_params, "Invalid params: name must be a string"));
    const auto arguments = params.find("arguments");
    RawJson args = arguments == params.end() || arguments->is_null() ? RawJson::object() : *arguments;

    // Asked anew for each call, on the thread that runs `handle`; the call keeps this `Bindings`
    // even if the file is loaded again before it ends.
    auto bindings = source.current();
    if (!bindings) {
        const auto remedy = source.remedy();
        return settle(slot, tool_reply(id, ToolOutput{bindings.error() + (remedy ? "; " + *remedy : ""), true}));
    }

    auto call = std::make_shared<Call>();
    call->key = id_key(id);
    call->id = id;
    call->slot = slot;
    call->deadline = platform::clock::system().instant() + limits.call_time;
    call->waits_on = shown(name->get_ref<const std::string&>());
    if (const auto env = args.is_object() ? args.find("env") : args.end(); env != args.end() && env->is_string()) {
        call->waits_on += " on " + shown(env->get_ref<const std::string&>());
        if (const Binding* b = (*bindings)->find(env->get<std::string>())) {
            call->server = b->server;
            call->waits_on += " (" + b->server + ")";
        }
    }
    call->bindings = std::move(*bindings);
    call->tool = name->get<std::string>();
    call->args = std::move(args);
    std::lock_guard guard(mutex);
    // The id is the only handle a cancellation has, so two open calls may not share one. It is
    // free again once its call is settled.
    if (calls.contains(call->key))
        return settle_locked(slot, refuse(id, k_invalid_request,
                                          "Invalid Request: id " + shown(call->key) + " is taken by a call still running"));
    calls.emplace(call->key, call);
    queue.push_back(call);
    pump_locked();
    // The pump ran first, so a call that can start is never refused for a full queue. If it did
    // not start it is still the last in `queue`, as the pump only removes entries, and `pop_back`
    // below takes out exactly this one.
    if (call->started || queue.size() <= limits.waiting_calls) return;
    // No room to wait either: refused at once, as the client can try again later.
    queue.pop_back();
    calls.erase(call->key);
    call->settled = true;
    settle_locked(slot, tool_reply(id, ToolOutput{"already waiting on " + std::to_string(calls.size()) +
                                                      " calls to storage servers; try again when one has ended",
                                                  true}));
}

void Server::State::launch_locked(const std::shared_ptr<Call>& call) {
    call->started = true;
    // Counted under the lock before the thread exists, so the pump's next check already sees it;
    // the catch below takes it back when no thread can be made.
    ++running;
    try {
        // The new thread may end its tool call at once, but then waits in `finish` for the lock
        // the launcher still holds.
        std::thread([state = shared_from_this(), call = call]() mutable {
            std::optional<std::string> answer;
            try {
                AbandonScope scope(call->abandoned);
                const ToolContext ctx{*call->bindings, *state->pins};
                auto out = call_tool(ctx, call->tool, call->args);
                answer = out ? tool_reply(call->id, *out)
                             : refuse(call->id, k_invalid_params, "Invalid params: " + out.error().message);
            } catch (const std::exception&) {
                answer = tool_reply(call->id, ToolOutput{"the call failed inside zv-mcp; try again", true});
            }
            state->finish(call, std::move(answer));
            // Its clients and their connections go before the count does: once it reads zero
            // the process may end.
            call->bindings.reset();
            call.reset();
            std::lock_guard guard(state->mutex);
            --state->running;
            state->pump_locked();
        }).detach();
    } catch (const std::system_error&) {
        --running;
        // `started` stays true, which tells `start_call` that the call was dealt with.
        call->settled = true;
        calls.erase(call->key);
        settle_locked(call->slot,
                      tool_reply(call->id, ToolOutput{"could not start the call (no thread to spare); try again", true}));
    }
}

void Server::State::cancel(const RawJson& params) {
    const auto asked = params.find("requestId");
    if (asked == params.end() || !valid_id(*asked)) return;
    // A request that is unknown or already answered is left alone. The key is built as in
    // `start_call`, so the id must have the same JSON type.
    std::lock_guard guard(mutex);
    const auto it = calls.find(id_key(*asked));
    if (it == calls.end()) return;
    const auto call = it->second;
    calls.erase(it);
    call->settled = true;
    call->abandoned->store(true);
    // An empty answer still has to be settled: in a batch it closes the member's place, or the
    // array would never be sent.
    settle_locked(call->slot, std::nullopt);
    pump_locked();
}

}  // namespace zv::mcp
