/*
 * Builds documents with chained Writer calls and checks the text or the error that finish()
 * returns. A bad call does not interrupt the chain, so finish() is the one place where a refused
 * string or a misplaced call shows up. The expected escaping comes from nlohmann's dump(), and
 * parse() confirms that written text can be read back.
 */
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace zv::json;

TEST(JsonWrite, FieldsInTheOrderWritten) {
    Writer w;
    // The smallest int64 is written as a subtraction because its magnitude alone does not fit the
    // signed type.
    w.begin_object()
        .field("zeta", std::uint64_t{18446744073709551615u})
        .field("alpha", "x")
        .field("min", std::int64_t{-9223372036854775807 - 1})
        .field("flag", true)
        .field("absent", std::optional<std::string>())
        .field("present", std::optional<std::uint8_t>(7))
        .key("list").begin_array().value(1).value(false).null().begin_object().end_object().begin_array()
        .end_array().end_array()
        .key("empty").begin_object().end_object()
        .field("doc", Value{{"b", 1}, {"a", nullptr}})
        .end_object();
    auto text = w.finish();
    ASSERT_TRUE(text) << text.error().message;
    // The empty optional leaves out its key altogether. Fields keep the order of the calls, but
    // "doc" is an nlohmann object, which sorts its keys, so "a" comes before "b".
    EXPECT_EQ(*text, R"({"zeta":18446744073709551615,"alpha":"x","min":-9223372036854775808,"flag":true,)"
                     R"("present":7,"list":[1,false,null,{},[]],"empty":{},"doc":{"a":null,"b":1}})");
    // What we write, the strict reader takes back.
    EXPECT_TRUE(parse(*text));
}

TEST(JsonWrite, StringEscapesAgreeWithNlohmann) {
    // The literals are split after "\x01" and "\xa9" because a hex escape swallows every hex digit
    // that follows, and c, d, e and f are hex digits.
    std::vector<std::string> strings = {"", "plain", "quote\" back\\slash /", "\b\f\n\r\t", "\x7f",
                                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xef\xbf\xbf",
                                        "\"lead", "trail\\", "ab\x01" "cd\xc3\xa9" "ef\ngh"};
    std::string every_control;
    // The run starts at byte 0, so an embedded NUL is covered too.
    for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
    strings.push_back(every_control);
    for (const auto& s : strings) {
        Writer w;
        w.value(s);
        auto text = w.finish();
        ASSERT_TRUE(text) << s;
        EXPECT_EQ(*text, Value(s).dump()) << s;
        EXPECT_EQ(parse(*text)->get<std::string>(), s);
    }
    EXPECT_EQ(*(Writer().value("a\x01").finish()), "\"a\\u0001\"");
}

TEST(JsonWrite, RefusesStringsThatAreNotUtf8) {
    // In turn: an impossible byte, a stray continuation byte, an overlong form, two truncated
    // sequences, a surrogate, a code point above U+10FFFF, a five-byte form, and an overlong form
    // after valid text.
    const char* bad[] = {"\xff", "\x80", "\xc0\xaf", "\xc2", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                         "\xf8\x88\x80\x80\x80", "ok\xe0\x80\x80"};
    for (const char* s : bad) {
        // nlohmann agrees that these are not UTF-8.
        EXPECT_THROW((void)Value(s).dump(), nlohmann::json::type_error) << s;
        Writer value_writer;
        value_writer.value(s);
        auto r = value_writer.finish();
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error().code, Code::unwritable);
        Writer key_writer;
        key_writer.begin_object().field(s, 1).end_object();
        EXPECT_FALSE(key_writer.finish()) << s;
    }
    Writer w;
    // Strings inside a ready-made Value get the same check as those passed directly.
    w.value(Value(std::string("\xff")));
    EXPECT_FALSE(w.finish());
    // A refused string leaves what was written before it as it was.
    std::string out = "[1,";
    EXPECT_FALSE(append_string(out, "fine so far\n\xff"));
    // The valid start "fine so far" must not remain in the output either.
    EXPECT_EQ(out, "[1,");
}

TEST(JsonWrite, MisuseIsReportedNotWritten) {
    auto check = [](auto build) {
        Writer w;
        build(w);
        auto r = w.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Code::unwritable);
    };
    // A writer that received nothing has no document to return. The cases below cover a value
    // without a key, a key without a value, a key in an array, mismatched or missing ends, and a
    // second top-level value.
    check([](Writer&) {});
    check([](Writer& w) { w.begin_object().value(1).end_object(); });
    check([](Writer& w) { w.begin_object().key("a").end_object(); });
    check([](Writer& w) { w.begin_object().key("a").key("b").value(1).end_object(); });
    check([](Writer& w) { w.begin_array().key("a").value(1).end_array(); });
    check([](Writer& w) { w.begin_array().end_object(); });
    check([](Writer& w) { w.begin_object().end_array(); });
    check([](Writer& w) { w.begin_object(); });
    check([](Writer& w) { w.value(1).value(2); });
    check([](Writer& w) { w.end_array(); });
}
