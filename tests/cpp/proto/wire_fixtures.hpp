#pragma once
// Small values and their text forms for the wire record tests.
#include <string>

#include "proto/ids.hpp"

namespace fixtures {

using namespace zv::proto;

template <class T>
T filled(std::uint8_t b) {
    typename T::Array a{};
    a.fill(b);
    return T(a);
}

inline std::string hex(std::uint8_t b, std::size_t bytes) {
    static const char* digits = "0123456789abcdef";
    std::string one{digits[b >> 4], digits[b & 15]};
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += one;
    return out;
}

// Text forms of the filled values: zeros in base64url are all 'A'.
inline std::string q(const std::string& s) { return "\"" + s + "\""; }
inline const std::string k_key0 = q(std::string(43, 'A'));
inline const std::string k_sig0 = q(std::string(86, 'A'));
inline std::string vid(std::uint8_t b) { return q(hex(b, 16)); }
inline std::string h32(std::uint8_t b) { return q(hex(b, 32)); }

// {1,2,3} in base64url.
inline ids::B64 b123() { return ids::B64(zv::crypto::Bytes{1, 2, 3}); }
inline const std::string k_b123 = q("AQID");

inline descriptor::SignedDescriptor signed_descriptor() { return {b123(), ids::Sig64{}}; }
inline const std::string k_signed_descriptor = "{\"descriptor\":" + k_b123 + ",\"sig\":" + k_sig0 + "}";

}  // namespace fixtures
