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
#include "seal/keys.hpp"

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
    std::printf("%-15s raw %7.1f MiB/s (%6.1f us)   ours %7.1f MiB/s (%6.1f us)   ratio %.3f\n", what,
                mib / p.raw, p.raw * 1e6, mib / p.ours, p.ours * 1e6, p.raw / p.ours);
}

double fastest(const std::function<void()>& f) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < k_rounds; ++i) best = std::min(best, seconds(f));
    return best;
}

// Where our time goes beyond the raw cipher's: the X25519 operations, and everything else.
void breakdown(const char* what, Pair p, int bases, int dhs, double base, double dh) {
    double x = bases * base + dhs * dh;
    std::printf("%-15s over raw %6.1f us = X25519 %6.1f us (%d base, %d DH) + everything else %6.1f us\n", what,
                (p.ours - p.raw) * 1e6, x * 1e6, bases, dhs, (p.ours - p.raw - x) * 1e6);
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
    // The key's bytes, as a single open gets them: the identity's public key is derived each time.
    Pair open = race([&] { chacha_decrypt_into(key.view(), nonce, sealed_raw, opened_raw.data()); },
                     [&] { opened = *env::open_value(box_secret.view(), ctx, "db/password", sealed); },
                     [&] { opened.reset(); });
    // The identity made once, as a vault handle opening many values keeps it.
    auto identity = *zv::seal::keys::identity_of(box_secret.view());
    Pair open_prepared = race([&] { chacha_decrypt_into(key.view(), nonce, sealed_raw, opened_raw.data()); },
                              [&] { opened = *env::open_value(identity, ctx, "db/password", sealed); },
                              [&] { opened.reset(); });

    // What zero-filling the sealed file's buffer before writing it would cost (sealing skips it).
    std::optional<Bytes> filled;
    double zero_fill = std::numeric_limits<double>::max();
    for (int i = 0; i < k_rounds; ++i) {
        zero_fill = std::min(zero_fill, seconds([&] { filled.emplace(sealed.size()); }));
        filled.reset();
    }
    double base = fastest([&] { box_pub = x25519_base(box_secret); });
    double base_edwards = fastest([&] { box_pub = x25519_base_edwards(box_secret); });
    double dh = fastest([&] { auto shared = x25519(box_secret, box_pub); });

    std::printf("a 1 MiB value, fastest of %d rounds; ratio = raw time / our time\n", k_rounds);
    row("seal", seal);
    row("open", open);
    row("open (prepared)", open_prepared);
    std::printf("X25519: base multiplication %.1f us (on the Edwards curve %.1f us), DH %.1f us\n", base * 1e6,
                base_edwards * 1e6, dh * 1e6);
    // Sealing makes its ephemeral key on the Edwards curve.
    breakdown("seal", seal, 1, 1, base_edwards, dh);
    std::printf("%-15s zero-filling the output buffer first would add %6.1f us\n", "seal", zero_fill * 1e6);
    breakdown("open", open, 1, 1, base, dh);
    breakdown("open (prepared)", open_prepared, 0, 1, base, dh);
}
