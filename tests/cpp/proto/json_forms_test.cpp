/*
 * Pins how identifiers, signed descriptors and path segments are read from JSON and written back.
 * Reading first needs the right JSON type and then a valid text, and the two failures stay
 * distinguishable. Passing a field name puts it in front of the conversion message. Reading a
 * signed descriptor checks only its envelope; the descriptor bytes are judged later, by verify.
 */
#include <gtest/gtest.h>

#include "crypto/sodium.hpp"
#include "proto/descriptor.hpp"
#include "proto/path.hpp"

using namespace zv;
using namespace zv::proto;

namespace {

// Dereferences without a check, so it is only for text that is valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

std::string b64(std::size_t n, std::uint8_t fill = 1) { return crypto::to_base64url(crypto::Bytes(n, fill)); }

}  // namespace

TEST(JsonForms, IdentifierConversionsAndTypeErrorsDiffer) {
    const std::string hex = std::string(32, 'A');
    auto id = ids::from_json<ids::VaultId>(parse("\"" + hex + "\""));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_hex(), std::string(32, 'a'));

    auto short_id = ids::from_json<ids::VaultId>(parse("\"abc\""), "vault_id");
    ASSERT_FALSE(short_id);
    EXPECT_EQ(short_id.error().message, "field \"vault_id\": expected 32 hexadecimal characters");
    // A number is the wrong type, not a badly spelled id, so the message must not mention
    // hexadecimal.
    auto number = ids::from_json<ids::VaultId>(parse("42"), "vault_id");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().code, json::Code::wrong_type);
    EXPECT_EQ(number.error().message.find("hexadecimal"), std::string::npos);

    EXPECT_TRUE(ids::from_json<ids::B64>(parse("\"\""))->empty());
    EXPECT_EQ(ids::from_json<ids::Key32>(parse("\"\"")).error().message, "expected 32 bytes");
    EXPECT_EQ(ids::from_json<ids::Sig64>(parse("\"" + b64(64) + "=\"")).error().message, "invalid base64url");

    auto list = ids::from_json<std::vector<ids::NameHmac>>(parse("[\"" + std::string(64, 'F') + "\"]"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->at(0).to_hex(), std::string(64, 'f'));
    // One bad element fails the whole list.
    EXPECT_FALSE(ids::from_json<std::vector<ids::NameHmac>>(parse("[\"ff\"]")));
}

TEST(JsonForms, OptionalMembersAndWriters) {
    const auto v = parse(R"({"a":null,"b":"AQID"})");
    auto object = *json::Object::from(v);
    // There are two layers: the outer result says whether reading worked, the inner optional
    // whether there was a value. Null and an absent key both succeed with no value, whereas plain
    // read reports an absent key as missing.
    EXPECT_FALSE(ids::read_optional<ids::B64>(object, "a").value());
    EXPECT_FALSE(ids::read_optional<ids::B64>(object, "missing").value());
    EXPECT_EQ(ids::read_optional<ids::B64>(object, "b")->value().bytes(), (crypto::Bytes{1, 2, 3}));
    EXPECT_EQ(ids::read<ids::B64>(object, "missing").error().code, json::Code::missing);

    json::Writer w;
    w.begin_object().key("value_ct");
    ids::write(w, std::optional<ids::B64>());
    w.key("allow_list");
    ids::write(w, std::optional<std::vector<ids::NameHmac>>(std::vector{*ids::NameHmac::from_hex(std::string(64, 'A'))}));
    w.key("key");
    ids::write(w, ids::Key32());
    w.end_object();
    // An empty optional is written as null and not left out. Hex comes out in lower case, and 32
    // zero bytes become 43 times 'A'.
    EXPECT_EQ(*w.finish(), R"({"value_ct":null,"allow_list":[")" + std::string(64, 'a') + R"("],"key":")" +
                               std::string(43, 'A') + "\"}");
}

TEST(JsonForms, SignedDescriptor) {
    const std::string sig = b64(64, 7);
    // The members come in reverse order with an unknown one in front, and neither matters.
    auto sd = descriptor::SignedDescriptor::from_json(
        parse(R"({"extra":[1,{"x":2}],"sig":")" + sig + R"(","descriptor":")" + b64(10) + "\"}"));
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->descriptor.size(), 10u);
    // Ten bytes are accepted as a descriptor while reading and refused only here. The default key
    // and unrelated signature do not change the message, since the length error is reported first.
    EXPECT_EQ(sd->verify(ids::Key32()).error().message(), "the descriptor length is malformed");

    json::Writer w;
    sd->write_json(w);
    // Output has a fixed member order, and the unknown member is not kept.
    EXPECT_EQ(*w.finish(), R"({"descriptor":")" + b64(10) + R"(","sig":")" + sig + "\"}");

    EXPECT_EQ(descriptor::SignedDescriptor::from_json(parse(R"({"descriptor":"","sig":")" + b64(63) + "\"}"))
                  .error()
                  .message,
              "field \"sig\": expected 64 bytes");
    EXPECT_EQ(descriptor::SignedDescriptor::from_json(parse(R"({"descriptor":""})")).error().code, json::Code::missing);
    // A repeated key is refused by the parser itself, before any descriptor code runs.
    EXPECT_FALSE(json::parse(R"({"descriptor":"","descriptor":"","sig":")" + sig + "\"}"));
}

TEST(JsonForms, Segment) {
    EXPECT_EQ(path::Segment::from_json(parse("\"dev\""))->text(), "dev");
    EXPECT_EQ(path::Segment::from_json(parse("\"Dev\""), "segment").error().message,
              "field \"segment\": segment \"Dev\": must start with a lowercase letter or a digit");
    EXPECT_FALSE(path::Segment::from_json(parse("7")));
}
