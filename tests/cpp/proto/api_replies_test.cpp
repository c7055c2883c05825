/*
 * Reads the server's short replies and its refusal bodies, and checks how words unknown to this
 * client are treated. The helpers must_read and refusal wrap read for the two expected outcomes
 * and record a test failure on the other one. Replies are strict about types, ranges and repeated
 * members, whereas refusal bodies yield whatever can be understood. The Tolerant tests call
 * read_json on parsed values directly, to separate an unknown word, which is kept, from a wrong
 * shape, which is an error.
 */
#include <gtest/gtest.h>

#include "proto/api.hpp"
#include "tests/cpp/proto/wire_fixtures.hpp"

using namespace zv::proto;
using namespace zv::proto::api;
using namespace fixtures;

namespace {

// A failed read is recorded and a default R is returned, so the calling test goes on; R must
// therefore be default constructible. EXPECT is used because gtest's ASSERT macros cannot return
// from a function that yields a value.
template <class R>
R must_read(const std::string& body) {
    auto r = read<R>(body);
    EXPECT_TRUE(r) << body << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : R{};
}

// Callers may ignore the result, since the refusal itself is already checked here. If the read
// wrongly succeeds the message is empty, so a search in it fails as well.
template <class R>
std::string refusal(const std::string& body) {
    auto r = read<R>(body);
    EXPECT_FALSE(r) << body;
    return r ? std::string() : r.error().message;
}

}  // namespace

TEST(Replies, SmallRepliesReadTheirFields) {
    EXPECT_EQ(must_read<ChallengeResponse>(R"({"challenge":"abc","difficulty":41,"expires_at":-5})"),
              (ChallengeResponse{"abc", 41, -5}));
    // Narrowed to a byte, 300 would become 44 and 256 would become 0, so both must be refused
    // before any narrowing.
    refusal<ChallengeResponse>(R"({"challenge":"abc","difficulty":300,"expires_at":1})");
    refusal<ChallengeResponse>(R"({"challenge":"abc","difficulty":256,"expires_at":1})");

    // Left without its closing brace so that the cases below can add a member or end the object.
    const auto created = "{\"vault_id\":" + q(std::string(32, 'A')) + ",\"generation\":1";
    EXPECT_EQ(must_read<CreateVaultResponse>(created + "}").expires_at, std::nullopt);
    EXPECT_EQ(must_read<CreateVaultResponse>(created + ",\"expires_at\":null}").expires_at, std::nullopt);
    EXPECT_EQ(must_read<CreateVaultResponse>(created + ",\"expires_at\":9}").expires_at, 9);
    // Upper-case hexadecimal names the same id.
    EXPECT_EQ(must_read<CreateVaultResponse>(created + "}").vault_id, filled<ids::VaultId>(0xAA));
    EXPECT_NE(refusal<CreateVaultResponse>("{\"vault_id\":" + vid(1) + "}").find("generation"), std::string::npos);

    EXPECT_EQ(must_read<PutSecretResponse>(R"({"version":7,"other":{"x":[1,2]}})").version, 7u);
    EXPECT_NE(refusal<PutSecretResponse>(R"({"version":7,"version":7})").find("version"), std::string::npos);
    EXPECT_TRUE(must_read<RevokeResponse>(R"({"revoked":[]})").revoked.empty());
    // Repeated ids are kept, not merged.
    EXPECT_EQ(must_read<RevokeResponse>("{\"revoked\":[" + vid(3) + "," + vid(3) + "]}").revoked.size(), 2u);
    EXPECT_EQ(must_read<RotationResponse>(R"({"generation":4294967295})").generation, 4294967295u);
    refusal<RotationResponse>(R"({"generation":4294967296})");
    EXPECT_EQ(must_read<DescriptorList>("{\"descriptors\":[" + k_signed_descriptor + "]}").descriptors,
              std::vector{signed_descriptor()});
    // The members come in the opposite order to the record's fields, which must not matter.
    EXPECT_EQ(must_read<RegisterTokenResponse>("{\"expires_at\":1,\"token_id\":" + vid(9) + "}"),
              (RegisterTokenResponse{filled<ids::TokenId>(9), 1}));
}

TEST(Replies, BodiesAreOneValueWithWhiteSpaceAround) {
    EXPECT_EQ(must_read<PutSecretResponse>(" \t\r\n{\"version\":1} \r\n\t").version, 1u);
    // Only space, tab, carriage return and line feed count as white space, so a form feed is
    // refused. 1e0 equals 1 as a number but is not accepted as an integer.
    for (const char* body : {"", "   ", "\"version\"", "7", "[7]", "{\"version\":1}{}", "{\"version\":1} x",
                             "{\"version\":1}\f", "{\"version\":\"1\"}", "{\"version\":1e0}", "{\"version\":null}"}) {
        refusal<PutSecretResponse>(body);
    }
}

TEST(Replies, VersionsThatCannotBeStoredAreRefused) {
    // This is 2^63, one more than a signed 64-bit integer holds. The largest storable value, 2^63
    // - 1, is accepted below, and 2^64 does not fit even an unsigned one.
    const auto msg = refusal<PutSecretResponse>(R"({"version":9223372036854775808})");
    EXPECT_NE(msg.find("9223372036854775808 is larger than this client can store"), std::string::npos) << msg;
    EXPECT_EQ(must_read<PutSecretResponse>(R"({"version":9223372036854775807})").version, 9223372036854775807u);
    refusal<PutSecretResponse>(R"({"version":18446744073709551616})");
}

TEST(Replies, RefusalBodiesReadTheirCodeTolerantly) {
    const auto teapot = Refusal::read(R"({"error":"teapot","message":"short and stout"})");
    ASSERT_TRUE(teapot.code);
    EXPECT_FALSE(teapot.code->is_known());
    EXPECT_EQ(teapot.code->to_string(), "teapot (unknown to this client)");
    EXPECT_EQ(teapot.message, "short and stout");
    // A message of the wrong type is dropped on its own; the code beside it is still read.
    const auto known = Refusal::read(R"({"error":"stale_generation","message":5})");
    ASSERT_TRUE(known.code && known.code->get());
    EXPECT_EQ(known.code->get()->value(), ErrorCode::StaleGeneration);
    EXPECT_FALSE(known.message);
    EXPECT_FALSE(Refusal::read(R"({"error":42})").code);
    // A body that is not JSON gives an empty Refusal instead of an error, so a caller can handle
    // it like any other refusal.
    EXPECT_EQ(Refusal::read("<html>"), Refusal{});
    const auto body = write(ErrorBody{ErrorCode::NotFound, "no such \"vault\""});
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, R"({"error":"not_found","message":"no such \"vault\""})");
}

TEST(Tolerant, ScopeReading) {
    using T = tolerant::Tolerant<Scope>;
    const auto scope = [](const char* text) {
        return T::read_json(zv::json::parse(text).value(), "scope");
    };
    EXPECT_EQ(scope(R"("admin")").value(), T::known(Scope::Admin));
    EXPECT_EQ(scope(R"("superuser")").value(), T::unknown("superuser"));
    EXPECT_EQ(scope(R"("superuser")")->to_string(), "superuser (unknown to this client)");
    // A word this client does not know may also arrive as an object with a kind, and then reads
    // the same as the bare word.
    EXPECT_EQ(scope(R"({"kind":"superuser"})").value(), T::unknown("superuser"));
    // A known word given as an object is not a scope.
    EXPECT_FALSE(scope(R"({"kind":"admin"})"));
    for (const char* bad : {"42", "null", "true", "[\"admin\"]", "{}", R"({"kind":7})"}) EXPECT_FALSE(scope(bad)) << bad;
    // The word is kept exactly, case included.
    EXPECT_EQ(scope(R"("Admin")").value(), T::unknown("Admin"));
}

TEST(Tolerant, ErrorCodeAndActorReading) {
    using C = tolerant::Tolerant<ErrorCode>;
    EXPECT_EQ(C::read_json(zv::json::parse(R"("teapot")").value(), "error").value(), C::unknown("teapot"));
    EXPECT_FALSE(C::read_json(zv::json::parse("42").value(), "error"));
    using A = tolerant::Tolerant<audit::Actor>;
    const auto actor = [](const std::string& text) { return A::read_json(zv::json::parse(text).value(), "written_by"); };
    EXPECT_EQ(actor(R"({"kind":"robot"})").value(), A::unknown("robot"));
    // An owner has no id, and a null one is accepted as absent.
    EXPECT_EQ(actor(R"({"id":null,"kind":"owner"})").value(), A::known(audit::Actor::owner()));
    EXPECT_EQ(actor("{\"kind\":\"token\",\"id\":" + vid(0x5A) + "}").value(),
              A::known(audit::Actor::token(filled<ids::TokenId>(0x5A))));
    // The name passed to read_json is the start of the path in the message, so the missing member
    // shows up as written_by.id.
    const auto no_id = actor(R"({"kind":"token"})");
    ASSERT_FALSE(no_id);
    EXPECT_NE(no_id.error().message.find("missing field \"written_by.id\""), std::string::npos) << no_id.error().message;
    EXPECT_FALSE(actor(R"({"id":"00"})"));
    EXPECT_FALSE(actor("null"));
    EXPECT_FALSE(actor(R"("owner")"));
    // Kinds are compared with case, so "Owner" is an unknown word and not the owner. It still
    // reads successfully.
    EXPECT_FALSE(actor(R"({"kind":"Owner","x":1})").value().is_known());
}
