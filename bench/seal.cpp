// Sealing and opening a 1 MiB value against libsodium's raw ChaCha20-Poly1305 over the same bytes.
// Each round times the raw call and ours back to back, so both see the same machine load; the
// figures are the fastest round of each. What ours made is released (and wiped) off the clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#include "crypto/age.hpp"
#include "crypto/sodium.hpp"
#include "seal/envelope.hpp"

using namespace zv::crypto;
namespace env = zv::seal::envelope;

namespace {

constexpr std::size_t k_size = 1 << 20;
constexpr int k_rounds = 300;

double seconds(const std::function<void()>& f) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(b - a).count();
}

struct Pair {
    double raw = std::numeric_limits<double>::max();
    double ours = std::numeric_limits<double>::max();
};

// `release` drops what `ours` made, off the clock.
Pair race(const std::function<void()>& raw, const std::function<void()>& ours,
          const std::function<void()>& release) {
    for (int i = 0; i < 5; ++i) raw(), ours(), release();
    Pair best;
    for (int i = 0; i < k_rounds; ++i) {
        best.raw = std::min(best.raw, seconds(raw));
        best.ours = std::min(best.ours, seconds(ours));
        release();
    }
    return best;
}

void row(const char* what, Pair p) {
    double mib = static_cast<double>(k_size) / (1 << 20);
    std::printf("%-6s raw %7.1f MiB/s (%6.1f us)   ours %7.1f MiB/s (%6.1f us)   ratio %.3f\n", what,
                mib / p.raw, p.raw * 1e6, mib / p.ours, p.ours * 1e6, p.raw / p.ours);
}

}  // namespace

int main() {
    Bytes value(k_size);
    random_bytes(value);
    Secret key = random_secret(32);
    std::array<std::uint8_t, 12> nonce{};
    Bytes sealed_raw(k_size + k_aead_tag), opened_raw(k_size);
    chacha_encrypt_into(key.view(), nonce, value, sealed_raw.data());

    env::EnvelopeContext ctx{*zv::proto::ids::VaultId::from_bytes(Bytes(16, 7)), 3, 42, 1700000000};
    Secret box_secret = random_secret(32);
    Key32 box_pub = x25519_base(box_secret);
    Bytes sealed = *env::seal_value(box_pub, ctx, "db/password", value);

    std::optional<Bytes> made;
    std::optional<env::OpenedValue> opened;
    Pair seal = race([&] { chacha_encrypt_into(key.view(), nonce, value, sealed_raw.data()); },
                     [&] { made = *env::seal_value(box_pub, ctx, "db/password", value); }, [&] { made.reset(); });
    Pair open = race([&] { chacha_decrypt_into(key.view(), nonce, sealed_raw, opened_raw.data()); },
                     [&] { opened = *env::open_value(box_secret.view(), ctx, "db/password", sealed); },
                     [&] { opened.reset(); });

    // Each side of an envelope does two X25519 operations whatever the value's size.
    double x25519_pair = std::numeric_limits<double>::max();
    for (int i = 0; i < k_rounds; ++i)
        x25519_pair = std::min(x25519_pair, seconds([&] {
                                   auto pub = x25519_base(box_secret);
                                   auto shared = x25519(box_secret, pub);
                               }));

    std::printf("a 1 MiB value, fastest of %d rounds; ratio = raw time / our time\n", k_rounds);
    row("seal", seal);
    row("open", open);
    std::printf("two X25519 operations take %.1f us of each\n", x25519_pair * 1e6);
}
