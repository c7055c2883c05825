// Drives the key and sealing code for the Python oracle tests: hex in arguments, raw bytes on
// stdin and stdout, one command per run.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crypto/age.hpp"
#include "crypto/sodium.hpp"

using namespace zv;
using crypto::Bytes;
using crypto::ByteView;

namespace {

using Args = std::vector<std::string>;

Bytes read_stdin() {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return Bytes(all.begin(), all.end());
}

void write_stdout(ByteView bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

Bytes hex(const std::string& text) {
    auto b = crypto::from_hex(text);
    if (!b) {
        std::cerr << "not hex: " << text << "\n";
        std::exit(2);
    }
    return *b;
}

int age_identity(const Args& a) {
    Bytes secret = hex(a.at(0));
    auto id = crypto::age::identity_from_secret(secret);
    std::cout << crypto::age::identity_text(secret).str() << "\n"
              << crypto::age::recipient_text(id.public_key) << "\n";
    return 0;
}

int age_encrypt(const Args& a) {
    auto r = crypto::age::parse_recipient(a.at(0));
    if (!r) return std::cerr << "bad recipient\n", 2;
    Bytes plain = read_stdin();
    auto file = crypto::age::encrypt(*r, plain);
    if (!file) return std::cerr << file.error() << "\n", 1;
    write_stdout(*file);
    return 0;
}

int age_decrypt(const Args& a) {
    auto id = crypto::age::parse_identity(a.at(0));
    if (!id) return std::cerr << "bad identity\n", 2;
    Bytes file = read_stdin();
    auto plain = crypto::age::decrypt(*id, file);
    if (!plain) return std::cerr << crypto::age::message(plain.error()) << "\n", 1;
    write_stdout(plain->view());
    return 0;
}

const std::map<std::string, std::function<int(const Args&)>>& commands() {
    static const std::map<std::string, std::function<int(const Args&)>> table = {
        {"age-identity", age_identity},
        {"age-encrypt", age_encrypt},
        {"age-decrypt", age_decrypt},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !commands().count(argv[1])) {
        std::cerr << "usage: keys_tool <command> [args...]\n";
        return 2;
    }
    Args args(argv + 2, argv + argc);
    try {
        return commands().at(argv[1])(args);
    } catch (const std::out_of_range&) {
        std::cerr << "missing argument\n";
        return 2;
    }
}
