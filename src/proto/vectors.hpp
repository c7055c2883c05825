#pragma once
// Conformance-vector cases: what a case observed, the typed reading of its inputs, the failure
// names shared by every runner.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "json/reader.hpp"
#include "proto/audit_chain.hpp"
#include "proto/codec.hpp"
#include "proto/integrity.hpp"

namespace zv::proto::vectors {

// What a case observed: "success", a failure name, a partial result's name, or a runner error.
struct Outcome {
    std::string result;
    json::Value outputs;  // an object for a success or a partial result, else null

    static Outcome success(json::Value outputs);
    static Outcome failure(std::string_view name);
    static Outcome partial(std::string_view name, json::Value outputs);
    static Outcome runner_error(std::string_view text);

    // {"outputs":...,"result":...}
    json::Value to_json() const;
};

inline constexpr std::string_view k_success = "success";
inline constexpr std::string_view k_runner_error = "runner error: ";

// Lowercase hexadecimal, two digits per byte.
std::string hex(crypto::ByteView bytes);
// A fresh object for outputs.
inline json::Value object() { return json::Value::object(); }

Outcome unknown_op(std::string_view construct, std::string_view op);

// Every reader yields its value or the runner error that ends the case.
template <class T>
using Read = std::expected<T, Outcome>;

// The outcome that ends a case early, handed back as an Outcome or as any reader's result.
struct Stop {
    Outcome outcome;
    operator Outcome() && { return std::move(outcome); }
    template <class T>
    operator Read<T>() && {
        return std::unexpected(std::move(outcome));
    }
};

// Inside a function returning an Outcome or a Read: reads one input, or ends the case with the
// reader's runner error (so the first missing or malformed input in reading order is named).
#define ZV_VECTOR_READ(var, expr) \
    auto var = (expr);            \
    if (!var) return ::zv::proto::vectors::Stop{std::move(var.error())}

// A read-only view of a case's "inputs". When they are not an object, every input is missing.
class Inputs {
public:
    explicit Inputs(const json::Value& inputs) : inputs_(inputs) {}

    // Present under the name, whatever its value (null included).
    Read<const json::Value*> get(std::string_view name) const;
    Read<std::string> str(std::string_view name) const;
    // An even number of hexadecimal digits of either case. Held in a buffer that wipes itself,
    // since keys come this way.
    Read<crypto::Secret> hex(std::string_view name) const;
    template <std::size_t N>
    Read<std::array<std::uint8_t, N>> arr(std::string_view name) const {
        auto b = fixed(name, N);
        if (!b) return std::unexpected(std::move(b.error()));
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = (*b)[i];
        return out;
    }
    // As arr, but the bytes stay in a wiping buffer: for keys, seeds and secrets.
    Read<crypto::Secret> fixed(std::string_view name, std::size_t n) const;
    Read<std::uint64_t> u64(std::string_view name) const;
    Read<std::uint32_t> u32(std::string_view name) const;
    Read<std::uint8_t> u8(std::string_view name) const;
    Read<std::int64_t> i64(std::string_view name) const;
    // Absent or null: none.
    Read<std::optional<std::string>> opt_str(std::string_view name) const;
    Read<std::optional<crypto::Secret>> opt_hex(std::string_view name) const;

    const json::Value& value() const noexcept { return inputs_; }

private:
    const json::Value* find(std::string_view name) const;
    const json::Value& inputs_;
};

// The failure name of a checked text's format error (token and node-key texts, base62).
std::string_view format_failure(const codec::FormatError& error);
// The failure name of an integrity error of the protocol.
std::string_view integrity_failure(const integrity::IntegrityError& error);
// The failure name of an audit-chain error.
std::string_view chain_failure(const audit::ChainError& error);

// null, or {"hash": 64 hex digits, "seq": n}.
json::Value head_json(const std::optional<audit::ChainHead>& head);

}  // namespace zv::proto::vectors
