#pragma once
// Proof of work for vault creation: the hash, the search, the check, and the server's challenges.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"

namespace zv::proto::pow {

inline constexpr std::string_view k_context = "zemlar-vault v1 proof-of-work";
// Solving refuses anything harder: about 2^40 hashes is already hours of work.
inline constexpr std::uint8_t k_max_difficulty = 40;
inline constexpr std::size_t k_challenge_bytes = 41;
inline constexpr std::size_t k_challenge_text_len = 55;

using Hash = std::array<std::uint8_t, 32>;

class PowError {
public:
    enum Kind : std::uint8_t { Malformed, NotIssued, Expired };
    constexpr PowError(Kind k) noexcept : kind_(k) {}
    constexpr Kind kind() const noexcept { return kind_; }
    constexpr bool operator==(const PowError&) const noexcept = default;
    std::string_view message() const noexcept;
    std::string to_string() const { return std::string(message()); }

private:
    Kind kind_;
};

Hash pow_hash(crypto::ByteView challenge, std::uint64_t nonce) noexcept;
inline Hash pow_hash(std::string_view challenge, std::uint64_t nonce) noexcept {
    return pow_hash(crypto::as_bytes(challenge), nonce);
}

unsigned leading_zero_bits(const Hash& hash) noexcept;

// The smallest nonce whose hash has at least `difficulty` leading zero bits.
[[nodiscard]] std::expected<std::uint64_t, PowError> solve(std::string_view challenge, std::uint8_t difficulty);

// How often the search reports: once per this many hashes.
inline constexpr std::uint64_t k_progress_every = std::uint64_t{1} << 20;
// Called with the number of nonces tried so far; returning false abandons the search.
using Progress = std::function<bool(std::uint64_t tried)>;
// The search of `solve` that reports progress; none when `progress` asked to stop.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, PowError> solve(std::string_view challenge,
                                                            std::uint8_t difficulty,
                                                            const Progress& progress);

bool verify(std::string_view challenge, std::uint8_t difficulty, std::uint64_t nonce) noexcept;

using ServerKey = std::span<const std::uint8_t, 32>;

// The server's view of one challenge.
struct Challenge {
    std::array<std::uint8_t, 16> id{};
    std::int64_t expires_at = 0;
    std::uint8_t difficulty = 0;

    bool operator==(const Challenge&) const = default;

    std::string issue(ServerKey key) const;
    [[nodiscard]] static std::expected<Challenge, PowError> open(std::string_view text, ServerKey key, std::int64_t now);
};

}  // namespace zv::proto::pow
