#include "client/api.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/http.hpp"
#include "platform/interrupt.hpp"
#include "proto/codec.hpp"

namespace zv::client::api {

namespace {

constexpr std::string_view k_capabilities_path = "/v1/capabilities";
// How long one call waits, in all, for a server's rate limit before it gives up.
constexpr std::chrono::seconds k_max_wait{60};

// A "retry-after" of delay seconds (the date form is not used by our server and is not waited for).
std::optional<std::chrono::seconds> retry_after(std::string_view text) {
    text = proto::codec::trim_white_space(text);
    std::uint32_t secs = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::chrono::seconds(secs);
}

// Sleeps for `d` unless Ctrl-C comes first; false when it did.
bool pause(std::chrono::seconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (platform::interrupt::requested()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    return !platform::interrupt::requested();
}

}  // namespace

// Shared by a client and its clones: whether a wait for the server's rate limit was announced.
struct Api::Waiting {
    std::atomic<bool> announced{false};
};

// Filled once, with a document or with its absence; errors leave it empty.
struct Api::CapabilitiesCell {
    std::mutex mutex;
    std::optional<std::optional<proto::api::Capabilities>> value;
};

std::pair<std::string_view, std::string> Pre::header() const {
    if (const auto* live = std::get_if<Live>(&value)) return {"if-match", std::to_string(live->version)};
    return {"if-none-match", "*"};
}

std::optional<std::int64_t> parse_expiry(std::string_view text) {
    text = proto::codec::trim_white_space(text);
    // from_chars takes a leading "-" but not a "+".
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Api Api::shared(transport::SharedTransport transport) {
    Api api;
    api.transport = std::move(transport);
    api.events = events::no_events();
    api.capabilities_cell_ = std::make_shared<CapabilitiesCell>();
    api.waiting_ = std::make_shared<Waiting>();
    return api;
}

std::expected<Reply, ApiError> Api::call(transport::Method method, std::string_view path,
                                         std::optional<crypto::ByteView> body, const Auth& auth,
                                         const std::optional<Pre>& pre) const {
    transport::Request request;
    request.method = method;
    request.path = path;
    request.body = body;

    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    if (pre) {
        auto [name, value] = pre->header();
        (name == "if-match" ? if_match : if_none_match) = std::move(value);
    }
    if (if_match) request.if_match = *if_match;
    if (if_none_match) request.if_none_match = *if_none_match;

    const Signer* signer = nullptr;
    if (const auto* owner = std::get_if<Auth::Owner>(&auth.value)) signer = &owner->signer;
    if (const auto* token = std::get_if<Auth::Token>(&auth.value)) signer = &token->signer;
    // A rate-limit refusal comes before the server acts, so a read, or a write whose precondition
    // stops it from applying twice, may be sent again.
    const bool repeatable = method == transport::Method::Get || pre.has_value();
    std::chrono::seconds waited{0};

    for (;;) {
        // The signature header is wiped when this attempt ends, whatever its outcome; each attempt
        // is signed afresh, since the server takes a nonce only once.
        crypto::Secret authorization;
        if (signer != nullptr) {
            proto::sig::RequestParts parts{std::string(transport::wire_word(method)), std::string(path),
                                           body.value_or(crypto::ByteView{}), if_match, if_none_match};
            auto ts = static_cast<std::int64_t>(client::now());
            std::string header = signer->sign_request(parts, ts).to_header_value();
            authorization = crypto::Secret::take(header);
            request.authorization = authorization.str();
        }

        auto sent = transport->send(request);
        if (!sent) return std::unexpected(ApiError{ApiError::Transport{std::move(sent.error())}});
        transport::Response& response = *sent;
        if (response.status >= 200 && response.status <= 299) {
            std::optional<std::int64_t> expires_at;
            if (response.expires_at) expires_at = parse_expiry(*response.expires_at);
            return Reply{expires_at, std::move(response.body), std::move(response.etag), response.status};
        }
        ApiError refused{refusal(response.status, response.body)};
        if (!repeatable || !refused.is(proto::api::ErrorCode::RateLimited) || !response.retry_after)
            return std::unexpected(std::move(refused));
        auto wait = retry_after(*response.retry_after);
        if (wait) wait = std::max(*wait, std::chrono::seconds(1));  // never a tight loop
        if (!wait || waited + *wait > k_max_wait) return std::unexpected(std::move(refused));
        if (!waiting_->announced.exchange(true))
            events->warning(events::Warning{events::Warning::RateLimited{static_cast<std::uint64_t>(wait->count())}});
        // Ctrl-C ends the wait; the refusal is what the call then fails with.
        if (!pause(*wait)) return std::unexpected(std::move(refused));
        waited += *wait;
    }
}

std::expected<std::optional<proto::api::Capabilities>, ApiError> Api::capabilities() const {
    {
        std::lock_guard lock(capabilities_cell_->mutex);
        if (capabilities_cell_->value) return *capabilities_cell_->value;
    }
    // Not held across the request: concurrent first callers may each ask, the first to store wins.
    std::optional<proto::api::Capabilities> fetched;
    auto reply = call(transport::Method::Get, k_capabilities_path, std::nullopt, Auth::none(), std::nullopt);
    if (reply) {
        auto answer = std::move(*reply).json<proto::api::Capabilities>();
        if (!answer) return std::unexpected(std::move(answer.error()));
        fetched = std::move(answer->value);
    } else {
        const auto* refused = reply.error().server();
        if (refused == nullptr || refused->status != 404) return std::unexpected(std::move(reply.error()));
    }
    std::lock_guard lock(capabilities_cell_->mutex);
    if (!capabilities_cell_->value) capabilities_cell_->value = std::move(fetched);
    return *capabilities_cell_->value;
}

std::expected<void, ApiError> Api::require_protocol() const {
    auto caps = capabilities();
    if (!caps) return std::unexpected(std::move(caps.error()));
    if (!*caps) return {};
    if ((*caps)->speaks_protocol()) return {};
    return std::unexpected(ApiError{ApiError::UnsupportedProtocol{(*caps)->protocols}});
}

}  // namespace zv::client::api

namespace zv::client::http {

// Here rather than beside the transport: the builder's finished product is a client.
std::expected<api::Api, BuildError> ClientBuilder::build() const {
    auto built = build_transport();
    if (!built) return std::unexpected(std::move(built.error()));
    api::Api client = api::Api::shared(std::make_shared<HttpTransport>(std::move(*built)));
    client.events = events ? events : events::no_events();
    return client;
}

}  // namespace zv::client::api
