/*
 * Checks the JSON text of the children record and of the signed blob that carries one. The helpers
 * entry() and record() build text in the same key order that to_bytes() writes, so they serve both
 * as input to parse() and as the expected output. The record is read strictly, apart from extra
 * keys in a derived mode, while the blob read through api::read tolerates unknown members.
 */
#include <gtest/gtest.h>

#include "proto/api.hpp"
#include "proto/children.hpp"
#include "tests/cpp/proto/wire_fixtures.hpp"

using namespace zv;
using namespace zv::proto;
using namespace zv::proto::children;
using namespace fixtures;

namespace {

std::expected<ChildrenRecord, ChildrenError> parse(std::string_view text) {
    return ChildrenRecord::parse(crypto::as_bytes(text));
}

// The mode and the time are raw JSON text, so a test can pass a wrong type, such as "1.5" for the
// time.
std::string entry(const std::string& seg, const std::string& mode = R"({"kind":"derived"})", const std::string& at = "0") {
    return "{\"seg\":" + q(seg) + ",\"created_at\":" + at + ",\"mode\":" + mode + "}";
}

std::string record(const std::vector<std::string>& entries, const std::string& v = "1") {
    std::string out = "{\"v\":" + v + ",\"children\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
}

}  // namespace

// The fixed length pins the compact form: 7 characters up to the first comma, 11 for the children
// key with its colon, and 3 for the brackets and closing brace.
TEST(ChildrenJson, EmptyRecordIs21Bytes) {
    const auto bytes = ChildrenRecord::empty().to_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->str(), R"({"v":1,"children":[]})");
    EXPECT_EQ(bytes->size(), 21u);
    EXPECT_EQ(parse(bytes->str()).value(), ChildrenRecord::empty());
}

TEST(ChildrenJson, ParseSortsAndWritesBackSorted) {
    const auto r = parse(record({entry("b", R"({"kind":"sealed","key_ct":"AQID"})", "-5"), entry("a0"), entry("a-b")}));
    ASSERT_TRUE(r) << r.error().message();
    // Order is by byte value: '-' is 0x2D and '0' is 0x30, so a-b comes before a0. The entry for b
    // was first in the input and is now at index 2, which the next check relies on.
    EXPECT_EQ(r->to_bytes()->str(), record({entry("a-b"), entry("a0"), entry("b", R"({"kind":"sealed","key_ct":"AQID"})", "-5")}));
    EXPECT_EQ(r->children[2].mode.key_ct()->bytes(), (crypto::Bytes{1, 2, 3}));
    // A derived mode's other keys are ignored and not written back.
    const auto d = parse(record({entry("x", R"({"key_ct":"AQID","kind":"derived","z":[1]})")}));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->to_bytes()->str(), record({entry("x")}));
    // A segment that is a prefix of another sorts first, so ab precedes abc.
    EXPECT_EQ(parse(record({entry("abc"), entry("ab")}))->children[0].seg.text(), "ab");
}

TEST(ChildrenJson, Refusals) {
    // A well-formed but unknown version has its own error, apart from the invalid JSON cases
    // below, so a caller can tell a newer record from a broken one.
    EXPECT_EQ(parse(record({entry("dev")}, "2")).error(), ChildrenError(ChildrenError::UnsupportedVersion{2}));
    EXPECT_EQ(parse(record({entry("dev"), entry("qa"), entry("dev")})).error().message(),
              "children record lists \"dev\" more than once");
    // Both x and a are repeated, and x repeats first in the text. The error still names a, the
    // first in sorted order, so the report does not depend on input order.
    EXPECT_EQ(parse(record({entry("x"), entry("a"), entry("x"), entry("a")})).error(),
              ChildrenError(ChildrenError::Duplicate{"a"}));
    // Version 4294967296 is 2^32 and counts as invalid, not as unsupported. Note that an extra key
    // is refused in a sealed mode but ignored in a derived one, and that padded base64 such as
    // AQI= is refused.
    const std::vector<std::string> invalid = {
        record({}, "-1"),
        record({}, "1.5"),
        record({}, "4294967296"),
        R"({"children":[]})",
        R"({"v":1})",
        R"({"v":1,"children":[],"extra":0})",
        record({entry("dev").substr(0, entry("dev").size() - 1) + ",\"extra\":0}"}),
        record({entry("dev", R"("derived")")}),
        record({entry("dev", R"({"kind":"Derived"})")}),
        record({entry("dev", R"({"kind":"sealed"})")}),
        record({entry("dev", R"({"kind":"sealed","key_ct":"AQID","key_ct":"AQID"})")}),
        record({entry("dev", R"({"kind":"sealed","key_ct":"AQID","x":1})")}),
        record({entry("dev", R"({"kind":"sealed","key_ct":"AQI="})")}),
        record({entry("dev", R"({"key_ct":"AQID"})")}),
        record({entry("Dev")}),
        record({entry("")}),
        record({entry("dev", R"({"kind":"derived"})", "1.5")}),
        record({}) + "x",
    };
    for (const auto& text : invalid) {
        const auto r = parse(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().get_if<ChildrenError::InvalidJson>()) << text << ": " << r.error().message();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.error().message().rfind("children record is not valid JSON: ", 0), 0u) << r.error().message();
    }
    // A bad segment carries the path rule's message.
    const auto bad_seg = parse(record({entry("Dev")}));
    EXPECT_NE(bad_seg.error().message().find(path::Segment::make("Dev").error().message()), std::string::npos)
        << bad_seg.error().message();
}

TEST(ChildrenJson, BlobGoldenText) {
    const ChildrenBlob blob{UINT64_MAX, b123(), ids::Sig64{}};
    const std::string golden = "{\"version\":18446744073709551615,\"ct\":" + k_b123 + ",\"sig\":" + k_sig0 + "}";
    // UINT64_MAX must come out digit for digit; a trip through a double would round it.
    EXPECT_EQ(api::write(blob).value(), golden);
    EXPECT_EQ(api::read<ChildrenBlob>(golden).value(), blob);
    // Key order is free, and an empty ct and version 0 are accepted. Reading checks the form only:
    // the signature is tested by verify().
    EXPECT_TRUE(api::read<ChildrenBlob>("{\"extra\":[],\"sig\":" + k_sig0 + ",\"ct\":\"\",\"version\":0}"));
    EXPECT_FALSE(api::read<ChildrenBlob>("{\"ct\":\"\",\"sig\":" + k_sig0 + "}"));
    EXPECT_FALSE(api::read<ChildrenBlob>("{\"version\":1,\"ct\":\"\",\"sig\":" + k_key0 + "}"));
    EXPECT_FALSE(api::read<ChildrenBlob>("{\"version\":-1,\"ct\":\"\",\"sig\":" + k_sig0 + "}"));
}
