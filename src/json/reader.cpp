/*
 * Turns JSON text into a Value, reads typed parts out of one, and locates syntax errors. Both
 * parse functions end in parse_with(), where nlohmann's SAX parser calls a Builder that grows the
 * tree and stops the parse by returning false. The detail functions then check the kind and range
 * of a Value, and Object looks up members and builds the path used in messages. Objects and Arrays
 * point into the tree, so it has to stay alive and unchanged while they are in use.
 * syntax_error_at() runs a handler of its own that keeps nothing but a position.
 */
#include "json/reader.hpp"

#include <utility>
#include <vector>

namespace zv::json {
namespace {

// Builds the value from parser events, refusing what nlohmann would otherwise accept quietly.
class Builder : public nlohmann::json_sax<Value> {
public:
    Builder(std::size_t max_depth, bool keep_wide) : max_depth_(max_depth), keep_wide_(keep_wide) {}

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool b) override { return put(Value(b)); }
    bool number_integer(number_integer_t n) override { return put(Value(n)); }
    bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
    bool number_float(number_float_t x, const string_t& text) override {
        // nlohmann hands an integer literal past 64 bits over as a float; refuse it rather than
        // let an integer field silently become an approximation.
        if (!keep_wide_ && text.find_first_of(".eE") == string_t::npos)
            return refuse(Code::out_of_range, "integer out of the 64-bit range");
        return put(Value(x));
    }
    bool string(string_t& s) override { return put(Value(std::move(s))); }
    bool binary(binary_t&) override { return refuse(Code::syntax, "invalid JSON"); }

    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& k) override {
        if (stack_.back()->contains(k)) return refuse(Code::duplicate_key, "duplicate key \"" + k + "\"");
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    // nlohmann also reports a number past the range of a double through this callback, so such a
    // literal comes out as a syntax error with its position.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
        return refuse(Code::syntax, "invalid JSON at byte " + std::to_string(position));
    }

    Value root;
    std::optional<Error> error;

private:
    bool refuse(Code code, std::string message) {
        // The first reason is the one kept; the false returned here travels back through the
        // callback and ends the parse.
        if (!error) error = Error{code, std::move(message)};
        return false;
    }
    // Stores a value where the parse stands and returns its address inside the tree, which open()
    // keeps on the stack. The address stays good while it is there: an array can move its elements
    // only when it grows, and it grows only after the child container has been closed and popped.
    Value* place(Value&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // This creates the member, since key() has already refused a name the object holds;
        // nothing is overwritten.
        Value& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Value&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Value&& container) {
        // Checked before the push, so the stack never exceeds the limit: with a limit of 2, [[1]]
        // passes and [[[1]]] is refused. A limit of 0 lets only scalars through.
        if (stack_.size() >= max_depth_)
            return refuse(Code::too_deep, "JSON nested deeper than " + std::to_string(max_depth_) + " levels");
        stack_.push_back(place(std::move(container)));
        return true;
    }

    std::size_t max_depth_;
    bool keep_wide_;
    // The open containers, outermost first, as pointers into `root`; empty before the top-level
    // value and after it is closed.
    std::vector<Value*> stack_;
    string_t key_;
};

std::string describe(std::string_view name) {
    if (name.empty()) return "the value";
    return "field \"" + std::string(name) + "\"";
}

std::unexpected<Error> wrong_type(std::string_view name, const char* expected) {
    return fail(Code::wrong_type, describe(name) + " must be " + expected);
}

std::unexpected<Error> out_of_range(std::string_view name, const std::string& type_name) {
    return fail(Code::out_of_range, describe(name) + " is out of range for " + type_name);
}

Result<Value> parse_with(std::string_view text, std::size_t max_depth, bool keep_wide) {
    // nlohmann takes a NUL byte for the end of input and would ignore whatever follows it; a raw
    // NUL is never valid JSON, so refuse it before parsing.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(Code::syntax, "invalid JSON at byte " + std::to_string(nul + 1));
    Builder builder(max_depth, keep_wide);
    try {
        bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
        if (ok && !builder.error) return std::move(builder.root);
    } catch (const std::exception&) {
        return fail(Code::syntax, "invalid JSON");
    }
    // A refusal by the Builder carries its own code and message, so it goes ahead of the general
    // one.
    if (builder.error) return std::unexpected(std::move(*builder.error));
    return fail(Code::syntax, "invalid JSON");
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) { return parse_with(text, max_depth, false); }

Result<Value> parse_keeping_wide_integers(std::string_view text, std::size_t max_depth) {
    // An integer literal of more than 20 digits cannot fit 64 bits, and one past the range of a
    // double would stop nlohmann altogether: it is read as a float of the same length instead
    // ("0.000..."), so that positions in messages stay true. Strings are skipped; only literals
    // that are valid JSON integers (no leading zero, no fraction or exponent) are touched.
    std::string copy;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The byte after a backslash is stepped over, so an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        // A whole number token: sign, integer digits, then any fraction and exponent.
        const auto digits_from = [&text](std::size_t k) {
            while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
            return k;
        };
        const std::size_t first = i + (c == '-' ? 1 : 0);
        std::size_t j = digits_from(first);
        // The sign is not counted, so the same threshold of 20 digits serves positive and negative
        // literals.
        const std::size_t digits = j - first;
        bool plain = true;
        if (j < text.size() && text[j] == '.') {
            plain = false;
            j = digits_from(j + 1);
        }
        if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
            plain = false;
            ++j;
            if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
            j = digits_from(j);
        }
        // The largest 64-bit value has 20 digits, so shorter literals are left for nlohmann to
        // judge. One of 21 digits becomes "0." and 19 zeros, again 21 bytes; a minus sign is
        // replaced along with the digits. The number itself is lost, and what remains is that it
        // is a float.
        if (plain && digits > 20 && text[first] != '0') {
            // Copied at the first literal that needs it. The scan goes on over `text`, whose
            // offsets match the copy because each replacement keeps the length.
            if (copy.empty()) copy.assign(text);
            copy.replace(i, j - i, "0." + std::string(j - i - 2, '0'));
        }
        // Continues after the whole token. Otherwise the digits of a long fraction, as in
        // 0.1234567890123456789012, would be taken for an integer of their own.
        if (j > i) i = j - 1;
    }
    // The flag is still needed: 18446744073709551616 has just 20 digits, so it was not rewritten,
    // yet it does not fit and reaches the Builder as a float.
    return parse_with(copy.empty() ? text : std::string_view(copy), max_depth, true);
}

std::string element_name(std::string_view array_name, std::size_t index) {
    return std::string(array_name) + "[" + std::to_string(index) + "]";
}

namespace detail {

// nlohmann keeps integer literals as unsigned when non-negative and as signed when negative;
// fractions, exponents (and, past parse(), nothing else) are floats, never integers.
Result<std::uint64_t> to_unsigned(const Value& v, std::string_view name, std::uint64_t max,
                                  const std::string& type_name) {
    // Tested first because is_number_integer() is true for unsigned values too. The signed branch
    // below still accepts non-negative numbers, which a Value built in code may hold as signed.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return out_of_range(name, type_name);
        return n;
    }
    if (v.is_number_integer()) {
        if (v.get<std::int64_t>() < 0) return out_of_range(name, type_name);
        auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
        if (n > max) return out_of_range(name, type_name);
        return n;
    }
    return wrong_type(name, "an integer");
}

Result<std::int64_t> to_signed(const Value& v, std::string_view name, std::int64_t min, std::int64_t max,
                               const std::string& type_name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // `max` is cast up rather than `n` down, so a value past the signed range cannot wrap to a
        // negative and pass. For an i8, 200 is stopped here against 127, and -129 below against
        // -128.
        if (n > static_cast<std::uint64_t>(max)) return out_of_range(name, type_name);
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < min || n > max) return out_of_range(name, type_name);
        return n;
    }
    return wrong_type(name, "an integer");
}

Result<bool> to_bool(const Value& v, std::string_view name) {
    if (!v.is_boolean()) return wrong_type(name, "true or false");
    return v.get<bool>();
}

Result<std::string> to_string(const Value& v, std::string_view name) {
    if (!v.is_string()) return wrong_type(name, "a string");
    return v.get_ref<const std::string&>();
}

Result<Array> to_array(const Value& v, std::string_view name) {
    if (!v.is_array()) return wrong_type(name, "an array");
    const auto& a = v.get_ref<const Value::array_t&>();
    // A view of the array's own storage, not a copy; adding elements to the array may leave it
    // dangling.
    return Array(a.data(), a.size());
}

}  // namespace detail

Result<Object> Object::from(const Value& v, std::string_view name) {
    if (!v.is_object()) return wrong_type(name, "an object");
    return Object(&v, std::string(name));
}

const Value* Object::find(std::string_view key) const {
    const auto& members = value_->get_ref<const Value::object_t&>();
    auto it = members.find(key);
    // A member whose value is null still gives a pointer, so has() is true for it; nullptr means
    // the key is absent.
    return it == members.end() ? nullptr : &it->second;
}

Result<void> Object::only(std::initializer_list<std::string_view> allowed) const {
    // nlohmann keeps members sorted by key, so with several unknown fields the one named is the
    // first in that order, not in the text.
    for (const auto& [key, _] : value_->get_ref<const Value::object_t&>()) {
        bool known = false;
        for (auto a : allowed) known = known || a == key;
        if (!known) return fail(Code::unknown_field, "unknown field \"" + path(key) + "\"");
    }
    return {};
}

// `name_` already holds the whole path, because get() passes path(key) on as the name of a nested
// Object: "id" inside "items[3]" becomes "items[3].id".
std::string Object::path(std::string_view key) const {
    if (name_.empty()) return std::string(key);
    return name_ + "." + std::string(key);
}

namespace {

// Only the first error's position matters; nothing is built.
class Syntax final : public nlohmann::json_sax<Value> {
public:
    // Each of these callbacks lets the parser go on, so duplicate keys and deep nesting, which
    // parse() refuses, pass here.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) override {
        // The position counts the bytes read, the offending one included.
        error_at = position == 0 ? 0 : position - 1;
        return false;
    }
    std::optional<std::size_t> error_at;
};

}  // namespace

std::optional<std::size_t> syntax_error_at(std::string_view text) {
    Syntax syntax;
    bool ok = false;
    try {
        ok = Value::sax_parse(text, &syntax);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (ok) return std::nullopt;
    // For "[1,]" the parser stops after 4 bytes and the result is 3, the offset of the bracket. A
    // failure that left no position is placed at the end of the text.
    return syntax.error_at.value_or(text.size());
}

}  // namespace zv::json
