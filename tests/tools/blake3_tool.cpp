// Hashes stdin with our BLAKE3 and prints the output in hex, for the cross-check against the
// Python blake3 package.
//   blake3_tool hash <out_len> <piece>
//   blake3_tool keyed <key_hex> <out_len> <piece>
//   blake3_tool derive <context> <out_len> <piece>
// <piece> 0 hashes in one shot; otherwise the input is fed to a Hasher in pieces of that size.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "crypto/blake3.hpp"
#include "crypto/sodium.hpp"

namespace b3 = zv::crypto::blake3;
using zv::crypto::Bytes;
using zv::crypto::ByteView;

int main(int argc, char** argv) {
    std::string mode_name = argc > 1 ? argv[1] : "";
    int base = mode_name == "hash" ? 2 : 3;
    if (argc != base + 2) {
        std::fprintf(stderr, "usage: blake3_tool hash|keyed KEY|derive CONTEXT OUT_LEN PIECE\n");
        return 2;
    }
    b3::Mode mode;
    if (mode_name == "hash") {
        mode = b3::hash_mode();
    } else if (mode_name == "keyed") {
        auto key = zv::crypto::from_hex(argv[2]);
        if (!key || key->size() != b3::k_key_len) return 2;
        mode = b3::keyed_mode(b3::KeyView(ByteView(*key).first<32>()));
    } else if (mode_name == "derive") {
        mode = b3::derive_key_mode(argv[2]);
    } else {
        return 2;
    }
    const std::size_t out_len = std::stoul(argv[base]);
    const std::size_t piece = std::stoul(argv[base + 1]);
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    ByteView input = zv::crypto::as_bytes(text);
    Bytes out(out_len);
    if (piece == 0) {
        b3::hash(mode, input, out);
    } else {
        b3::Hasher h(mode);
        for (std::size_t off = 0; off < input.size(); off += piece)
            h.update(input.subspan(off, std::min(piece, input.size() - off)));
        h.finalize(out);
    }
    std::printf("%s\n", zv::crypto::to_hex(out).c_str());
    return 0;
}
