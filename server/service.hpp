#pragma once
// The API of zv-server over one store: authentication, dispatch and housekeeping.
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "server/core.hpp"
#include "server/routes.hpp"

namespace zv::server {

class Service {
public:
    // What went wrong with no request to answer, for the server's log.
    using Warn = std::function<void(const std::string&)>;

    Service(const Options& options, store::Store& store, Warn warn = {});

    // Loads what must survive restarts (the challenge key, recent nonces); an error text when the
    // database fails.
    [[nodiscard]] std::expected<void, std::string> init();
    // Answers at once, or returns none and answers through `later` (a record read, whose reply
    // waits for its audit row's group commit without holding the thread).
    std::optional<http::Response> handle(const http::Request& request, const http::Later& later);
    std::size_t body_cap(const std::string& method, const std::string& path) const;
    // Decides on a request from its head before its body is read: an unknown endpoint, a body
    // over the endpoint's limit, a client over its rate, or (for a body) a request that is not
    // signed by a known owner or token with a fresh time is refused before it takes memory. An
    // admitted signed head is given its credential, by which body memory is shared out.
    std::optional<http::Response> admit(http::Request& head, std::uint64_t length);
    // The error record of a refusal the HTTP layer makes on its own.
    static http::Response fault(http::Fault fault, const std::string& message);
    // Expires idle vaults and forgets nonces and challenges that can no longer be used; what
    // failed, for the server's log.
    [[nodiscard]] std::optional<std::string> housekeeping();
    // The same on the server's own schedule, where no one waits for the outcome: a failed pass
    // goes to the log.
    void scheduled_housekeeping();

private:
    std::optional<http::Response> dispatch(const http::Request& request, const Route& route, const http::Later& later);
    // `also` reads what the operation needs in the same snapshot as the caller's vault and token.
    [[nodiscard]] std::expected<Caller, Refusal> authenticate(const http::Request& request,
                                                const std::function<void(store::ReadTx&, const Caller&)>& also = {});
    // Whether the credential a request claims has no requests left: only verified requests empty
    // one, so the claim may be trusted this far.
    bool credential_spent(const http::Request& request, const Route& route);
    // Charges a request whose signature verified to its credential instead of its address.
    std::optional<Refusal> charge(const http::Request& request, const Caller& caller);
    // Stores the nonce of a request signed ahead of the server's clock before it is served.
    std::optional<Refusal> remember_ahead(const Caller& caller, std::int64_t now);
    http::Response test_clock(const http::Request& request);
    http::Response test_expire(const http::Request& request);

    Warn warn_;
    Clock clock_;
    // Reads leave no nonce on disk, so a read signed by then may have been served before a restart.
    std::int64_t started_at_ = std::numeric_limits<std::int64_t>::min();
    ReplayWindow replay_;
    Activity activity_;
    Guards guards_;
    Env env_;
};

// Deletes a vault for idleness inside a write transaction, with its audit row; `force` skips the
// idleness check (the test control). Whether it was deleted, or why nothing may be kept.
[[nodiscard]] std::expected<bool, Refusal> expire_vault(Env& env, store::WriteTx& tx, const store::Id16& vault,
                                                        bool force);

}  // namespace zv::server
