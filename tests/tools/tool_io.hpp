#pragma once
// What the test tools share: a misuse ends the tool, and input is read whole.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace zv::tool {

[[noreturn]] inline void die(const std::string& why, int status = 2) {
    std::cerr << why << "\n";
    std::exit(status);
}

inline std::string read_all(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

}  // namespace zv::tool
