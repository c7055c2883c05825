#pragma once
// Walking audit rows along their hash chain and checking a fetch against the head verified before.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/one_of.hpp"
#include "json/reader.hpp"
#include "proto/audit.hpp"
#include "proto/ids.hpp"

namespace zv::proto::audit {

// The verified end of a vault's chain.
struct ChainHead {
    std::uint64_t seq = 0;
    ids::Hash32 hash{};
    friend bool operator==(const ChainHead&, const ChainHead&) = default;

    static void fields(auto& self, auto& f) {
        f("seq", self.seq, api::fields::Required);
        f("hash", self.hash);
    }
    // The TOML form: `seq = N` then `hash = "<64 hex>"`, one per line.
    std::string to_toml() const;
};

// The error of reading a chain head from TOML, with the TOML reader's wording.
struct HeadError {
    std::string message;
    std::string to_string() const { return message; }
    friend bool operator==(const HeadError&, const HeadError&) = default;
};

// The first row this client cannot verify.
struct RowStop {
    struct NewerFormat {
        std::optional<std::uint64_t> seq;
        std::uint64_t format = 0;
        friend bool operator==(const NewerFormat&, const NewerFormat&) = default;
    };
    struct UnknownValue {
        std::optional<std::uint64_t> seq;
        std::string field;  // "action" or "actor"
        std::string value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };
    std::variant<NewerFormat, UnknownValue> v;
    friend bool operator==(const RowStop&, const RowStop&) = default;
};

struct ChainErrorCases {
    struct NotContiguous {
        std::uint64_t expected = 0;
        std::uint64_t found = 0;
        friend bool operator==(const NotContiguous&, const NotContiguous&) = default;
    };
    struct BrokenLink {
        std::uint64_t seq = 0;
        friend bool operator==(const BrokenLink&, const BrokenLink&) = default;
    };
    struct Altered {
        std::uint64_t seq = 0;
        friend bool operator==(const Altered&, const Altered&) = default;
    };
    struct Rollback {
        std::uint64_t known = 0;
        std::uint64_t served = 0;
        friend bool operator==(const Rollback&, const Rollback&) = default;
    };
    struct Fork {
        std::uint64_t seq = 0;
        friend bool operator==(const Fork&, const Fork&) = default;
    };
    struct HeadMismatch {
        friend bool operator==(const HeadMismatch&, const HeadMismatch&) = default;
    };
    struct NewerFormat {
        std::uint64_t seq = 0;
        std::uint8_t format = 0;
        friend bool operator==(const NewerFormat&, const NewerFormat&) = default;
    };
    struct UnknownValue {
        std::optional<std::uint64_t> seq;
        std::string field;
        std::string value;
        friend bool operator==(const UnknownValue&, const UnknownValue&) = default;
    };
    using Variant =
        std::variant<NotContiguous, BrokenLink, Altered, Rollback, Fork, HeadMismatch, NewerFormat, UnknownValue>;
};

class ChainError : public base::OneOf<ChainErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
    std::string to_string() const { return message(); }
};

// The outcome of a successful verification.
struct Verified {
    // The new verified end; none when no head was known and no row was verified.
    std::optional<ChainHead> head;
    // Rows passed in, all of them verified.
    std::uint64_t rows = 0;
    // Only ever a NewerFormat stop: verification ended early, before the row it names.
    std::optional<RowStop> stop;
    friend bool operator==(const Verified&, const Verified&) = default;

    bool stopped_early() const noexcept { return stop.has_value(); }
    // A loud notice when verification ended before the end of the log; none when it did not.
    std::optional<std::string> stop_notice() const;
};

// Why a page's raw rows could not be read.
struct RowErrorCases {
    struct NoFormat {
        friend bool operator==(const NoFormat&, const NoFormat&) = default;
    };
    struct FormatNotNumber {
        friend bool operator==(const FormatNotNumber&, const FormatNotNumber&) = default;
    };
    struct Malformed {
        std::string detail;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    struct NoSuchFormat {
        std::uint64_t v = 0;
        friend bool operator==(const NoSuchFormat&, const NoSuchFormat&) = default;
    };
    using Variant = std::variant<NoFormat, FormatNotNumber, Malformed, NoSuchFormat>;
};

class RowError : public base::OneOf<RowErrorCases> {
public:
    using OneOf::OneOf;

    std::string message() const;
    std::string to_string() const { return message(); }
};

// Rows read from one page, and where reading had to stop.
struct ReadRows {
    std::vector<AuditRow> rows;
    std::optional<RowStop> stop;
};

// Reads a page's raw rows in order, stopping at the first row this client cannot verify. Fails with
// a RowError when a row is malformed; nothing read before it survives.
[[nodiscard]] std::expected<ReadRows, RowError> read_rows(const std::vector<json::Value>& raw);

[[nodiscard]] std::expected<std::optional<ChainHead>, ChainError> verify_chain(const std::optional<ChainHead>& start,
                                                                 const std::vector<AuditRow>& rows);

[[nodiscard]] std::expected<Verified, ChainError> verify_rows(const std::optional<ChainHead>& known,
                                                const std::vector<AuditRow>& rows,
                                                const std::optional<ChainHead>& served,
                                                const std::optional<RowStop>& stop);

}  // namespace zv::proto::audit
