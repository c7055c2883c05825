// The (kind, code, message) that each library error becomes in Python.
#include <gtest/gtest.h>

#include "python/src/error_args.hpp"

using E = zv::error::Error;
using zv::error::IntegrityFailure;

// The kind does not simply follow the variant: Invalid with the code "rate_limited" comes out as
// "error", because that code is judged by its own meaning. For Server rows a known code likewise
// beats the status, so "stale_generation" with 500 is still a "conflict".
TEST(PyErrorArgs, EveryVariant) {
    struct Case {
        // Transport and Store are built with null causes here, so the mapping has to cope with an
        // error that has nothing beneath it.
        E error;
        // The order matters, since the arrays are compared position by position. Fields such as a
        // path, a suggestion or a version have no place in the triple and reach Python only if the
        // message mentions them.
        std::array<std::string, 3> args;
    } cases[] = {
        {E(E::Invalid{"invalid_name", "m"}), {"invalid", "invalid_name", "m"}},
        {E(E::Invalid{"rate_limited", "m"}), {"error", "rate_limited", "m"}},
        {E(E::Auth{"unauthorized", "m"}), {"auth", "unauthorized", "m"}},
        {E(E::Forbidden{"m"}), {"forbidden", "forbidden", "m"}},
        {E(E::NotFound{"m1"}), {"not_found", "not_found", "m1"}},
        {E(E::VaultNotFound{"acme", "m2"}), {"not_found", "not_found", "m2"}},
        {E(E::UnknownPath{"acme/x", "acme/y", true, "unknown environment acme/x"}),
         {"invalid", "unknown_path", "unknown environment acme/x"}},
        {E(E::Conflict{"A", zv::error::Expected::at(3), 4, "m"}), {"conflict", "conflict", "m"}},
        {E(E::StaleGeneration{"v", "m"}), {"conflict", "stale_generation", "m"}},
        {E(E::Integrity{IntegrityFailure(IntegrityFailure::BadSignature{"record"}), "m"}),
         {"integrity", "bad_signature", "m"}},
        {E(E::Integrity{IntegrityFailure(IntegrityFailure::VersionRollback{5, 4}), "m"}),
         {"integrity", "version_rollback", "m"}},
        {E(E::Integrity{IntegrityFailure(IntegrityFailure::AuditMismatch{}), "m"}),
         {"integrity", "audit_mismatch", "m"}},
        // An unknown word keeps its code and is judged by the HTTP status.
        {E(E::Server{"teapot", 404, "m"}), {"not_found", "teapot", "m"}},
        {E(E::Server{"teapot", 412, "m"}), {"conflict", "teapot", "m"}},
        {E(E::Server{"teapot", 401, "m"}), {"auth", "teapot", "m"}},
        {E(E::Server{"teapot", 500, "m"}), {"error", "teapot", "m"}},
        {E(E::Server{"stale_generation", 500, "m"}), {"conflict", "stale_generation", "m"}},
        {E(E::Server{"rate_limited", 429, "m"}), {"error", "rate_limited", "m"}},
        {E(E::Transport{"https://x", "m", nullptr}), {"transport", "unreachable", "m"}},
        {E(E::Store{"m", nullptr}), {"error", "store", "m"}},
        {E::other("m"), {"error", "error", "m"}},
    };
    // On a mismatch the debug text names the variant, which the triple alone may not reveal: both
    // NotFound and VaultNotFound give "not_found" twice.
    for (const auto& c : cases) EXPECT_EQ(zv_py::error_args(c.error), c.args) << c.error.debug();
}
