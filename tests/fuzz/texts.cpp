// The texts people paste or files hold: token texts, node-key texts, kits and environment paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keys/node.hpp"
#include "owner/kit.hpp"
#include "proto/codec.hpp"
#include "proto/path.hpp"
#include "token/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)zv::token::parse_token(text);
    (void)zv::proto::codec::TokenString::parse(text);
    (void)zv::keys::node::decode_node_key(text);
    (void)zv::keys::node::NodeKey::from_text(text);
    (void)zv::proto::path::EnvPath::parse(text);
    if (auto kit = zv::owner::kit::Kit::parse(text)) {
        // A kit that reads renders to a text that reads the same.
        auto rendered = kit->render_with_header("fuzz");
        if (!rendered || !zv::owner::kit::Kit::parse(rendered->str())) __builtin_trap();
    }
    return 0;
}
