#pragma once
// The API of zv-server over one store: authentication, dispatch and housekeeping.
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "server/core.hpp"
#include "server/routes.hpp"

namespace zv::server {

class Service {
public:
    Service(const Options& options, store::Store& store);

    // Loads what must survive restarts (the challenge key, recent nonces); an error text when the
    // database fails.
    std::expected<void, std::string> init();
    http::Response handle(const http::Request& request);
    std::size_t body_cap(const std::string& method, const std::string& path) const;
    // Expires idle vaults and forgets nonces and challenges that can no longer be used.
    void housekeeping();

private:
    http::Response dispatch(const http::Request& request, const Route& route);
    // `also` reads what the operation needs in the same snapshot as the caller's vault and token.
    std::expected<Caller, Refusal> authenticate(const http::Request& request,
                                                const std::function<void(store::ReadTx&, const Caller&)>& also = {});
    // A record read in one write transaction, for a caller whose key is already known; none
    // when the request must take the general path.
    std::optional<http::Response> fast_read(const http::Request& request, const Route& route);
    http::Response test_clock(const http::Request& request);
    http::Response test_expire(const http::Request& request);

    // The verifying keys of callers that authenticated before: a vault's owner key or a token's
    // key. A hit is only a hint; the transaction that serves the request checks it again.
    class Keys {
    public:
        using Who = std::array<std::uint8_t, 33>;  // vault id, token id (zero for the owner), token flag
        static Who who(const proto::sig::SigParams& sig);
        std::optional<store::Id32> find(const Who& who) const;
        void put(const Who& who, const store::Id32& key);

    private:
        struct Hash {
            std::size_t operator()(const Who& w) const noexcept;
        };
        mutable std::shared_mutex mu_;
        std::unordered_map<Who, store::Id32, Hash> map_;
    };

    Clock clock_;
    Keys keys_;
    ReplayWindow replay_;
    Activity activity_;
    Env env_;
};

// Deletes a vault for idleness inside a write transaction, with its audit row; `force` skips the
// idleness check (the test control).
bool expire_vault(Env& env, store::WriteTx& tx, const store::Id16& vault, bool force);

}  // namespace zv::server
