// The signature header a server reads from every authenticated request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/sig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    auto params = zv::proto::sig::SigParams::parse(value);
    // What parses writes back to a header that parses to the same thing.
    if (params) {
        auto again = zv::proto::sig::SigParams::parse(params->to_header_value());
        if (!again || !(*again == *params)) __builtin_trap();
    }
    (void)zv::proto::sig::decode_fixed<16>(value);
    (void)zv::proto::sig::decode_fixed<64>(value);
    return 0;
}
