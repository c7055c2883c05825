/*
 * Pins down what the library's Error reports: its code, kind, message, cause chain and debug text.
 * Tables first build the variants directly; later tests go through the factories, which choose a
 * variant from a server refusal, an integrity failure, a version conflict or an audit chain fault.
 * A kind can follow from the variant, from the code or, for server errors, from the HTTP status.
 * Each test builds its own values, so none depends on the order of the run.
 */
#include <gtest/gtest.h>

#include <thread>

#include "error/error.hpp"
#include "proto/audit_chain.hpp"

using namespace zv::error;
using IE = zv::proto::integrity::IntegrityError;

TEST(Error, EveryVariantHasItsCodeAndKind) {
    // Shared by the Transport and Store rows. Their expected message is still plain "m", so the
    // cause's text must stay out of message() and to_string().
    auto cause = std::make_shared<TextCause>("disk full");
    struct Case {
        Error e;
        const char* code;
        const char* kind;
    } cases[] = {
        {Error::Invalid{"invalid_path", "m"}, "invalid_path", "invalid"},
        {Error::Invalid{"unsupported_protocol", "m"}, "unsupported_protocol", "invalid"},
        {Error::Auth{"invalid_token", "m"}, "invalid_token", "auth"},
        {Error::Forbidden{"m"}, "forbidden", "forbidden"},
        {Error::NotFound{"m"}, "not_found", "not_found"},
        {Error::VaultNotFound{"acme/dev", "m"}, "not_found", "not_found"},
        {Error::UnknownPath{"acme/x", std::nullopt, true, "m"}, "unknown_path", "invalid"},
        {Error::Conflict{"DB", Expected::absent(), std::nullopt, "m"}, "conflict", "conflict"},
        {Error::StaleGeneration{"acme", "m"}, "stale_generation", "conflict"},
        {Error::Integrity{IntegrityFailure::BadSignature{"record"}, "m"}, "bad_signature", "integrity"},
        {Error::Integrity{IntegrityFailure::KeyMismatch{"k"}, "m"}, "key_mismatch", "integrity"},
        {Error::Integrity{IntegrityFailure::BindingMismatch{"k"}, "m"}, "binding_mismatch", "integrity"},
        {Error::Integrity{IntegrityFailure::VersionRollback{3, 2}, "m"}, "version_rollback", "integrity"},
        {Error::Integrity{IntegrityFailure::GenerationRollback{3, 2}, "m"}, "generation_rollback", "integrity"},
        {Error::Integrity{IntegrityFailure::AuditMismatch{}, "m"}, "audit_mismatch", "integrity"},
        {Error::Server{"rate_limited", 429, "m"}, "rate_limited", "error"},
        {Error::Transport{"https://s", "m", cause}, "unreachable", "transport"},
        {Error::Store{"m", cause}, "store", "error"},
        {Error::Other{"m"}, "error", "error"},
    };
    // Code and kind are separate answers. NotFound and VaultNotFound share the code "not_found",
    // while UnknownPath has a code of its own and the kind "invalid", not "not_found".
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.code(), c.code) << c.e.debug();
        EXPECT_EQ(word(c.e.kind()), c.kind) << c.e.debug();
        EXPECT_EQ(c.e.message(), "m");
        EXPECT_EQ(c.e.to_string(), "m");
    }
}

// The lookup sees the code alone, so "http_404" is a plain Error here although its name holds a
// status. "Forbidden", "forbidden " and the empty code land there too: the match neither folds
// case nor trims spaces.
TEST(Error, KindOfCodesIsExact) {
    struct Case {
        const char* code;
        Kind kind;
    } cases[] = {
        {"unauthorized", Kind::Auth},     {"token_expired", Kind::Auth},        {"invalid_token", Kind::Auth},
        {"forbidden", Kind::Forbidden},   {"not_found", Kind::NotFound},        {"conflict", Kind::Conflict},
        {"stale_generation", Kind::Conflict}, {"precondition_failed", Kind::Conflict},
        {"version_mismatch", Kind::Conflict}, {"unreachable", Kind::Transport}, {"unknown_path", Kind::Invalid},
        {"no_key", Kind::Invalid},        {"unsupported_by_client", Kind::Invalid},
        {"rekey_forward_only", Kind::Invalid}, {"invalid_environment", Kind::Invalid},
        {"not_listed", Kind::Invalid},  {"repair_elsewhere", Kind::Invalid},  {"rekeyed_elsewhere", Kind::Invalid},
        {"rekey_unlisted", Kind::Invalid}, {"rekey_stranded", Kind::Invalid},
        {"bad_signature", Kind::Integrity}, {"binding_mismatch", Kind::Integrity},
        {"audit_mismatch", Kind::Integrity}, {"store", Kind::Error}, {"error", Kind::Error},
        {"rate_limited", Kind::Error},    {"internal", Kind::Error},            {"http_404", Kind::Error},
        {"Forbidden", Kind::Error},       {"forbidden ", Kind::Error},          {"", Kind::Error},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.code), c.kind) << c.code;
    const char* words[] = {"auth", "forbidden", "not_found", "conflict", "transport", "invalid", "integrity", "error"};
    // The cast ties the words to the numeric order of the enumerators: 0 must be Auth, 3 Conflict
    // and 7 Error. Reordering Kind breaks this loop even if each word still belongs to its
    // enumerator.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(word(static_cast<Kind>(i)), words[i]);
}

// A known code outranks the status: "conflict" with 500 stays a Conflict, and "invalid_request"
// with 404 stays an Error. An unknown one such as "teapot" takes its kind from 401, 403, 409 or
// 412. "unknown_path" is the special case: kind_of calls it Invalid, yet from a server with 404 it
// counts as NotFound.
TEST(Error, ServerKindFallsBackToTheStatusOnlyForUnknownCodes) {
    struct Case {
        const char* code;
        std::uint16_t status;
        Kind kind;
    } cases[] = {
        {"http_404", 404, Kind::NotFound}, {"http_500", 500, Kind::Error},     {"teapot", 403, Kind::Forbidden},
        {"teapot", 401, Kind::Auth},       {"teapot", 409, Kind::Conflict},    {"teapot", 412, Kind::Conflict},
        {"invalid_request", 404, Kind::Error}, {"conflict", 500, Kind::Conflict}, {"unknown_path", 404, Kind::NotFound},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Error(Error::Server{c.code, c.status, "m"}).kind(), c.kind) << c.code << " " << c.status;
}

TEST(Error, RefusalsPickTheirVariantByKind) {
    // The Auth variant has room for the code, so "unauthorized" survives the choice of variant.
    Error auth = Error::refused("unauthorized", 401, "the server refused (unauthorized): no");
    ASSERT_TRUE(auth.is<Error::Auth>());
    EXPECT_EQ(auth.code(), "unauthorized");
    Error nf = Error::refused("not_found", 404, "x");
    EXPECT_TRUE(nf.is<Error::NotFound>());
    EXPECT_EQ(nf.code(), "not_found");
    EXPECT_TRUE(Error::refused("forbidden", 403, "x").is<Error::Forbidden>());
    // A refusal brings no record name or expected version, which the Conflict variant holds. It
    // therefore stays a Server error that keeps its status, and callers have to test kind() to
    // catch both forms of conflict.
    Error conflict = Error::refused("conflict", 409, "x");
    ASSERT_TRUE(conflict.is<Error::Server>());
    EXPECT_EQ(conflict.kind(), Kind::Conflict);
    EXPECT_EQ(conflict.get_if<Error::Server>()->status, 409);
    EXPECT_TRUE(Error::refused("teapot", 418, "x").is<Error::Server>());
}

// The lower layer's faults are translated, not copied. ForeignVault becomes KeyMismatch, and both
// Mismatch and Malformed become BindingMismatch, so those two can be told apart by the message
// alone. The names and version numbers inside a fault must pass through unchanged, as with 5 and 4
// in the rollback row.
TEST(Error, IntegrityMapping) {
    struct Case {
        IE lower;
        IntegrityFailure failure;
        const char* message;
    } cases[] = {
        {IE::BadSignature{"record"}, IntegrityFailure::BadSignature{"record"},
         "ctx: integrity check failed: the record signature does not verify"},
        {IE::ForeignVault{"owner signing key"}, IntegrityFailure::KeyMismatch{"owner signing key"},
         "ctx: integrity check failed: the owner signing key does not match the pinned vault"},
        {IE::Mismatch{"token bundle"}, IntegrityFailure::BindingMismatch{"token bundle"},
         "ctx: integrity check failed: the token bundle does not match what was signed"},
        {IE::VersionRollback{5, 4}, IntegrityFailure::VersionRollback{5, 4},
         "ctx: integrity check failed: version rollback: this client saw version 5, the server now shows 4"},
        {IE::GenerationRollback{2, 1}, IntegrityFailure::GenerationRollback{2, 1},
         "ctx: integrity check failed: generation rollback: this client saw generation 2, the server now shows 1"},
        {IE::Malformed{"descriptor length"}, IntegrityFailure::BindingMismatch{"descriptor length"},
         "ctx: integrity check failed: the descriptor length is malformed"},
    };
    for (const auto& c : cases) {
        Error e = Error::integrity("ctx", c.lower);
        ASSERT_TRUE(e.is<Error::Integrity>());
        EXPECT_EQ(e.get_if<Error::Integrity>()->failure, c.failure);
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST(Error, ConflictMessage) {
    // The last argument picks the ending, true for a delete and false for a write. A missing
    // current version is printed as "none".
    Error del = Error::conflict("DB_URL", Expected::at(3), std::nullopt, true);
    EXPECT_EQ(del.message(), "DB_URL changed on the server: expected version 3, the server has version none; "
                             "nothing was deleted");
    EXPECT_EQ(del.get_if<Error::Conflict>()->expected, Expected::at(3));
    // Expected::absent() stands for a write that must create the record, so finding version 4 is a
    // conflict and the text speaks of no existing record rather than of a version number.
    Error put = Error::conflict("API", Expected::absent(), 4, false);
    EXPECT_EQ(put.message(), "API changed on the server: expected no existing record, the server has version 4; "
                             "nothing was overwritten");
    EXPECT_EQ(put.get_if<Error::Conflict>()->current, 4u);
}

TEST(Error, ContextKeepsVariantAndFields) {
    // Context is put in front of the message, so the call made last comes first in the text. The
    // variant, code and status stay as they were, which lets callers add context without changing
    // how the error is handled.
    Error e = Error::context(Error::context(Error::Server{"internal", 500, "boom"}, "inner"), "outer");
    EXPECT_EQ(e.message(), "outer: inner: boom");
    EXPECT_EQ(e.code(), "internal");
    EXPECT_EQ(e.get_if<Error::Server>()->status, 500);
    Error other = Error::other("plain");
    EXPECT_TRUE(other.is<Error::Other>());
    EXPECT_EQ(other.message(), "plain");
}

TEST(Error, SourcesAndChain) {
    auto root = std::make_shared<TextCause>("connection refused");
    // The causes form a linked list, from the error to mid to root. source() gives the first link
    // and chain() walks them all, joining the texts with ": ".
    auto mid = std::make_shared<TextCause>("could not reach s: connect failed", root);
    Error t = Error::Transport{"https://s", "ctx: could not reach https://s: connect failed", mid};
    EXPECT_EQ(t.source(), mid);
    EXPECT_EQ(chain(t), "ctx: could not reach https://s: connect failed: could not reach s: connect failed: "
                        "connection refused");
    // The message and its cause are equal here, and the text appears twice: chain() does not drop
    // repeats.
    Error s = Error::Store{"the key store is locked", std::make_shared<TextCause>("the key store is locked")};
    EXPECT_EQ(chain(s), "the key store is locked: the key store is locked");
    // An error without a cause has a null source, and its chain is just the message.
    EXPECT_EQ(Error(Error::Other{"x"}).source(), nullptr);
    EXPECT_EQ(chain(Error::other("x")), "x");
}

TEST(Error, DebugNamesTheVariantAndItsFields) {
    // Optional fields print as Some(...) or None, and strings are quoted.
    EXPECT_EQ(Error(Error::Conflict{"A", Expected::at(3), 4, "m"}).debug(),
              R"(Conflict { name: "A", expected: Version(3), current: Some(4), message: "m" })");
    EXPECT_EQ(Error(Error::Conflict{"A", Expected::absent(), std::nullopt, "m"}).debug(),
              R"(Conflict { name: "A", expected: Absent, current: None, message: "m" })");
    // A failure without fields prints as its bare name, without braces.
    EXPECT_EQ(Error(Error::Integrity{IntegrityFailure::AuditMismatch{}, "m"}).debug(),
              R"(Integrity { failure: AuditMismatch, message: "m" })");
    EXPECT_EQ(Error(Error::Integrity{IntegrityFailure::VersionRollback{1, 0}, "m"}).debug(),
              R"(Integrity { failure: VersionRollback { known: 1, got: 0 }, message: "m" })");
    // The message holds a real newline, while the raw string expects a backslash and an n, so
    // control characters are escaped and the output stays on one line.
    EXPECT_EQ(Error(Error::UnknownPath{"a/b", "a/c", false, "m\n"}).debug(),
              R"(UnknownPath { path: "a/b", suggestion: Some("a/c"), project_known: false, message: "m\n" })");
    EXPECT_EQ(Error(Error::Server{"internal", 500, "m"}).debug(),
              R"(Server { code: "internal", status: 500, message: "m" })");
}

TEST(Error, MovesAcrossThreads) {
    Error e = Error::Transport{"s", "m", std::make_shared<TextCause>("c")};
    std::string seen;
    // The error is moved into the thread's closure and destroyed there with its cause. join()
    // returns after the write to seen, so reading it below needs no lock.
    std::thread([&, moved = std::move(e)] { seen = chain(moved); }).join();
    EXPECT_EQ(seen, "m: c");
}

TEST(Error, AuditChainMapping) {
    using CE = zv::proto::audit::ChainError;
    // A wrong head is the one chain fault in this test that maps to BindingMismatch instead of
    // AuditMismatch, and its text is written anew rather than taken from the ChainError.
    Error head = Error::audit_chain(CE::HeadMismatch{}, "auditing acme/dev");
    EXPECT_EQ(head.message(), "auditing acme/dev: the server's audit head does not match the rows it served");
    EXPECT_EQ(head.get_if<Error::Integrity>()->failure, IntegrityFailure(IntegrityFailure::BindingMismatch{"audit head"}));
    EXPECT_EQ(head.code(), "binding_mismatch");

    // A value this client does not know is no proof of tampering, so it is reported as Invalid and
    // not as an integrity failure. The row number, the field and the quoted value must all reach
    // the message.
    Error unknown = Error::audit_chain(CE::UnknownValue{7, "action", "vault_teleport"}, "ctx");
    EXPECT_EQ(unknown.code(), "unsupported_by_client");
    EXPECT_EQ(unknown.kind(), Kind::Invalid);
    EXPECT_TRUE(unknown.message().starts_with("ctx: audit row 7 records the action \"vault_teleport\""));

    // These five faults share one code. The lower error's own message, placed after the context,
    // is what tells them apart.
    for (const CE& e : {CE(CE::BrokenLink{3}), CE(CE::Altered{3}), CE(CE::Fork{2}), CE(CE::Rollback{5, 4}),
                        CE(CE::NotContiguous{2, 4})}) {
        Error mapped = Error::audit_chain(e, "ctx");
        EXPECT_EQ(mapped.code(), "audit_mismatch") << mapped.message();
        EXPECT_EQ(mapped.message(), "ctx: " + e.message());
    }
}
