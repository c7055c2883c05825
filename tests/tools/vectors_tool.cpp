// Runs conformance-vector cases for the Python tests, as the binding's _vectors_run does.
//   vectors_tool <construct>   one case: its JSON text on stdin, the answer on stdout
//   vectors_tool --lines       one "<construct>\t<case JSON>" per stdin line, one answer per line
// A case that is not JSON gives "error: " and the reader's message (status 2 for a single case).
#include <iostream>
#include <iterator>
#include <string>

#include "json/reader.hpp"
#include "vectors/vectors.hpp"

namespace {

bool answer(const std::string& construct, const std::string& text) {
    const auto value = zv::json::parse_keeping_wide_integers(text);
    if (!value) {
        std::cout << "error: " << value.error().message << "\n";
        return false;
    }
    std::cout << zv::vectors::to_text(zv::vectors::run(construct, *value)) << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vectors_tool <construct> | --lines\n";
        return 2;
    }
    const std::string mode = argv[1];
    if (mode != "--lines") {
        const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        return answer(mode, text) ? 0 : 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            std::cout << "error: no tab in the line\n";
            continue;
        }
        answer(line.substr(0, tab), line.substr(tab + 1));
        std::cout.flush();
    }
    return 0;
}
