/*
 * Concatenates a label, a zero byte and the parts into one buffer; the initializer-list form
 * forwards to the span form.
 */
#include "proto/frame.hpp"

#include <algorithm>

namespace zv::proto::frame {

crypto::Bytes frame(std::string_view label, std::span<const crypto::ByteView> parts) {
    // The extra one is the zero byte: a 16-character label with a 189-byte part gives 206.
    std::size_t total = label.size() + 1;
    for (const auto& part : parts) total += part.size();
    crypto::Bytes out;
    out.reserve(total);
    out.insert(out.end(), label.begin(), label.end());
    out.push_back(0);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

crypto::Bytes frame(std::string_view label, std::initializer_list<crypto::ByteView> parts) {
    return frame(label, std::span<const crypto::ByteView>(parts.begin(), parts.size()));
}

}  // namespace zv::proto::frame
