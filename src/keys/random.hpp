#pragma once
// Fresh bytes from the operating system's random source. A failing source ends the process
// with "the operating system's random source failed"; no partial output is ever returned.
#include <cstddef>

#include "crypto/secret.hpp"
#include "crypto/sodium.hpp"

namespace zv::keys::random {

template <std::size_t N>
crypto::Secret random_bytes() {
    return crypto::random_secret(N);
}

}  // namespace zv::keys::random
