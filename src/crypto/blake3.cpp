/*
 * Hashes input as a binary tree of chunks; the plain, keyed and key-derivation modes differ only
 * in the key words and flags of a Mode. Input of at most one chunk is compressed straight from the
 * caller's memory, while longer input goes through a Hasher, which holds one open chunk and a
 * stack of chaining values for finished subtrees. A full chunk is closed only when more input
 * follows, because the final node must be compressed with the root flag. Finalizing folds the open
 * chunk and the stack into the root without changing them, so more input can still be added
 * afterwards.
 */
#include "crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zv::crypto::blake3 {
namespace {

// These bits go into the last state word, so equal data compresses differently as a chunk, a
// parent, a root or under another mode.
constexpr std::uint32_t k_chunk_start = 1u << 0;
constexpr std::uint32_t k_chunk_end = 1u << 1;
constexpr std::uint32_t k_parent = 1u << 2;
constexpr std::uint32_t k_root = 1u << 3;
constexpr std::uint32_t k_keyed_hash = 1u << 4;
constexpr std::uint32_t k_derive_key_context = 1u << 5;
constexpr std::uint32_t k_derive_key_material = 1u << 6;

// Used in two ways: as the key words of the unkeyed modes, and, for the first four words, as part
// of the state in every compression.
constexpr std::array<std::uint32_t, 8> k_iv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                               0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// Which message word feeds each G input in each of the seven rounds: the message permutation
// applied round after round, resolved at compile time so the rounds index fixed locals.
constexpr std::array<std::array<std::uint8_t, 16>, 7> k_schedule = [] {
    constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    // Each round permutes the order of the one before: s[2][0] is s[1][2], which is 3, so the
    // third round starts with message word 3.
    for (std::size_t r = 1; r < 7; ++r)
        for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
    return s;
}();

// Words are little-endian on every platform. The memcpy also allows `p` to be unaligned.
[[gnu::always_inline]] inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    } else {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }
}

[[gnu::always_inline]] inline void store32(std::uint8_t* p, std::uint32_t w) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &w, 4);
    } else {
        p[0] = std::uint8_t(w);
        p[1] = std::uint8_t(w >> 8);
        p[2] = std::uint8_t(w >> 16);
        p[3] = std::uint8_t(w >> 24);
    }
}

[[gnu::always_inline]] inline void load_block(const std::uint8_t* p, Words16& m) noexcept {
    for (std::size_t i = 0; i < 16; ++i) m[i] = load32(p + 4 * i);
}

// Two similar halves, each taking in one message word. Every line uses what the line before it
// wrote, so their order is part of the result.
[[gnu::always_inline]] inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                                     std::uint32_t x, std::uint32_t y) noexcept {
    a = a + b + x;
    d = std::rotr(d ^ a, 16);
    c = c + d;
    b = std::rotr(b ^ c, 12);
    a = a + b + y;
    d = std::rotr(d ^ a, 8);
    c = c + d;
    b = std::rotr(b ^ c, 7);
}

template <std::size_t R>
[[gnu::always_inline]] inline void round(Words16& v, const Words16& m) noexcept {
    constexpr auto& s = k_schedule[R];
    // The first four calls mix the columns of the state seen as a 4x4 grid, the next four its
    // diagonals. Calls within a group touch separate words, but the diagonals need the finished
    // columns.
    g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

[[gnu::always_inline]] inline void compress_core(const Words8& cv, const Words16& m, std::uint64_t counter,
                                                 std::uint32_t block_len, std::uint32_t flags,
                                                 Words16& v) noexcept {
    // Chaining value, constants, counter in two halves, block length and flags fill the whole
    // state, so `v` needs no earlier value. Folding the halves together is left to the callers, as
    // chaining needs eight words and long output sixteen.
    v = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
         k_iv[0], k_iv[1], k_iv[2], k_iv[3],
         std::uint32_t(counter), std::uint32_t(counter >> 32), block_len, flags};
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
}

// The next chaining value, written over `cv`.
[[gnu::always_inline]] inline void compress_cv(Words8& cv, const Words16& m, std::uint64_t counter,
                                               std::uint32_t block_len, std::uint32_t flags) noexcept {
    // `cv` is copied into the state before it is overwritten, so it can serve as input and output.
    Words16 v;
    compress_core(cv, m, counter, block_len, flags, v);
    for (std::size_t i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Root output of any length: 64 bytes per output block, block counter starting at zero.
[[gnu::noinline]] void root_output_xof(const Words8& cv, const Words16& m, std::uint32_t block_len,
                                       std::uint32_t flags, OutSpan out) noexcept {
    // Only the counter changes between blocks, so a shorter output is a prefix of a longer one.
    // 100 bytes take 64 from block 0 and 36 from block 1; an empty `out` compresses nothing.
    std::uint8_t* dst = out.data();
    std::size_t left = out.size();
    for (std::uint64_t counter = 0; left != 0; ++counter) {
        Words16 v;
        compress_core(cv, m, counter, block_len, flags, v);
        std::uint8_t block[64];
        for (std::size_t i = 0; i < 8; ++i) {
            store32(block + 4 * i, v[i] ^ v[i + 8]);
            store32(block + 32 + 4 * i, v[i + 8] ^ cv[i]);
        }
        std::size_t take = std::min<std::size_t>(left, 64);
        std::memcpy(dst, block, take);
        dst += take;
        left -= take;
    }
}

// The default 32-byte output is one compression, kept inline for the hot single-block case.
[[gnu::always_inline]] inline void root_output(const Words8& cv, const Words16& m, std::uint32_t block_len,
                                               std::uint32_t flags, OutSpan out) noexcept {
    flags |= k_root;
    // The short path gives the same bytes as the first half of output block 0, so both paths agree
    // on the first 32 bytes.
    if (out.size() != k_out_len) {
        root_output_xof(cv, m, block_len, flags, out);
        return;
    }
    Words8 h = cv;
    compress_cv(h, m, 0, block_len, flags);
    for (std::size_t i = 0; i < 8; ++i) store32(out.data() + 4 * i, h[i]);
}

// The left child must cover the earlier input, since swapping the two changes the hash.
Words16 parent_block(const Words8& left, const Words8& right) noexcept {
    Words16 m;
    std::copy(left.begin(), left.end(), m.begin());
    std::copy(right.begin(), right.end(), m.begin() + 8);
    return m;
}

}  // namespace

Mode hash_mode() noexcept { return Mode{k_iv, 0}; }

Mode keyed_mode(KeyView key) noexcept {
    Mode mode{{}, k_keyed_hash};
    for (std::size_t i = 0; i < 8; ++i) mode.key[i] = load32(key.data() + 4 * i);
    return mode;
}

// The context is hashed under its own flag, and the digest becomes the key words for the material.
// The returned Mode depends only on the context, so it can be used for many inputs.
Mode derive_key_mode(std::string_view context) noexcept {
    Digest context_key;
    hash(Mode{k_iv, k_derive_key_context}, as_bytes(context), context_key);
    Mode mode{{}, k_derive_key_material};
    for (std::size_t i = 0; i < 8; ++i) mode.key[i] = load32(context_key.data() + 4 * i);
    return mode;
}

void hash(const Mode& mode, ByteView input, OutSpan out) noexcept {
    // An input of exactly one chunk stays on the short path, because a lone chunk is itself the
    // root and needs no tree.
    if (input.size() > k_chunk_len) {
        Hasher(mode).update(input).finalize(out);
        return;
    }
    // A single chunk: compress straight from the input, no buffering.
    const std::uint8_t* p = input.data();
    std::size_t n = input.size();
    Words8 cv = mode.key;
    Words16 m;
    // Only the first block carries the start flag. With 64 bytes or fewer the loop is skipped, and
    // one block carries the start, end and root flags together.
    std::uint32_t start = k_chunk_start;
    // The strict comparison holds back the final block even when it is full: 128 bytes give one
    // pass here and leave 64, while 130 give two and leave 2.
    while (n > k_block_len) {
        load_block(p, m);
        compress_cv(cv, m, 0, k_block_len, mode.flags | start);
        start = 0;
        p += k_block_len;
        n -= k_block_len;
    }
    if (n == k_block_len) {
        load_block(p, m);
    } else {
        // Zeros pad a short block, and the true length passed to the compression tells them from
        // real zero bytes. Empty input becomes a zero block of length 0, without copying from a
        // pointer that may be null.
        std::uint8_t last[k_block_len] = {};
        if (n != 0) std::memcpy(last, p, n);
        load_block(last, m);
    }
    root_output(cv, m, std::uint32_t(n), mode.flags | start | k_chunk_end, out);
}

Digest hash(const Mode& mode, ByteView input) noexcept {
    Digest d;
    hash(mode, input, d);
    return d;
}

Digest hash(ByteView input) noexcept { return hash(hash_mode(), input); }
void hash(ByteView input, OutSpan out) noexcept { hash(hash_mode(), input, out); }
Digest keyed_hash(KeyView key, ByteView input) noexcept { return hash(keyed_mode(key), input); }
void keyed_hash(KeyView key, ByteView input, OutSpan out) noexcept { hash(keyed_mode(key), input, out); }
Digest derive_key(std::string_view context, ByteView key_material) noexcept {
    return hash(derive_key_mode(context), key_material);
}
void derive_key(std::string_view context, ByteView key_material, OutSpan out) noexcept {
    hash(derive_key_mode(context), key_material, out);
}

Hasher::Hasher() noexcept : Hasher(hash_mode()) {}

Hasher::Hasher(const Mode& mode) noexcept : mode_(mode) { start_chunk(0); }

// Only live stack entries are copied, so the new object's high-water mark starts at its current
// depth.
Hasher::Hasher(const Hasher& other) noexcept
    : mode_(other.mode_), chunk_(other.chunk_), stack_len_(other.stack_len_), stack_used_(other.stack_len_) {
    std::copy_n(other.stack_.begin(), stack_len_, stack_.begin());
}

Hasher& Hasher::operator=(const Hasher& other) noexcept {
    if (this != &other) {
        mode_ = other.mode_;
        chunk_ = other.chunk_;
        std::copy_n(other.stack_.begin(), other.stack_len_, stack_.begin());
        stack_len_ = other.stack_len_;
        // Entries above the copied depth keep their old values, so the mark must not drop, or the
        // destructor would leave them unwiped.
        stack_used_ = std::max(stack_used_, stack_len_);
    }
    return *this;
}

// The mode can hold a key and the chunk holds input. Of the stack, only the part ever written is
// wiped, including entries already popped.
Hasher::~Hasher() {
    wipe(&mode_, sizeof mode_);
    wipe(&chunk_, sizeof chunk_);
    if (stack_used_ != 0) wipe(stack_.data(), stack_used_ * sizeof stack_[0]);
}

// The mode stays, so a keyed hasher keeps its key. stack_used_ stays too, since the old chaining
// values are still in the array.
void Hasher::reset() noexcept {
    start_chunk(0);
    stack_len_ = 0;
}

// Each chunk starts from the mode's key, not from the chunk before it; the counter is what ties it
// to its position.
void Hasher::start_chunk(std::uint64_t counter) noexcept {
    chunk_.cv = mode_.key;
    chunk_.counter = counter;
    chunk_.block.fill(0);
    chunk_.block_len = 0;
    chunk_.blocks_done = 0;
}

// Feeds at most what is left of the current chunk. The last block of a chunk always stays
// buffered, since only at the end is it known whether it closes the chunk or the whole input.
void Hasher::chunk_update(const std::uint8_t* p, std::size_t n) noexcept {
    Words16 m;
    while (n != 0) {
        // A full buffered block is compressed only here, where `n` shows that more of the chunk
        // follows, so it cannot need the end flag.
        if (chunk_.block_len == k_block_len) {
            load_block(chunk_.block.data(), m);
            compress_cv(chunk_.cv, m, chunk_.counter, k_block_len,
                        mode_.flags | (chunk_.blocks_done == 0 ? k_chunk_start : 0));
            ++chunk_.blocks_done;
            // finalize() loads all 64 bytes, so leftovers from this block would otherwise end up
            // in the padding of a short last one.
            chunk_.block.fill(0);
            chunk_.block_len = 0;
        }
        if (chunk_.block_len == 0) {
            // Blocks are read directly from the input while more than one remains, which leaves 1
            // to 64 bytes to buffer below.
            while (n > k_block_len) {
                load_block(p, m);
                compress_cv(chunk_.cv, m, chunk_.counter, k_block_len,
                            mode_.flags | (chunk_.blocks_done == 0 ? k_chunk_start : 0));
                ++chunk_.blocks_done;
                p += k_block_len;
                n -= k_block_len;
            }
        }
        std::size_t take = std::min<std::size_t>(k_block_len - chunk_.block_len, n);
        std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
        chunk_.block_len = std::uint8_t(chunk_.block_len + take);
        p += take;
        n -= take;
    }
}

// Merges completed subtrees: after chunk number `total_chunks`, each trailing zero bit of the
// count closes one more level of the tree.
void Hasher::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) noexcept {
    // With `total_chunks` at 4, the new value merges with chunk 2, then with the pair of chunks 0
    // and 1, leaving one entry. The count must not be zero, or the loop would not end.
    while ((total_chunks & 1) == 0) {
        Words8 parent = mode_.key;
        // The popped value covers earlier input, so it is the left child. Parents use counter 0
        // and a full block length.
        compress_cv(parent, parent_block(stack_[--stack_len_], cv), 0, k_block_len, mode_.flags | k_parent);
        cv = parent;
        total_chunks >>= 1;
    }
    stack_[stack_len_++] = cv;
    stack_used_ = std::max(stack_used_, stack_len_);
}

Hasher& Hasher::update(ByteView input) noexcept {
    const std::uint8_t* p = input.data();
    std::size_t n = input.size();
    while (n != 0) {
        // Reached only with input left, so this chunk is not the last and can be closed without
        // the root flag. The start flag is absent because the chunk's first block was compressed
        // long before.
        if (chunk_.length() == k_chunk_len) {
            Words16 m;
            load_block(chunk_.block.data(), m);
            Words8 cv = chunk_.cv;
            compress_cv(cv, m, chunk_.counter, k_block_len, mode_.flags | k_chunk_end);
            // The finished chunk's index plus one is both the number of chunks done and the index
            // of the next, and must be read before start_chunk() replaces it.
            std::uint64_t total = chunk_.counter + 1;
            push_chunk_cv(cv, total);
            start_chunk(total);
        }
        std::size_t take = std::min(k_chunk_len - chunk_.length(), n);
        chunk_update(p, take);
        p += take;
        n -= take;
    }
    return *this;
}

void Hasher::finalize(OutSpan out) const noexcept {
    // The current chunk's output, then one parent per stacked subtree, the last one as root.
    Words8 cv = chunk_.cv;
    Words16 m;
    load_block(chunk_.block.data(), m);
    std::uint32_t len = chunk_.block_len;
    // A chunk that fits in one block still has its start flag to set. Hashing no input at all also
    // ends here, as chunk 0 with length 0.
    std::uint32_t flags = mode_.flags | k_chunk_end | (chunk_.blocks_done == 0 ? k_chunk_start : 0);
    std::uint64_t counter = chunk_.counter;
    // Goes from the newest subtree to the oldest, each being the left sibling of all that follows
    // it. A node is reduced to a chaining value only once a parent is known to sit above it, so
    // the last one is left for the root flag. Three chunks leave one stacked pair and the open
    // chunk, joined by a single root parent.
    for (std::size_t i = stack_len_; i-- > 0;) {
        compress_cv(cv, m, counter, len, flags);
        m = parent_block(stack_[i], cv);
        cv = mode_.key;
        len = k_block_len;
        flags = mode_.flags | k_parent;
        counter = 0;
    }
    // The root is chunk 0 or a parent, so the output block counter starts from zero either way.
    root_output(cv, m, len, flags, out);
}

Digest Hasher::finalize() const noexcept {
    Digest d;
    finalize(d);
    return d;
}

}  // namespace zv::crypto::blake3
