#pragma once
// Cuts fuzz input into the pieces of an HTTP request: a method line, a target line, header lines
// ("name: value") up to an empty line, then the body.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::fuzz {

struct RawRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

inline RawRequest split_request(std::string_view in) {
    RawRequest r;
    auto line = [&in]() {
        const auto end = in.find('\n');
        std::string_view l = in.substr(0, end);
        in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
        return l;
    };
    r.method = line();
    r.target = line();
    while (!in.empty()) {
        const std::string_view l = line();
        if (l.empty()) break;
        const auto colon = l.find(':');
        if (colon == std::string_view::npos) {
            r.headers.emplace_back(std::string(l), "");
        } else {
            std::string_view value = l.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            r.headers.emplace_back(std::string(l.substr(0, colon)), std::string(value));
        }
    }
    r.body = std::string(in);
    return r;
}

}  // namespace zv::fuzz
