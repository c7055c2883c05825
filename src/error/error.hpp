#pragma once
// The one error that leaves the core library: a final message, a stable code and a kind.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/one_of.hpp"
#include "proto/audit_chain.hpp"
#include "proto/integrity.hpp"

namespace zv::error {

// Eight kinds, in this order; their words are what the Python binding raises with.
enum class Kind { Auth, Forbidden, NotFound, Conflict, Transport, Invalid, Integrity, Error };
std::string_view word(Kind kind) noexcept;
// By exact, case-sensitive comparison of the whole code.
Kind kind_of(std::string_view code) noexcept;
// One of the 31 codes a server refuses with.
bool is_server_code(std::string_view code) noexcept;

// What a conditional write believed to be current.
class Expected {
public:
    static Expected absent() { return Expected(std::nullopt); }
    static Expected at(std::uint64_t version) { return Expected(version); }
    bool is_absent() const noexcept { return !version_; }
    // Only meaningful when not absent.
    std::uint64_t version() const noexcept { return version_.value_or(0); }
    // "no existing record" or "version {}".
    std::string to_string() const;
    // Absent or Version(n).
    std::string debug() const;
    friend bool operator==(const Expected&, const Expected&) = default;

private:
    explicit Expected(std::optional<std::uint64_t> v) : version_(v) {}
    std::optional<std::uint64_t> version_;
};

struct IntegrityFailureCases {
    struct BadSignature {
        std::string noun;
        friend bool operator==(const BadSignature&, const BadSignature&) = default;
    };
    struct KeyMismatch {
        std::string noun;
        friend bool operator==(const KeyMismatch&, const KeyMismatch&) = default;
    };
    struct BindingMismatch {
        std::string noun;
        friend bool operator==(const BindingMismatch&, const BindingMismatch&) = default;
    };
    // The rollbacks an integrity check finds, as it found them.
    using VersionRollback = proto::integrity::IntegrityError::VersionRollback;
    using GenerationRollback = proto::integrity::IntegrityError::GenerationRollback;
    struct AuditMismatch {
        friend bool operator==(const AuditMismatch&, const AuditMismatch&) = default;
    };
    using Variant =
        std::variant<BadSignature, KeyMismatch, BindingMismatch, VersionRollback, GenerationRollback, AuditMismatch>;
};

class IntegrityFailure : public base::OneOf<IntegrityFailureCases> {
public:
    using OneOf::OneOf;

    // The failure an integrity check's error stands for.
    static IntegrityFailure from(const proto::integrity::IntegrityError& e);

    std::string_view code() const noexcept;
    std::string debug() const;
};

// A lower error kept behind Transport and Store: shared, immutable, safe to hand to another
// thread. Lower layers derive their error types from it (or wrap them) to join the chain.
class Cause {
public:
    virtual ~Cause() = default;
    virtual std::string message() const = 0;
    virtual std::shared_ptr<const Cause> source() const { return nullptr; }
};

// A cause that is only a text, optionally with its own cause.
class TextCause final : public Cause {
public:
    explicit TextCause(std::string message, std::shared_ptr<const Cause> source = nullptr)
        : message_(std::move(message)), source_(std::move(source)) {}
    std::string message() const override { return message_; }
    std::shared_ptr<const Cause> source() const override { return source_; }

private:
    std::string message_;
    std::shared_ptr<const Cause> source_;
};

// A cause's message, then ": " and the message of each cause along its sources.
std::string chain(const Cause& cause);
// An optional cause in debug form: Some("{its chain}") or None.
std::string debug(const std::shared_ptr<const Cause>& cause);

struct ErrorCases {
    struct Invalid {
        std::string code;
        std::string message;
    };
    struct Auth {
        std::string code;
        std::string message;
    };
    struct Forbidden {
        std::string message;
    };
    struct NotFound {
        std::string message;
    };
    struct VaultNotFound {
        std::string label;
        std::string message;
        // The server says its owner deleted it: it is never made again at that id.
        bool deleted = false;
    };
    struct UnknownPath {
        std::string path;
        std::optional<std::string> suggestion;
        bool project_known = false;
        std::string message;
    };
    struct Conflict {
        std::string name;
        Expected expected;
        std::optional<std::uint64_t> current;
        std::string message;
    };
    struct StaleGeneration {
        std::string label;
        std::string message;
    };
    struct Integrity {
        IntegrityFailure failure;
        std::string message;
    };
    struct Server {
        std::string code;
        std::uint16_t status = 0;
        std::string message;
    };
    struct Transport {
        std::string server;
        std::string message;
        std::shared_ptr<const Cause> source;
    };
    struct Store {
        std::string message;
        std::shared_ptr<const Cause> source;
    };
    struct Other {
        std::string message;
    };
    using Variant = std::variant<Invalid, Auth, Forbidden, NotFound, VaultNotFound, UnknownPath, Conflict,
                                 StaleGeneration, Integrity, Server, Transport, Store, Other>;
};

class Error : public base::OneOf<ErrorCases> {
public:
    using OneOf::OneOf;

    // The final message, every context already joined in. Display and to_string are this.
    const std::string& message() const noexcept;
    std::string to_string() const { return message(); }
    // The variant's name and its fields by name, in declared order.
    std::string debug() const;
    // The stable snake_case code.
    std::string code() const;
    Kind kind() const noexcept;
    // Store and Transport yield their underlying error; the others none.
    std::shared_ptr<const Cause> source() const;

    // The same variant and fields with the message "{context}: {message}".
    static Error context(Error error, std::string_view context);
    static Error other(std::string message);
    // Integrity with the mapped failure and "{context}: integrity check failed: {message}".
    static Error integrity(std::string_view context, const proto::integrity::IntegrityError& e);
    // A write whose precondition no longer holds on the server.
    static Error conflict(std::string name, Expected expected, std::optional<std::uint64_t> current, bool deletion);
    // A server's refusal with its stable code (a known word, an unknown word or "http_{}"), the
    // HTTP status and the final message: Auth, Forbidden or NotFound by the code's kind, else Server.
    static Error refused(std::string code, std::uint16_t status, std::string message);
    // An audit chain that does not verify: "{context}: {chain error}"; a head that does not match
    // its rows is a binding mismatch, an unknown action or actor needs a newer client, every other
    // fault is an audit mismatch.
    static Error audit_chain(const proto::audit::ChainError& e, std::string_view context);
};

// The error's message, then ": " and the message of each error along its source chain.
std::string chain(const Error& error);

}  // namespace zv::error
