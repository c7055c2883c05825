// Fixed-width base62 of long inputs: our encoder and decoder against the plain byte-at-a-time,
// digit-at-a-time conversion, timed side by side on the same bytes (both are quadratic in the
// length; the figure is how much less work per step ours does).
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/sodium.hpp"
#include "proto/codec.hpp"

namespace codec = zv::proto::codec;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string plain_encode(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> work = bytes;
    const std::size_t w = codec::width(bytes.size());
    std::string out(w, '0');
    for (std::size_t pos = w; pos-- > 0;) {
        unsigned rem = 0;
        for (auto& b : work) {
            const unsigned cur = (rem << 8) | b;
            b = static_cast<std::uint8_t>(cur / 62);
            rem = cur % 62;
        }
        out[pos] = k_alphabet[rem];
    }
    return out;
}

template <class F>
double seconds(F f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    std::printf("%8s %12s %12s %8s %12s\n", "bytes", "plain s", "ours s", "ratio", "decode s");
    for (std::size_t n : {1024u, 4096u, 16384u, 65536u}) {
        std::vector<std::uint8_t> data(n);
        zv::crypto::random_bytes(data);
        std::string a, b;
        const double plain = seconds([&] { a = plain_encode(data); });
        const double ours = seconds([&] { b = codec::encode_fixed(zv::crypto::ByteView(data.data(), data.size())); });
        bool same = a == b;
        const double dec = seconds([&] {
            auto back = codec::decode_fixed(b, n);
            same = same && back && std::equal(back->begin(), back->end(), data.begin());
        });
        std::printf("%8zu %12.4f %12.4f %8.1f %12.4f%s\n", n, plain, ours, plain / ours, dec,
                    same ? "" : "  MISMATCH");
    }
    return 0;
}
