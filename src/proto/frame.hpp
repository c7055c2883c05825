#pragma once
// The one framing of every signed, hashed or derived byte string: label, a zero byte, the parts.
#include <initializer_list>
#include <span>
#include <string_view>

#include "crypto/secret.hpp"

namespace zv::proto::frame {

// Every label starts with "zv/v1/" and names its purpose, so bytes made for one use never pass
// for another. Parts are joined without length prefixes: each label fixes its parts' widths.
crypto::Bytes frame(std::string_view label, std::span<const crypto::ByteView> parts);
crypto::Bytes frame(std::string_view label, std::initializer_list<crypto::ByteView> parts = {});

}  // namespace zv::proto::frame
