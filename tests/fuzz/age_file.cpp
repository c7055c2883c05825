// An age file (header, then the STREAM payload) opened with a fixed identity, and the key texts.
// The seeds are encrypted to that identity, so mutations of the payload get past the header MAC.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/age.hpp"

namespace {

// A throwaway key made for these seeds; it guards nothing.
constexpr std::string_view k_identity = "AGE-SECRET-KEY-1V492RYTAX9U2DTFSMWW8WZLTYD4A8MVY6TV9S79AC05EJ7MUH4KSSYN3WM";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto identity = zv::crypto::age::parse_identity(k_identity);
    if (!identity) __builtin_trap();
    (void)zv::crypto::age::decrypt(*identity, zv::crypto::ByteView(data, size));
    if (size < 256) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        (void)zv::crypto::age::parse_recipient(text);
        (void)zv::crypto::age::parse_identity(text);
    }
    return 0;
}
