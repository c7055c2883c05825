/*
 * Reads named, typed inputs out of a JSON object and shapes answers as an Outcome: a result word
 * plus JSON outputs. The Inputs readers share one path: find locates the member, a reader checks
 * its type and range, and refuse turns a fault into a runner error that the caller can return as
 * it is. The failure functions translate format, integrity and chain errors into short fixed
 * words. Several distinct errors share a word, so a word does not lead back to one error.
 */
#include "proto/vectors.hpp"

#include <limits>
#include <variant>

#include "base/overload.hpp"
#include "proto/descriptor.hpp"
#include "proto/path.hpp"

namespace zv::proto::vectors {

namespace {

std::string input_error(std::string_view name, std::string_view what) {
    return std::string(k_runner_error) + "input " + path::quote(name) + " " + std::string(what);
}

// Wraps the fault as the error side of a read, so each reader can return it whatever its value
// type. The outputs stay null.
std::unexpected<Outcome> refuse(std::string_view name, std::string_view what) {
    return std::unexpected(Outcome{input_error(name, what), json::Value()});
}

bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex_digit accepted. The tests lean on ASCII order, digits before
// capitals before small letters, so 'F' and 'f' both give 15.
unsigned hex_value(unsigned char c) {
    if (c <= '9') return c - '0';
    if (c >= 'a') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Digits come out lowest first and are put in front, without leading zeros. The loop runs once
// even for zero, which gives "0" and not an empty text.
std::string hex_digits(std::uint32_t v) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), k_digits[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    return out;
}

// Picks one to four bytes by the size of the code point: U+00E9 becomes C3 A9. The value is taken
// as a valid code point and is not checked.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One character between single quotes, with the escapes of a quoted character.
std::string quote_char(char32_t cp) {
    std::string out = "'";
    switch (cp) {
        case U'\0': out += "\\0"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
                out += "\\u{" + hex_digits(static_cast<std::uint32_t>(cp)) + "}";
            else
                append_utf8(out, cp);
    }
    return out + "'";
}

// Why a text is not hexadecimal, or nothing when it is.
std::optional<std::string> hex_fault(std::string_view text) {
    // Counted in bytes and tested before the characters, so "xyz" is reported as odd, not for its
    // x. An empty text passes both tests and counts as hex.
    if (text.size() % 2 != 0) return std::string("Odd number of digits");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_hex_digit(c)) continue;
        char32_t cp = 0;
        // A byte that starts no character is shown as the code point of its value.
        if (codec::utf8_at(text, i, cp) == 0) cp = c;
        // The position is a byte offset from zero, and the first bad character ends the search:
        // "0g" reports 'g' at position 1.
        return "Invalid character " + quote_char(cp) + " at position " + std::to_string(i);
    }
    return std::nullopt;
}

// A JSON integer written without fraction or exponent, as its sign and magnitude.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

std::optional<Integer> integer_of(const json::Value& v) {
    // Unsigned is asked first because the JSON library also calls an unsigned number an integer,
    // and reading one above the signed maximum as int64 would change its value.
    if (v.is_number_unsigned()) return Integer{false, v.get<std::uint64_t>()};
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0) return Integer{false, static_cast<std::uint64_t>(n)};
        // Adding one before negating keeps the smallest int64 from overflowing: -5 becomes 4, then
        // 5.
        return Integer{true, static_cast<std::uint64_t>(-(n + 1)) + 1};
    }
    return std::nullopt;
}

}  // namespace

Outcome Outcome::success(json::Value outputs) { return Outcome{std::string(k_success), std::move(outputs)}; }

Outcome Outcome::failure(std::string_view name) { return Outcome{std::string(name), json::Value()}; }

// Unlike failure, keeps the outputs beside a result word of the caller's choice.
Outcome Outcome::partial(std::string_view name, json::Value outputs) {
    return Outcome{std::string(name), std::move(outputs)};
}

Outcome Outcome::runner_error(std::string_view text) {
    return Outcome{std::string(k_runner_error) + std::string(text), json::Value()};
}

// Both members are always written; an outcome without outputs carries null there.
json::Value Outcome::to_json() const {
    json::Value answer = json::Value::object();
    answer["outputs"] = outputs;
    answer["result"] = result;
    return answer;
}

std::string hex(crypto::ByteView bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += k_digits[b >> 4];
        out += k_digits[b & 0xF];
    }
    return out;
}

Outcome unknown_op(std::string_view construct, std::string_view op) {
    return Outcome::runner_error(std::string(construct) + " has no operation " + path::quote(op));
}

// Gives a pointer into the held inputs, not a copy. Inputs that are no JSON object behave like an
// empty one, so the readers report each required name as missing.
const json::Value* Inputs::find(std::string_view name) const {
    if (!inputs_.is_object()) return nullptr;
    const auto& members = inputs_.get_ref<const json::Value::object_t&>();
    const auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

// Tests presence alone: a member holding JSON null is returned as a value, where the opt_ readers
// would treat it as absent.
Read<const json::Value*> Inputs::get(std::string_view name) const {
    const json::Value* v = find(name);
    if (v == nullptr) return refuse(name, "is missing");
    return v;
}

Read<std::string> Inputs::str(std::string_view name) const {
    const json::Value* v = find(name);
    if (v == nullptr) return refuse(name, "is missing");
    if (!v->is_string()) return refuse(name, "is not a string");
    return v->get<std::string>();
}

Read<crypto::Secret> Inputs::hex(std::string_view name) const {
    const json::Value* v = find(name);
    if (v == nullptr) return refuse(name, "is missing");
    if (!v->is_string()) return refuse(name, "is not a string");
    const auto& text = v->get_ref<const std::string&>();
    // The whole text is checked before anything is decoded, so the loop below meets only hex
    // digits and an even length.
    if (auto fault = hex_fault(text)) return refuse(name, "is not hex: " + *fault);
    // Two digits make one byte, the first being the high half: "4f" gives 4 * 16 + 15 = 79.
    crypto::Secret out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(hex_value(static_cast<unsigned char>(text[2 * i])) << 4 |
                                           hex_value(static_cast<unsigned char>(text[2 * i + 1])));
    return out;
}

// The size n counts bytes, so 32 asks for 64 digits. Faults in the text itself are reported before
// a wrong length.
Read<crypto::Secret> Inputs::fixed(std::string_view name, std::size_t n) const {
    auto b = hex(name);
    if (!b) return b;
    if (b->size() != n) return refuse(name, "is not " + std::to_string(n) + " bytes");
    return b;
}

Read<std::uint64_t> Inputs::u64(std::string_view name) const {
    const json::Value* v = find(name);
    if (v == nullptr) return refuse(name, "is missing");
    const auto n = integer_of(*v);
    // Numbers written with a fraction or exponent yield no Integer, so 1.0 is refused just as -1
    // is.
    if (!n || n->negative) return refuse(name, "is not a u64");
    return n->magnitude;
}

// Narrows the result of u64 and passes its errors on unchanged: -1 is reported as not a u64, while
// 4294967296 is reported as not a u32.
Read<std::uint32_t> Inputs::u32(std::string_view name) const {
    auto n = u64(name);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > std::numeric_limits<std::uint32_t>::max()) return refuse(name, "is not a u32");
    return static_cast<std::uint32_t>(*n);
}

Read<std::uint8_t> Inputs::u8(std::string_view name) const {
    auto n = u64(name);
    if (!n) return std::unexpected(std::move(n.error()));
    // The range is tested before the cast, which would otherwise turn 256 into 0.
    if (*n > std::numeric_limits<std::uint8_t>::max()) return refuse(name, "is not a u8");
    return static_cast<std::uint8_t>(*n);
}

Read<std::int64_t> Inputs::i64(std::string_view name) const {
    const json::Value* v = find(name);
    if (v == nullptr) return refuse(name, "is missing");
    const auto n = integer_of(*v);
    constexpr auto k_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may have a magnitude one larger than a positive one, 2^63 against 2^63 -
    // 1.
    if (!n || n->magnitude > k_max + (n->negative ? 1 : 0)) return refuse(name, "is not an i64");
    if (!n->negative) return static_cast<std::int64_t>(n->magnitude);
    // -(m - 1) - 1 stays in range even for the smallest value.
    return -static_cast<std::int64_t>(n->magnitude - 1) - 1;
}

// An absent member and JSON null both read as no value. An empty string is a value, and another
// type is still an error.
Read<std::optional<std::string>> Inputs::opt_str(std::string_view name) const {
    const json::Value* v = find(name);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    auto s = str(name);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>(std::move(*s));
}

// Follows the rule of opt_str: an empty text gives a present secret of zero bytes, not an absent
// one.
Read<std::optional<crypto::Secret>> Inputs::opt_hex(std::string_view name) const {
    const json::Value* v = find(name);
    if (v == nullptr || v->is_null()) return std::optional<crypto::Secret>();
    auto b = hex(name);
    if (!b) return std::unexpected(std::move(b.error()));
    return std::optional<crypto::Secret>(std::move(*b));
}

// The last handler takes any alternative not named above it, so a newly added format error would
// become "bad_encoding" without a compile error.
std::string_view format_failure(const codec::FormatError& error) {
    using E = codec::FormatError;
    return std::visit(base::Overload{
                          [](const E::WrongPrefix&) { return std::string_view("kind_mismatch"); },
                          [](const E::UnknownVersion&) { return std::string_view("unknown_version"); },
                          [](const E::Length& e) {
                              // Too short and too long get different words: 31 bytes where 32 are
                              // expected is "truncated", 33 is "bad_length".
                              return std::string_view(e.found < e.expected ? "truncated" : "bad_length");
                          },
                          [](const E::Checksum&) { return std::string_view("checksum_mismatch"); },
                          [](const auto&) { return std::string_view("bad_encoding"); },
                      },
                      error.variant());
}

// There is no catch-all here, so a new alternative in the error type stops the build until it is
// given a word. Where one alternative covers several cases, the subject text picks the word,
// compared with the descriptor's constants.
std::string_view integrity_failure(const integrity::IntegrityError& error) {
    using E = integrity::IntegrityError;
    return std::visit(base::Overload{
                          [](const E::BadSignature&) { return std::string_view("bad_signature"); },
                          [](const E::ForeignVault& e) {
                              return std::string_view(e.subject == descriptor::k_subject_vault_id ? "vault_mismatch"
                                                                                                 : "key_mismatch");
                          },
                          [](const E::Mismatch& e) {
                              if (e.subject == descriptor::k_subject_vault_id) return std::string_view("vault_mismatch");
                              if (e.subject == descriptor::k_subject_generation)
                                  return std::string_view("generation_mismatch");
                              if (e.subject == descriptor::k_subject_prev_hash) return std::string_view("chain_break");
                              // A mismatch on some other subject has no word of its own; this text
                              // makes it stand out in the result.
                              return std::string_view("unmapped integrity error");
                          },
                          [](const E::VersionRollback&) { return std::string_view("rollback"); },
                          [](const E::GenerationRollback&) { return std::string_view("rollback"); },
                          [](const E::Malformed& e) {
                              if (e.subject == descriptor::k_subject_length) return std::string_view("bad_length");
                              if (e.subject == descriptor::k_subject_version) return std::string_view("unknown_version");
                              return std::string_view("bad_encoding");
                          },
                      },
                      error.variant());
}

// Four kinds keep a word of their own, and the remaining ones fold into "chain_break" through the
// generic handler, which would also take new kinds.
std::string_view chain_failure(const audit::ChainError& error) {
    using E = audit::ChainError;
    return std::visit(base::Overload{
                          [](const E::Rollback&) { return std::string_view("rollback"); },
                          [](const E::Fork&) { return std::string_view("fork"); },
                          [](const E::NewerFormat&) { return std::string_view("unverifiable_newer_format"); },
                          [](const E::UnknownValue&) { return std::string_view("unknown_value"); },
                          // Gaps, broken links, altered rows and a head that disagrees.
                          [](const auto&) { return std::string_view("chain_break"); },
                      },
                      error.variant());
}

// No head gives JSON null rather than an empty object, so absence stays visible in the outputs.
json::Value head_json(const std::optional<audit::ChainHead>& head) {
    if (!head) return json::Value();
    json::Value out = object();
    out["hash"] = head->hash.to_hex();
    out["seq"] = head->seq;
    return out;
}

}  // namespace zv::proto::vectors
