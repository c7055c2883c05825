#include "util/text.hpp"

#include "proto/codec.hpp"

namespace zv::text {

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = proto::codec::utf8_at(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (arg != args.end() && pattern.compare(i, 2, "{}") == 0) {
            out += *arg++;
            i += 2;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

}  // namespace zv::text
