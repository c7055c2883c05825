/*
 * Turns the ways a server call can fail into readable text, a stable code word and finally the
 * library's own error. A refusal starts as raw bytes: refusal reads them through LooseError::read
 * and falls back to the HTTP status where the body gives no code or message. ApiError derives its
 * text and code word from the case it holds, and to_error builds the library error from these.
 * Version conflicts and clients that could not be built have converters of their own.
 */
#include "client/api_error.hpp"

#include <memory>

#include "client/api.hpp"
#include "client/http.hpp"
#include "error/error.hpp"

namespace zv::client::api {

namespace {

constexpr std::string_view k_required_protocol = "1";
// Deeper bodies are not error bodies; the bound keeps a hostile reply from exhausting the stack.
constexpr int k_max_depth = 128;

std::string http_status(std::uint16_t status) { return "HTTP " + std::to_string(status); }

// A code holds either a known value or the raw word, so the dereference is valid once get()
// returns null. A word this client does not know is passed on as received.
std::string code_text(const Code& code) {
    if (const auto* known = code.get()) return std::string(known->word());
    return *code.unknown_word();
}

// Thrown by the parser callback to stop a parse midway. It is no nlohmann exception, so read needs
// a separate catch for it.
struct Unreadable {};

}  // namespace

std::string ApiError::to_string() const {
    // One overload per case of the variant: a new case needs one here and in stable_code.
    struct Visit {
        std::string operator()(const Transport& e) const { return e.error.to_string(); }
        std::string operator()(const Server& e) const {
            std::string code = e.code ? code_text(*e.code) : http_status(e.status);
            return "the server refused (" + code + "): " + e.message;
        }
        std::string operator()(const UnsupportedProtocol& e) const {
            std::string offered;
            for (const auto& name : e.offered) {
                if (!offered.empty()) offered += ", ";
                offered += name;
            }
            // Offers "2" and "3" read as "2, 3"; an empty list would leave a gap in the sentence.
            if (e.offered.empty()) offered = "none";
            return "the server does not speak zemlar-vault protocol " + std::string(k_required_protocol) +
                   " (it offers " + offered + "); use a client that speaks one of those";
        }
        std::string operator()(const Unexpected& e) const {
            return "the server sent an unexpected response: " + e.message;
        }
        std::string operator()(const Encode& e) const { return "could not encode the request: " + e.message; }
    };
    return visit(Visit{});
}

std::string ApiError::stable_code() const {
    struct Visit {
        std::string operator()(const Transport&) const { return "unreachable"; }
        std::string operator()(const Server& e) const {
            // Without a code, status 503 becomes "http_503", a single word, where to_string writes
            // "HTTP 503".
            return e.code ? code_text(*e.code) : "http_" + std::to_string(e.status);
        }
        std::string operator()(const UnsupportedProtocol&) const { return "unsupported_protocol"; }
        std::string operator()(const Unexpected&) const { return "error"; }
        std::string operator()(const Encode&) const { return "error"; }
    };
    return visit(Visit{});
}

// False for other failures, for a refusal without a code and for a word this client does not know.
bool ApiError::is(proto::api::ErrorCode::Value code) const noexcept {
    const Server* s = server();
    if (s == nullptr || !s->code) return false;
    const auto* known = s->code->get();
    return known != nullptr && known->value() == code;
}

std::optional<LooseError> LooseError::read(crypto::ByteView body) {
    LooseError out;
    bool seen_error = false;
    bool seen_message = false;
    // Only the two members this reader knows may not repeat; others are passed over.
    auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth > k_max_depth) throw Unreadable{};
        // Depth 1 means a key of the outermost object, so {"error":{"message":"a"},"message":"b"}
        // does not count as a repeat.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // For other keys this binds to seen_message, but the name test below keeps it from
            // being read or set.
            bool& seen = key == "error" ? seen_error : seen_message;
            if (key == "error" || key == "message") {
                if (seen) throw Unreadable{};
                seen = true;
            }
        }
        // Returning false would make the parser drop the value.
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body.begin(), body.end(), check);
    } catch (const Unreadable&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    // A member that is JSON null still counts as present: the optional then holds a null value.
    if (auto it = doc.find("error"); it != doc.end()) out.error = std::move(*it);
    if (auto it = doc.find("message"); it != doc.end()) out.message = std::move(*it);
    return out;
}

// Works for a body of any kind. An HTML page with status 502 leaves the code empty and the message
// "HTTP 502", so stable_code gives "http_502".
ApiError::Server refusal(std::uint16_t status, crypto::ByteView body) {
    ApiError::Server out;
    out.status = status;
    auto loose = LooseError::read(body);
    if (loose && loose->error) {
        // A string, or an object whose "kind" is a string, names the code; anything else none.
        const nlohmann::json* word = &*loose->error;
        if (word->is_object()) {
            auto it = word->find("kind");
            word = it != word->end() ? &*it : nullptr;
        }
        if (word != nullptr) {
            // A value that cannot be read as a code is passed over, leaving the code empty rather
            // than failing the refusal.
            if (auto code = Code::read_json(*word, "error")) out.code = std::move(*code);
        }
    }
    if (loose && loose->message && loose->message->is_string())
        out.message = loose->message->get<std::string>();
    else
        out.message = http_status(status);
    return out;
}

}  // namespace zv::client::api

// The library error made from the client's own errors.
namespace zv::client::api {

namespace {

using error::Cause;
using error::Error;
using error::Expected;
using error::TextCause;

std::string prefixed(const std::optional<std::string_view>& context, const std::string& text) {
    if (!context) return text;
    return std::string(*context) + ": " + text;
}

}  // namespace

Error to_error(const ApiError& e, std::optional<std::string_view> context) {
    if (const auto* t = e.get_if<ApiError::Transport>()) {
        std::shared_ptr<const Cause> source = t->error.source;
        // A transport failure without a cause gets its own text as one, so the resulting error has
        // a non-null source.
        if (!source) source = std::make_shared<TextCause>(t->error.to_string());
        return Error::Transport{t->error.server, prefixed(context, t->error.to_string()), std::move(source)};
    }
    if (const auto* s = e.server()) {
        return Error::refused(e.stable_code(), s->status, prefixed(context, e.to_string()));
    }
    if (e.is<ApiError::UnsupportedProtocol>()) {
        return Error::Invalid{"unsupported_protocol", prefixed(context, e.to_string())};
    }
    // A reply that cannot be read names its vault like every other fault of the server's.
    if (e.is<ApiError::Unexpected>()) return Error::Other{prefixed(context, e.to_string())};
    // Only Encode is left at this point; it arose before anything was sent, and its text goes
    // without the context.
    return Error::Other{e.to_string()};
}

// The precondition tells what the caller expected: Live with version 4 becomes "at 4", anything
// else "absent". The current version is passed on as given, even when empty.
Error conflict_error(std::string name, const Pre& pre, std::optional<std::uint64_t> current, bool deletion) {
    const auto* live = std::get_if<Pre::Live>(&pre.value);
    return Error::conflict(std::move(name), live ? Expected::at(live->version) : Expected::absent(), current, deletion);
}

}  // namespace zv::client::api

namespace zv::client::http {

// Whatever is not InvalidServer is reported as a proxy fault, so a further case would need its own
// branch.
error::Error to_error(const BuildError& e) {
    if (e.is<BuildError::InvalidServer>()) return error::Error::Invalid{"invalid_server", e.to_string()};
    return error::Error::Invalid{"invalid_proxy", e.to_string()};
}

}  // namespace zv::client::http
