#pragma once
// Cuts fuzz input into the pieces of an HTTP request (a method line, a target line, header lines
// "name: value" up to an empty line, then the body) and reads the head as the HTTP front does,
// through its parser.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.hpp"

namespace zv::fuzz {

struct RawRequest {
    http::Head head;
    std::string body;
};

// None when the parser refuses the head.
inline std::optional<RawRequest> split_request(std::string_view in, const http::Rules& rules) {
    auto line = [&in]() {
        const auto end = in.find('\n');
        std::string_view l = in.substr(0, end);
        in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
        return l;
    };
    std::string head(line());
    head += ' ';
    head += line();
    head += " HTTP/1.1";
    while (!in.empty()) {
        const std::string_view l = line();
        if (l.empty()) break;
        head += "\r\n";
        head += l;
    }
    auto parsed = http::parse_head(head, rules);
    if (!parsed) return std::nullopt;
    return RawRequest{std::move(*parsed), std::string(in)};
}

}  // namespace zv::fuzz
