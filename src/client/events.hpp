#pragma once
// The event sink: long or noteworthy work is reported here instead of being printed. The library
// never formats these; the command line and the web UI install sinks that do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zv::client::events {

struct Progress {
    // Raised just before a proof of work above difficulty 16 is solved.
    struct ProofOfWork {
        std::string label;
        std::uint8_t difficulty = 0;
    };
    struct Deleted {
        std::string path;
    };
    struct Relinked {
        std::string child;
        std::string parent;
    };
    struct Rekeying {
        std::string path;
        std::string kit;
        std::size_t environments = 0;
        std::size_t tokens = 0;
    };
    // A rekey step completed and was saved: "created", "migrated", "linked" or "retired".
    struct RekeyAdvanced {
        std::string path;
        std::string step;
    };
    std::variant<ProofOfWork, Deleted, Relinked, Rekeying, RekeyAdvanced> value;
};

struct Warning {
    struct KeepAliveFailed {
        std::string path;
        std::string error;
    };
    struct OpenFailed {
        std::string path;
        std::string error;
        bool vault_gone = false;
        // Gone because its owner deleted it: a repair cannot make it again.
        bool vault_deleted = false;
    };
    struct ChildTooDeep {
        std::string parent;
        std::string child;
    };
    struct SealedKeyFails {
        std::string path;
        std::string error;
    };
    struct RelinkFailed {
        std::string child;
        std::string parent;
        std::string error;
    };
    struct Detached {
        std::string path;
        std::string parent;
    };
    // An environment added below a rekeyed node while the rekey ran: it keeps its old key.
    struct KeptOldKey {
        std::string path;
        std::string root;
    };
    // A token revoked without rotating the vault: the keys it held still open what they opened.
    struct Revoked {
        std::string vault;
        std::string token;
        std::string scope;
        std::string held;
    };
    // The server refused for its rate limit and named a wait; the call waits and tries again.
    // Raised once per client and its clones.
    struct RateLimited {
        std::uint64_t seconds = 0;
    };
    std::variant<KeepAliveFailed, OpenFailed, ChildTooDeep, SealedKeyFails, RelinkFailed, Detached,
                 Revoked, KeptOldKey, RateLimited>
        value;
};

// Implementations are shared between clients and called from several threads at once.
class Events {
public:
    virtual ~Events() = default;
    virtual void progress(const Progress& progress) const = 0;
    // `vault` is the name shown to the user, `at` the expiry in Unix seconds.
    virtual void expiry(std::string_view vault, std::int64_t at) const = 0;
    virtual void warning(const Warning& warning) const = 0;
};

using SharedEvents = std::shared_ptr<const Events>;

class NoEvents final : public Events {
public:
    void progress(const Progress&) const override {}
    void expiry(std::string_view, std::int64_t) const override {}
    void warning(const Warning&) const override {}
};

// One stateless sink that every client without its own may share.
SharedEvents no_events();

}  // namespace zv::client::events
