// BLAKE3 throughput of our code: 64-byte inputs (the proof-of-work and audit-row case) in hashes
// per second, 1 MiB inputs in MB/s; libsodium's BLAKE2b on the same sizes for comparison (its
// wrapper returns a vector, so the small-input figure includes one allocation per call).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crypto/blake3.hpp"
#include "crypto/sodium.hpp"

namespace b3 = zv::crypto::blake3;
using zv::crypto::Bytes;
using zv::crypto::ByteView;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `step` in growing batches until about `seconds` have passed; returns calls per second.
template <class Step>
double rate(Step step, double seconds = 1.0) {
    std::uint64_t done = 0;
    std::uint64_t batch = 1;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < seconds) {
        for (std::uint64_t i = 0; i < batch; ++i) step(done + i);
        done += batch;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed < seconds / 10) batch *= 2;
    }
    return double(done) / elapsed;
}

// Keeps the compiler from dropping the work.
volatile std::uint8_t g_sink;

}  // namespace

int main() {
    const std::string context = "bench 2024 proof of work";
    const auto key = zv::crypto::random_array<32>();
    const b3::Mode derive = b3::derive_key_mode(context);
    const b3::Mode keyed = b3::keyed_mode(key);
    const b3::Mode plain = b3::hash_mode();

    // 64 bytes: a 32-byte challenge and a nonce, the nonce changing every call.
    std::uint8_t msg[64] = {};
    zv::crypto::random_bytes(std::span(msg, 32));
    auto small = [&](const b3::Mode& mode) {
        return rate([&](std::uint64_t n) {
            std::memcpy(msg + 56, &n, 8);
            g_sink = b3::hash(mode, ByteView(msg, 64))[0];
        });
    };
    const double derive_rate = small(derive);
    const double keyed_rate = small(keyed);
    const double plain_rate = small(plain);
    // The incremental form: a 32-byte challenge, then an 8-byte nonce.
    const double derive_hasher_rate = rate([&](std::uint64_t n) {
        std::uint8_t le[8];
        std::memcpy(le, &n, 8);
        b3::Hasher h(derive);
        h.update(ByteView(msg, 32)).update(ByteView(le, 8));
        g_sink = h.finalize()[0];
    });
    const double derive_full_rate = rate([&](std::uint64_t n) {
        std::memcpy(msg + 56, &n, 8);
        g_sink = b3::derive_key(context, ByteView(msg, 64))[0];
    });
    const double blake2b_small = rate([&](std::uint64_t n) {
        std::memcpy(msg + 56, &n, 8);
        g_sink = zv::crypto::blake2b(ByteView(msg, 64), 32)[0];
    });

    Bytes big(1 << 20);
    zv::crypto::random_bytes(big);
    const double mb = double(big.size()) / 1e6;
    const double keyed_big = rate([&](std::uint64_t n) {
        big[0] = std::uint8_t(n);
        g_sink = b3::hash(keyed, big)[0];
    }) * mb;
    const double plain_big = rate([&](std::uint64_t n) {
        big[0] = std::uint8_t(n);
        g_sink = b3::hash(plain, big)[0];
    }) * mb;
    const double blake2b_big = rate([&](std::uint64_t n) {
        big[0] = std::uint8_t(n);
        g_sink = zv::crypto::blake2b(big, 32)[0];
    }) * mb;

    std::printf("BLAKE3 64-byte input, 32-byte output (hashes/s)\n");
    std::printf("  derive-key, context prepared  %14.0f\n", derive_rate);
    std::printf("  derive-key, context each call %14.0f\n", derive_full_rate);
    std::printf("  derive-key, Hasher 32+8 bytes %14.0f\n", derive_hasher_rate);
    std::printf("  keyed                         %14.0f\n", keyed_rate);
    std::printf("  hash                          %14.0f\n", plain_rate);
    std::printf("  BLAKE2b (libsodium, allocates) %13.0f\n", blake2b_small);
    std::printf("  ratio keyed BLAKE3 / BLAKE2b  %14.2f\n", keyed_rate / blake2b_small);
    std::printf("BLAKE3 1 MiB input (MB/s)\n");
    std::printf("  keyed                         %14.1f\n", keyed_big);
    std::printf("  hash                          %14.1f\n", plain_big);
    std::printf("  BLAKE2b (libsodium)           %14.1f\n", blake2b_big);
    std::printf("  ratio hash BLAKE3 / BLAKE2b   %14.2f\n", plain_big / blake2b_big);
    return 0;
}
