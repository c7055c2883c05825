/*
 * Checks the strict JSON reader in two stages: text becomes a document through parse(), and typed
 * fields then come out of it through Object, Array and get<T>(). Tables pair each input with an
 * expected value or error code, while separate tests pin whole message strings, so rewording a
 * message fails here even if behaviour stays the same. The integer tests build a tiny document
 * around each literal, so a refusal may come from the parser or from the typed read. The last test
 * holds parse_keeping_wide_integers against parse(), from which it should differ only for integers
 * beyond 64 bits.
 */
#include <gtest/gtest.h>

#include "json/reader.hpp"

using namespace zv::json;

namespace {

// The innermost array is empty, so the nesting equals depth exactly: nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonParse, AcceptsPlainJson) {
    // Both ends of the integer range are here, the largest unsigned and the smallest signed 64-bit
    // value. The escaped and the raw string spell the same two characters, the second of which
    // needs a surrogate pair when escaped.
    const char* texts[] = {
        "{}", "[]", "0", "-1", "\"x\"", "null", " {\"a\" : [1, 2.5, true]}\n",
        R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})",  // one key per object, repeats across objects
        "\"\\u00e9\\ud83d\\ude00\"", "\"\xc3\xa9\xf0\x9f\x98\x80\"",
        "18446744073709551615", "-9223372036854775808", "1e300",
    };
    for (const char* t : texts) EXPECT_TRUE(parse(t).has_value()) << t;
}

TEST(JsonParse, RefusesWithCode) {
    struct Case { std::string text; Code code; } cases[] = {
        {R"({"a":1,"a":2})", Code::duplicate_key},
        {R"({"a":{"b":1,"b":1}})", Code::duplicate_key},
        {R"([{"x":1},{"y":{"z":null,"z":null}}])", Code::duplicate_key},
        {R"({"a":1,"\u0061":2})", Code::duplicate_key},
        {"18446744073709551616", Code::out_of_range},
        {R"({"n":-9223372036854775809})", Code::out_of_range},
        {"123456789012345678901234567890", Code::out_of_range},
        {"", Code::syntax},
        {"{\"a\":1} x", Code::syntax},
        {"{}{}", Code::syntax},
        {"{\"a\":1,}", Code::syntax},
        {"[1,]", Code::syntax},
        {"// note\n{}", Code::syntax},
        {"{'a':1}", Code::syntax},
        {"01", Code::syntax},
        {"+1", Code::syntax},
        {"NaN", Code::syntax},
        {"1e400", Code::syntax},
        {"\"\xff\"", Code::syntax},
        {"\"\xc0\xaf\"", Code::syntax},           // overlong '/'
        {"\"\xed\xa0\x80\"", Code::syntax},       // an encoded surrogate
        {"\"\\ud800\"", Code::syntax},            // a lone escaped surrogate
        {"\"a\x01\"", Code::syntax},              // raw control character
        {std::string("\"a\0b\"", 5), Code::syntax},
        {std::string("{}\0", 3), Code::syntax},
        {std::string("{\"a\":1}\0{\"a\":2}", 15), Code::syntax},
        {std::string("[1]\n\0 x", 7), Code::syntax},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        // ASSERT ends the test here, because error() may only be read from a result that failed.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().code, c.code) << c.text << ": " << r.error().message;
        EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(JsonParse, Messages) {
    EXPECT_EQ(parse(R"({"k":1,"b":{"id":1,"id":2}})").error().message, "duplicate key \"id\"");
    // Positions count from one: in "[1,2,x]" the bracket is byte 1 and the x is byte 6.
    EXPECT_EQ(parse("[1,2,x]").error().message, "invalid JSON at byte 6");
    EXPECT_EQ(parse("18446744073709551616").error().message, "integer out of the 64-bit range");
    EXPECT_EQ(parse(nested(3), 2).error().message, "JSON nested deeper than 2 levels");
}

TEST(JsonParse, DepthLimit) {
    // The limit is inclusive: k_max_depth levels are accepted and one more is refused.
    EXPECT_TRUE(parse(nested(k_max_depth)).has_value());
    EXPECT_EQ(parse(nested(k_max_depth + 1)).error().code, Code::too_deep);
    // Objects count the same as arrays; scalars do not add a level.
    EXPECT_TRUE(parse(R"({"a":[{"b":1}]})", 3).has_value());
    // Object, array, object and the empty object make four levels against a limit of 3. In the
    // accepted text above, the 1 sits in the third level and opens no fourth.
    EXPECT_EQ(parse(R"({"a":[{"b":{}}]})", 3).error().code, Code::too_deep);
    // Far past the limit: refused, not a crash.
    EXPECT_EQ(parse(nested(1'000'000)).error().code, Code::too_deep);
}

namespace {

// Reads field "v" of {"v": <literal>} as T.
template <class T>
Result<T> read_v(const std::string& literal) {
    // The literal is spliced in unquoted, so "5.0" becomes {"v":5.0} and a string case must bring
    // its own quotes. Errors from parsing, from the object check and from the field read all leave
    // through the same Result, so callers cannot tell which stage refused.
    auto doc = parse("{\"v\":" + literal + "}");
    if (!doc) return std::unexpected(doc.error());
    auto obj = Object::from(*doc);
    if (!obj) return std::unexpected(obj.error());
    return obj->get<T>("v");
}

struct IntCase {
    const char* literal;
    // One type has to hold expected values of signed and unsigned widths alike. A long double with
    // a 64-bit significand represents every value of both 64-bit types exactly; a narrower one
    // would blur neighbours near the limits.
    std::optional<long double> value;  // nothing: refused with `code`
    Code code = Code::wrong_type;
};

// Runs each literal through read_v<T> and compares either the value or the code. The function must
// return void for ASSERT to compile, and a failed ASSERT leaves only this call, so the calling
// test goes on with its next table.
template <class T>
void check_ints(std::initializer_list<IntCase> cases) {
    for (const auto& c : cases) {
        auto r = read_v<T>(c.literal);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << int_type_name<T>() << " " << c.literal << ": " << r.error().message;
            EXPECT_EQ(static_cast<long double>(*r), *c.value) << int_type_name<T>() << " " << c.literal;
        } else {
            ASSERT_FALSE(r.has_value()) << int_type_name<T>() << " " << c.literal;
            EXPECT_EQ(r.error().code, c.code) << int_type_name<T>() << " " << c.literal;
        }
    }
}

// Shorthand for the tables: {"256", no, range} expects out_of_range, while {"5.0", no} leaves the
// code at its default, wrong_type.
constexpr auto no = std::nullopt;
constexpr Code range = Code::out_of_range;

}  // namespace

TEST(JsonRead, IntegersAtExactWidths) {
    // Refused everywhere: fractions and exponents (even with integral values), non-numbers.
    std::initializer_list<IntCase> never = {
        {"5.0", no}, {"1e2", no}, {"1E2", no}, {"0.5", no}, {"-0.0", no}, {"\"5\"", no}, {"true", no},
        {"null", no}, {"[1]", no}, {"{}", no},
    };
    check_ints<std::uint8_t>(never);
    check_ints<std::uint32_t>(never);
    check_ints<std::uint64_t>(never);
    check_ints<std::int64_t>(never);

    // A negative number is still an integer, so for an unsigned type -1 is out_of_range and not
    // wrong_type.
    check_ints<std::uint8_t>({{"0", 0}, {"255", 255}, {"256", no, range}, {"-1", no, range}});
    check_ints<std::uint32_t>({{"4294967295", 4294967295.0L}, {"4294967296", no, range}, {"-1", no, range}});
    check_ints<std::uint64_t>({
        {"18446744073709551615", 18446744073709551615.0L},
        {"-1", no, range},
        {"-9223372036854775808", no, range},
        {"18446744073709551616", no, range},  // refused by the reader: never a float
    });
    // 9223372036854775808 fits an unsigned 64-bit integer, so it parses and is refused by the
    // typed read. -9223372036854775809 fits neither type and already fails in parse(), with the
    // same code.
    check_ints<std::int64_t>({
        {"9223372036854775807", 9223372036854775807.0L},
        {"-9223372036854775808", -9223372036854775808.0L},
        {"9223372036854775808", no, range},
        {"-9223372036854775809", no, range},
        {"18446744073709551615", no, range},
    });
}

TEST(JsonRead, MessagesNameTheField) {
    // Each field of "inner" is wrong for the type it is read as below: 5.0 is not an integer, 300
    // exceeds 255 and -1 is negative.
    auto doc = parse(R"({"outer":{"inner":{"n":5.0,"s":1,"b":"x","big":300,"neg":-1}},"list":[{"x":1},7]})");
    ASSERT_TRUE(doc);
    auto top = Object::from(*doc);
    ASSERT_TRUE(top);
    auto outer = top->get<Object>("outer");
    ASSERT_TRUE(outer);
    auto inner = outer->get<Object>("inner");
    ASSERT_TRUE(inner);
    // The dotted path grows with each get<Object>: "outer" from the top, then "outer.inner", then
    // the field name.
    EXPECT_EQ(inner->get<std::uint64_t>("n").error().message, "field \"outer.inner.n\" must be an integer");
    EXPECT_EQ(inner->get<std::string>("s").error().message, "field \"outer.inner.s\" must be a string");
    EXPECT_EQ(inner->get<bool>("b").error().message, "field \"outer.inner.b\" must be true or false");
    EXPECT_EQ(inner->get<std::uint8_t>("big").error().message, "field \"outer.inner.big\" is out of range for u8");
    EXPECT_EQ(inner->get<std::uint64_t>("neg").error().message, "field \"outer.inner.neg\" is out of range for u64");
    EXPECT_EQ(inner->get<Array>("n").error().message, "field \"outer.inner.n\" must be an array");
    EXPECT_EQ(inner->get<std::uint32_t>("absent").error().message, "missing field \"outer.inner.absent\"");
    EXPECT_EQ(inner->get<std::uint32_t>("absent").error().code, Code::missing);

    auto list = top->get<Array>("list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Elements are plain values without a path, so the caller supplies the name; element_name adds
    // the index, giving "list[1]" for the second element.
    EXPECT_EQ(get<Object>((*list)[0], element_name(top->path("list"), 0))->get<std::int64_t>("x"), 1);
    EXPECT_EQ(get<Object>((*list)[1], element_name(top->path("list"), 1)).error().message,
              "field \"list[1]\" must be an object");
    EXPECT_EQ(Object::from(Value(3)).error().message, "the value must be an object");
}

TEST(JsonRead, OptionalFieldsAndUnknownFields) {
    auto doc = parse(R"({"a":"x","n":null,"k":7})");
    ASSERT_TRUE(doc);
    auto obj = *Object::from(*doc);
    // get_optional has three outcomes: an error, a present value, or success holding nullopt.
    // value() unwraps only the outer layer.
    EXPECT_EQ(obj.get_optional<std::string>("a").value(), std::optional<std::string>("x"));
    EXPECT_EQ(obj.get_optional<std::string>("missing").value(), std::nullopt);
    EXPECT_EQ(obj.get_optional<std::uint32_t>("k").value(), std::optional<std::uint32_t>(7));
    // null is a value of the wrong type, not an absent field.
    EXPECT_EQ(obj.get_optional<std::string>("n").error().code, Code::wrong_type);
    EXPECT_EQ(obj.get_optional<std::uint8_t>("a").error().code, Code::wrong_type);

    // only() limits the names without requiring them: "extra" is allowed although the object lacks
    // it.
    EXPECT_TRUE(obj.only({"a", "n", "k", "extra"}).has_value());
    auto r = obj.only({"a", "k"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::unknown_field);
    EXPECT_EQ(r.error().message, "unknown field \"n\"");
}

TEST(JsonParse, KeepingWideIntegersReadsThemAsNonIntegers) {
    // Four hundred nines are larger than the greatest double, about 1.8e308, so even a float
    // cannot hold this integer at its true size.
    const std::string huge(400, '9');
    const std::string texts[] = {"18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
                                 huge, "-" + huge, "[" + huge + ",{\"a\":" + huge + "}]"};
    for (const auto& t : texts) {
        auto v = parse_keeping_wide_integers(t);
        ASSERT_TRUE(v) << t << ": " << v.error().message;
        const Value& n = v->is_array() ? (*v)[1]["a"] : *v;
        EXPECT_TRUE(n.is_number_float()) << t;
        EXPECT_FALSE(get<std::uint64_t>(n, "n")) << t;
        EXPECT_FALSE(get<std::int64_t>(n, "n")) << t;
    }
    // Everything else reads as parse() reads it: strings, fractions and exponents untouched,
    // invalid literals still invalid, and positions in messages unchanged.
    auto s = parse_keeping_wide_integers("[\"" + huge + "\",1e-123456789012345678901,12]");
    ASSERT_TRUE(s);
    // A digit run inside a string must stay text, and the long exponent below must stay an
    // exponent, which makes that number underflow to zero.
    EXPECT_EQ((*s)[0], huge);
    EXPECT_EQ((*s)[1], 0.0);
    EXPECT_EQ((*s)[2], 12);
    // Leading zeros and a point without digits remain invalid however long the number is, and the
    // message must match the one from parse(), byte position included.
    for (const std::string& bad : {"-0" + huge, "0" + huge, huge + "."}) {
        auto r = parse_keeping_wide_integers(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, parse(bad).error().message) << bad;
    }
    auto r = parse_keeping_wide_integers("[" + huge + " x]");
    ASSERT_FALSE(r);
    // The bracket is byte 1, the digits are bytes 2 to 401, the space is 402 and the x is 403.
    EXPECT_EQ(r.error().message, "invalid JSON at byte 403");  // the x
}
