#pragma once
// BLAKE3: plain hash, keyed hash and key derivation, with output of any length.
// Portable code. The one-shot functions take a fast path for inputs of one chunk (1024 bytes)
// or less; that is the hot case (proof of work, audit rows).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret.hpp"

namespace zv::crypto::blake3 {

inline constexpr std::size_t k_key_len = 32;
inline constexpr std::size_t k_out_len = 32;
inline constexpr std::size_t k_block_len = 64;
inline constexpr std::size_t k_chunk_len = 1024;

using Digest = std::array<std::uint8_t, k_out_len>;
using KeyView = std::span<const std::uint8_t, k_key_len>;
using OutSpan = std::span<std::uint8_t>;

// Key words and mode flags: what distinguishes the three modes once set up.
struct Mode {
    std::array<std::uint32_t, 8> key{};
    std::uint32_t flags = 0;
};

Mode hash_mode() noexcept;
Mode keyed_mode(KeyView key) noexcept;
// Hashes the context string once; reuse the result to derive many keys under one context.
Mode derive_key_mode(std::string_view context) noexcept;

// One-shot: fills all of `out` (any length; the first 32 bytes are the default output).
void hash(const Mode& mode, ByteView input, OutSpan out) noexcept;
Digest hash(const Mode& mode, ByteView input) noexcept;

Digest hash(ByteView input) noexcept;
void hash(ByteView input, OutSpan out) noexcept;
Digest keyed_hash(KeyView key, ByteView input) noexcept;
void keyed_hash(KeyView key, ByteView input, OutSpan out) noexcept;
Digest derive_key(std::string_view context, ByteView key_material) noexcept;
void derive_key(std::string_view context, ByteView key_material, OutSpan out) noexcept;

// Incremental hashing. Copyable, so a prefix can be hashed once and then extended many ways.
// The state is wiped on destruction since a keyed mode holds the key.
class Hasher {
public:
    Hasher() noexcept;
    explicit Hasher(const Mode& mode) noexcept;
    static Hasher keyed(KeyView key) noexcept { return Hasher(keyed_mode(key)); }
    static Hasher derive_key(std::string_view context) noexcept { return Hasher(derive_key_mode(context)); }
    Hasher(const Hasher& other) noexcept;
    Hasher& operator=(const Hasher& other) noexcept;
    ~Hasher();

    Hasher& update(ByteView input) noexcept;
    // Does not change the state: more input may follow, and finalize may be called again.
    void finalize(OutSpan out) const noexcept;
    Digest finalize() const noexcept;
    // Back to the empty input, same mode.
    void reset() noexcept;

private:
    struct Chunk {
        std::array<std::uint32_t, 8> cv{};
        std::uint64_t counter = 0;
        std::array<std::uint8_t, k_block_len> block{};
        std::uint8_t block_len = 0;
        std::uint8_t blocks_done = 0;
        std::size_t length() const noexcept { return k_block_len * blocks_done + block_len; }
    };
    void start_chunk(std::uint64_t counter) noexcept;
    void chunk_update(const std::uint8_t* p, std::size_t n) noexcept;
    void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) noexcept;

    Mode mode_;
    Chunk chunk_;
    // One entry per level of the tree: 54 levels cover 2^64 bytes. Only entries below stack_len_
    // are meaningful; the rest is left unset so that a short hash costs no clearing. Entries up
    // to stack_used_ have held data and are wiped on destruction.
    std::array<std::array<std::uint32_t, 8>, 54> stack_;
    std::uint8_t stack_len_ = 0;
    std::uint8_t stack_used_ = 0;
};

}  // namespace zv::crypto::blake3
