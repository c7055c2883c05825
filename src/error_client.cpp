// Conversions of the client's, the key layer's and the sealing layer's errors into the library
// error. They live apart from error.cpp so that the error type does not depend on those layers.
#include <memory>

#include "client/api.hpp"
#include "client/api_error.hpp"
#include "client/http.hpp"
#include "error.hpp"
#include "keys/key_error.hpp"
#include "seal/seal_error.hpp"

namespace zv::error {

namespace {

// A missing context leaves the text as it is, but a present, empty one still adds the ": ".
std::string prefixed(const std::optional<std::string_view>& context, const std::string& text) {
    if (!context) return text;
    return std::string(*context) + ": " + text;
}

}  // namespace

Error Error::api(const client::api::ApiError& e, std::optional<std::string_view> context) {
    using client::api::ApiError;
    if (const auto* t = std::get_if<ApiError::Transport>(&e.value)) {
        std::shared_ptr<const Cause> source = t->error.source;
        // A transport error without a cause gets its own text as one, so a Transport made here has
        // a source that is not null.
        if (!source) source = std::make_shared<TextCause>(t->error.to_string());
        return Transport{t->error.server, prefixed(context, t->error.to_string()), std::move(source)};
    }
    if (const auto* s = std::get_if<ApiError::Server>(&e.value)) {
        // refused() sorts by the code, so a server's answer may come out as Auth, Forbidden or
        // NotFound instead of Server.
        return refused(e.stable_code(), s->status, prefixed(context, e.to_string()));
    }
    if (std::holds_alternative<ApiError::UnsupportedProtocol>(e.value)) {
        return Invalid{"unsupported_protocol", prefixed(context, e.to_string())};
    }
    return Other{e.to_string()};
}

// Every case but InvalidServer is reported as "invalid_proxy", so a case added to BuildError would
// land there without notice.
Error Error::build(const client::http::BuildError& e) {
    using client::http::BuildError;
    if (std::holds_alternative<BuildError::InvalidServer>(e.value)) return Invalid{"invalid_server", e.to_string()};
    return Invalid{"invalid_proxy", e.to_string()};
}

Error Error::key(const keys::KeyError& e, std::string_view context) { return keys::to_error(e, context); }

Error Error::seal(const seal::SealError& e, std::string_view context) { return seal::to_error(e, context); }

Error Error::conflict(std::string name, const client::api::Pre& pre, std::optional<std::uint64_t> current,
                      bool deletion) {
    // Live with version 4 becomes "version 4"; any other precondition is taken as the belief that
    // no record exists. The overload that takes an Expected then writes the message.
    const auto* live = std::get_if<client::api::Pre::Live>(&pre.value);
    return conflict(std::move(name), live ? Expected::at(live->version) : Expected::absent(), current, deletion);
}

}  // namespace zv::error
