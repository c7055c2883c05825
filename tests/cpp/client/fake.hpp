/*
 * Lets client code run without a network or real keys, and lets a test inspect afterwards what was
 * sent and signed. Each send copies the request into a Sent, stores it, and then passes that same
 * record to the script, whose result becomes the reply. The log is guarded by a mutex, but the
 * signing record is not, so one FakeKeys should be used by one thread at a time.
 */
#pragma once
// A transport that records what it is given and answers from a script, and a credential that
// signs with fixed parameters while recording what it was asked to sign.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/api.hpp"
#include "client/transport.hpp"

namespace zv::client::test {

// Holds its own strings, so a record stays readable after the request it was taken from is gone.
// An absent header stays nullopt and is distinct from an empty one.
struct Sent {
    transport::Method method;
    std::string path;
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    std::optional<std::string> authorization;
    std::optional<std::string> body;
};

using Script = std::function<std::expected<transport::Response, transport::TransportError>(const Sent&)>;

inline transport::Response response(std::uint16_t status, std::string_view body,
                                    std::optional<std::string> expires_at = std::nullopt) {
    // The values are matched to fields by position, so this line depends on the order of the
    // fields in Response.
    return {crypto::Bytes(body.begin(), body.end()), std::nullopt, std::move(expires_at), status};
}

class FakeTransport final : public transport::Transport {
public:
    explicit FakeTransport(Script script) : script_(std::move(script)) {}

    std::expected<transport::Response, transport::TransportError> send(
        const transport::Request& r) const override {
        Sent s{r.method, std::string(r.path), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        if (r.if_match) s.if_match = std::string(*r.if_match);
        if (r.if_none_match) s.if_none_match = std::string(*r.if_none_match);
        if (r.authorization) s.authorization = std::string(*r.authorization);
        if (r.body) s.body = std::string(r.body->begin(), r.body->end());
        {
            // The lock covers only the append. The script runs after it is released, so it may
            // call sent() without deadlock, but a script with its own state must guard that state
            // if sends overlap.
            std::lock_guard lock(mutex_);
            sent_.push_back(s);
        }
        return script_(s);
    }

    // Returns a copy taken under the lock, so later sends do not change what the caller holds.
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    Script script_;
    mutable std::mutex mutex_;
    mutable std::vector<Sent> sent_;
};

// Entries at the same index in asked, bodies and times belong to the same signing call. The
// members are mutable because signing is const.
struct FakeKeys {
    proto::sig::SigParams params;
    mutable std::vector<proto::sig::RequestParts> asked;
    mutable std::vector<std::string> bodies;
    mutable std::vector<std::int64_t> times;

    proto::sig::SigParams sign_request(const proto::sig::RequestParts& parts, std::int64_t ts) const {
        asked.push_back(parts);
        bodies.emplace_back(parts.body.begin(), parts.body.end());
        times.push_back(ts);
        return params;
    }
};

}  // namespace zv::client::test
