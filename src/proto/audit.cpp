/*
 * Converts audit actors, actions and results to and from their wire words, and serializes a row
 * into the bytes its hash covers. hash_input writes the format byte and lets hash_fields append
 * the rest; expected_hash then digests the result. Field order, widths and presence bytes are all
 * part of the hash, so changing one changes the hash of existing rows.
 */
#include "proto/audit.hpp"

#include "crypto/blake3.hpp"

namespace zv::proto::audit {

namespace {

// Big-endian, fixed width: 258 in two bytes becomes 01 02. Bits above the width are dropped.
void put_be(crypto::Bytes& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The presence byte keeps an absent value distinct from a present one, so neighbouring fields
// cannot run together.
template <class T>
void put_optional(crypto::Bytes& out, const std::optional<T>& value) {
    out.push_back(value ? 1 : 0);
    if (value) out.insert(out.end(), value->bytes().begin(), value->bytes().end());
}

}  // namespace

std::string Actor::to_string() const {
    if (is_owner()) return "owner";
    return "token " + token_id_.to_hex();
}

json::Result<Actor> Actor::read_json(const json::Value& v, const std::string& name) {
    namespace fl = api::fields;
    if (!v.is_object()) return fl::bad(name, "expected an actor object");
    const auto& members = v.get_ref<const json::Value::object_t&>();
    // An empty name gives "kind"; the name "actor" gives "actor.kind".
    const auto path = [&](std::string_view key) { return name.empty() ? std::string(key) : name + "." + std::string(key); };
    const auto kind = members.find("kind");
    if (kind == members.end()) return json::fail(json::Code::missing, "missing field \"" + path("kind") + "\"");
    if (!kind->second.is_string()) return fl::bad(path("kind"), "expected a string");
    const std::string& word = kind->second.get_ref<const std::string&>();
    // Returns before "id" is looked at, so an owner carrying one is still accepted.
    if (word == k_words[Owner]) return owner();
    if (word != k_words[Token])
        return fl::bad(path("kind"), "unknown variant `" + word + "`, expected one of `owner`, `token`");
    const auto id = members.find("id");
    // A null id counts as missing, not as a wrong type.
    if (id == members.end() || id->second.is_null())
        return json::fail(json::Code::missing, "missing field \"" + path("id") + "\"");
    auto token_id = fl::read_value<ids::TokenId>(id->second, path("id"));
    if (!token_id) return std::unexpected(std::move(token_id.error()));
    return token(*token_id);
}

void Actor::write_json(json::Writer& w) const {
    w.begin_object();
    w.key("kind").value(word());
    if (!is_owner()) w.key("id").value(token_id_.to_hex());
    w.end_object();
}

bool Actor::knows_word(std::string_view word) noexcept { return word == k_words[0] || word == k_words[1]; }

// The index found selects both the enumerator and its entry in k_codes: "token_mint" is at 5,
// whose code is 10.
std::optional<AuditAction> AuditAction::parse(std::string_view text) noexcept {
    for (std::size_t i = 0; i < k_words.size(); ++i) {
        if (k_words[i] == text) return AuditAction(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::optional<AuditResult> AuditResult::parse(std::string_view text) noexcept {
    for (std::size_t i = 0; i < k_words.size(); ++i) {
        if (k_words[i] == text) return AuditResult(static_cast<Value>(i));
    }
    return std::nullopt;
}

void AuditRow::hash_fields(crypto::Bytes& out) const {
    put_be(out, seq, 8);
    // The cast keeps the two's complement bits, so a timestamp of -1 is hashed as eight FF bytes.
    put_be(out, static_cast<std::uint64_t>(ts), 8);
    if (actor.is_owner()) {
        out.push_back(0);
    } else {
        out.push_back(1);
        out.insert(out.end(), actor.token_id().bytes().begin(), actor.token_id().bytes().end());
    }
    put_be(out, action.code(), 2);
    put_optional(out, name_hmac);
    // The result comes before the subject here, unlike in the JSON key order.
    out.push_back(result.code());
    put_optional(out, subject);
    put_be(out, version, 8);
    put_optional(out, ct_hash);
    // Needs no presence byte, as every row has a link. The row's own hash stays out, since it is
    // computed from these bytes.
    out.insert(out.end(), prev.bytes().begin(), prev.bytes().end());
}

std::optional<crypto::Bytes> AuditRow::hash_input() const {
    if (v != 1) return std::nullopt;
    crypto::Bytes out;
    out.reserve(k_max_hash_input);
    out.push_back(1);
    hash_fields(out);
    return out;
}

std::optional<ids::Hash32> AuditRow::expected_hash() const {
    const auto input = hash_input();
    if (!input) return std::nullopt;
    return ids::Hash32(crypto::blake3::derive_key(k_row_hash_context, *input));
}

}  // namespace zv::proto::audit
