// Sealing and opening a 1 MiB value against libsodium's raw ChaCha20-Poly1305 over the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "crypto/age.hpp"
#include "crypto/sodium.hpp"

using namespace zv::crypto;

namespace {

constexpr std::size_t k_size = 1 << 20;

// Median seconds per call over `rounds` calls, after a warm-up.
double time_it(int rounds, const std::function<void()>& f) {
    for (int i = 0; i < 5; ++i) f();
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        auto a = std::chrono::steady_clock::now();
        f();
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void row(const char* what, double raw, double ours) {
    double mib = static_cast<double>(k_size) / (1 << 20);
    std::printf("%-8s raw %8.1f MiB/s   ours %8.1f MiB/s   ratio %.3f\n", what, mib / raw, mib / ours,
                raw / ours);
}

}  // namespace

int main() {
    Bytes value(k_size);
    random_bytes(value);
    Secret key = random_secret(32);
    std::array<std::uint8_t, 12> nonce{};
    Bytes sealed_raw(k_size + 16), opened_raw(k_size);
    chacha_encrypt_into(key.view(), nonce, value, sealed_raw.data());

    age::Identity id = age::identity_from_secret(random_secret(32).view());
    age::Recipient to{id.public_key};
    Bytes file = *age::encrypt(to, value);

    const int rounds = 200;
    double raw_seal = time_it(rounds, [&] { chacha_encrypt_into(key.view(), nonce, value, sealed_raw.data()); });
    double raw_open = time_it(rounds, [&] { chacha_decrypt_into(key.view(), nonce, sealed_raw, opened_raw.data()); });
    double age_seal = time_it(rounds, [&] { auto f = age::encrypt(to, value); });
    double age_open = time_it(rounds, [&] { auto p = age::decrypt(id, file); });
    std::printf("1 MiB value, median of %d rounds\n", rounds);
    row("age seal", raw_seal, age_seal);
    row("age open", raw_open, age_open);
}
