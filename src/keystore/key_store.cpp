/*
 * Builds the text an entry is stored under by visiting the name's variant: a prefix for the kind,
 * then the path or the two hex ids, so one path's node and rekey keys never share an entry.
 */
#include "keystore/key_store.hpp"

namespace zv::keystore {

std::string KeyName::entry() const {
    struct Visit {
        std::string operator()(const Node& n) const { return "node:" + n.path.to_string(); }
        std::string operator()(const Token& t) const { return "token:" + t.vault.to_hex() + ":" + t.token.to_hex(); }
        std::string operator()(const RekeyOld& r) const { return "rekey-old:" + r.path.to_string(); }
        std::string operator()(const RekeyNew& r) const { return "rekey-new:" + r.path.to_string(); }
    };
    return std::visit(Visit{}, v_);
}

}  // namespace zv::keystore
