/*
 * Writes a verified chain head as two TOML lines and reads one back from a parsed table, checking
 * seq completely before hash, so the first problem met is the one reported.
 */
#include <toml++/toml.h>

#include "proto/audit_chain.hpp"
#include "proto/audit_toml.hpp"

namespace zv::proto::audit {

std::string ChainHead::to_toml() const { return "seq = " + std::to_string(seq) + "\nhash = \"" + hash.to_hex() + "\"\n"; }

[[nodiscard]] std::expected<ChainHead, HeadError> head_from_toml(const toml::table& table) {
    const toml::node* seq = table.get("seq");
    if (seq == nullptr) return std::unexpected(HeadError{"missing field `seq`"});
    // value_exact does no conversion, so a float such as 3.0 is refused here.
    const auto n = seq->value_exact<std::int64_t>();
    if (!n) return std::unexpected(HeadError{"invalid type for `seq`: expected an integer"});
    // Tested before the unsigned cast below, where -1 would become 18446744073709551615.
    if (*n < 0) return std::unexpected(HeadError{"invalid value for `seq`: " + std::to_string(*n) + " is negative"});
    const toml::node* hash = table.get("hash");
    if (hash == nullptr) return std::unexpected(HeadError{"missing field `hash`"});
    const auto text = hash->value_exact<std::string>();
    if (!text) return std::unexpected(HeadError{"invalid type for `hash`: expected a string"});
    auto h = ids::Hash32::from_hex(*text);
    if (!h) return std::unexpected(HeadError{"invalid value for `hash`: " + h.error().message()});
    return ChainHead{static_cast<std::uint64_t>(*n), *h};
}

}  // namespace zv::proto::audit
