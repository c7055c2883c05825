/*
 * Checks how failures met by the client turn into the general Error that callers see, with its
 * code, kind and message. Server refusals are built from a status and raw body, so parsing and
 * conversion are tested together, while transport, protocol and client-building failures are
 * constructed directly. The expected messages are compared as exact text or by prefix, so a change
 * of wording in the conversions must be matched here.
 */
#include <gtest/gtest.h>

#include "client/api.hpp"
#include "client/api_error.hpp"
#include "client/http.hpp"
#include "error/error.hpp"

using zv::client::api::ApiError;
using zv::error::Error;
using zv::error::Kind;

namespace {

// Goes through the client's own parsing, so a body that is not JSON can be used as a case just
// like a well-formed one.
ApiError refusal(std::uint16_t status, std::string_view body) {
    return ApiError{zv::client::api::refusal(status, zv::crypto::as_bytes(body))};
}

}  // namespace

TEST(ErrorApi, RefusalsBecomeTheirVariantByCodeKind) {
    // Code, kind and variant are checked separately because they do not follow one another: the
    // 409 has the Conflict kind yet stays a Server error, while the 401 and 404 do not. An
    // unfamiliar code with status 403 is kept as it came and still gets the Forbidden kind. A body
    // without a readable code gets one made from the status, so 500 gives "http_500".
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* code;
        Kind kind;
        bool is_server;
    } cases[] = {
        {401, R"({"error":"unauthorized","message":"no"})", "unauthorized", Kind::Auth, false},
        {404, R"({"error":"not_found","message":"no"})", "not_found", Kind::NotFound, false},
        {409, R"({"error":"conflict","message":"no"})", "conflict", Kind::Conflict, true},
        {403, R"({"error":"brand_new_word","message":"no"})", "brand_new_word", Kind::Forbidden, true},
        {500, "<html>", "http_500", Kind::Error, true},
    };
    for (const auto& c : cases) {
        Error e = zv::client::api::to_error(refusal(c.status, c.body), "reading API_KEY");
        EXPECT_EQ(e.code(), c.code) << c.body;
        EXPECT_EQ(e.kind(), c.kind) << c.body;
        EXPECT_EQ(e.is<Error::Server>(), c.is_server) << c.body;
        EXPECT_TRUE(e.message().starts_with("reading API_KEY: the server refused (")) << e.message();
    }
}

TEST(ErrorApi, ContextAppliesToTransportAndToUnexpectedReplies) {
    // The cause is null here, yet the converted error must still have a source, as the last check
    // of this group requires.
    ApiError unreachable{ApiError::Transport{{"https://vault.example", "connection refused", nullptr}}};
    Error t = zv::client::api::to_error(unreachable, "the token's vault");
    EXPECT_EQ(t.message(), "the token's vault: could not reach https://vault.example: connection refused");
    EXPECT_EQ(t.code(), "unreachable");
    EXPECT_NE(t.source(), nullptr);

    Error u = zv::client::api::to_error(ApiError{ApiError::Unexpected{"the reply is not JSON"}}, "the token's vault");
    EXPECT_EQ(u.message(), "the token's vault: the server sent an unexpected response: the reply is not JSON");
    EXPECT_EQ(u.code(), "error");

    // The context argument is left out, which the conversion allows.
    Error p = zv::client::api::to_error(ApiError{ApiError::UnsupportedProtocol{{"2"}}});
    EXPECT_EQ(p.code(), "unsupported_protocol");
    EXPECT_EQ(p.kind(), Kind::Invalid);
}

TEST(ErrorApi, BuildErrorsAreInvalidWithTheirCodes) {
    using zv::client::http::BuildError;
    // The text of a bad server is passed through unchanged, whereas the proxy case below puts a
    // fixed phrase before it.
    Error s = zv::client::http::to_error(BuildError{BuildError::InvalidServer{"bad url"}});
    EXPECT_EQ(s.code(), "invalid_server");
    EXPECT_EQ(s.message(), "bad url");
    Error p = zv::client::http::to_error(BuildError{BuildError::InvalidProxy{"x"}});
    EXPECT_EQ(p.code(), "invalid_proxy");
    EXPECT_EQ(p.message(), "the proxy URL is not valid: x");
}

TEST(ErrorApi, ConflictFromAPreconditionOfADeletion) {
    // The final argument picks the ending, "deleted" for true and "overwritten" for false. A
    // missing server version is printed as "none".
    Error e = zv::client::api::conflict_error("API_KEY", zv::client::api::Pre::live(3), std::nullopt, true);
    EXPECT_EQ(e.message(), "API_KEY changed on the server: expected version 3, the server has version none; "
                           "nothing was deleted");
    // A precondition on a deleted record is worded as "no existing record", so its version 4 does
    // not appear in the message.
    Error d = zv::client::api::conflict_error("API_KEY", zv::client::api::Pre::deleted(4), 5, false);
    EXPECT_EQ(d.message(), "API_KEY changed on the server: expected no existing record, the server has version 5; "
                           "nothing was overwritten");
}
