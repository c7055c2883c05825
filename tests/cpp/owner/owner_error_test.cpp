/*
 * Pins the message, code and kind of every `OwnerError` alternative, both on the error itself and
 * after `to_error` turns it into the general `error::Error`. One table holds a row per alternative
 * and one loop checks them all.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "owner/owner_error.hpp"

namespace zv::owner {
namespace {

using proto::path::PathError;

// The texts are compared in full, so rewording a message means changing its row here too.
TEST(OwnerError, MessagesAndCodes) {
    struct Case {
        OwnerError error;
        std::string code;
        std::string message;
    };
    // `Path` and `PlanPath` both wrap a `PathError` but differ outside: the first passes the path
    // message on under "invalid_path", while the second puts the plan's quoted text before it and
    // keeps the plain "error" code.
    const std::vector<Case> cases = {
        {OwnerError::EmptyChain{}, "error", "a key chain includes its target"},
        {OwnerError::NotOwner{"acme"}, "error", "acme: the vault was not opened by its owner"},
        {OwnerError::NoTokenList{"acme/dev"}, "error",
         "acme/dev: the server did not send this vault's token list; ask for status as the owner"},
        {OwnerError::KeyDamaged{"acme/dev"}, "error", "the stored key for acme/dev is damaged"},
        {OwnerError::KeyVersion{"acme", '7'}, "unsupported_by_client",
         "the stored key for acme carries version 7, which this build does not know"},
        {OwnerError::EntryDamaged{"rekey-new:acme/dev"}, "error", "the stored key rekey-new:acme/dev is damaged"},
        {OwnerError::NotListed{"acme/dev", "web"}, "error", "acme/dev's children record no longer lists web"},
        {OwnerError::SealedKeyShut{"acme/dev/api", "acme/dev"}, "error",
         "acme/dev/api was not re-created: its sealed key in acme/dev's children record does not open"},
        {OwnerError::Path{PathError::TooDeep{5}}, "invalid_path",
         "a path is at most 4 segments deep; this one is 5"},
        {OwnerError::PlanDamaged{}, "error", "the rekey plan in local state is damaged"},
        {OwnerError::PlanPath{"acme//dev", PathError::EmptySegment{}}, "error",
         "the rekey plan names \"acme//dev\": a path segment cannot be empty (check for a doubled or trailing '/')"},
        {OwnerError::PlanKey{}, "error", "the rekey plan in local state does not match its stored key"},
        {OwnerError::OldParentUnlisted{"acme/x"}, "error",
         "acme/x is no longer listed in its old parent's children record"},
        {OwnerError::ChangedSincePlan{"acme/x"}, "error",
         "acme/x changed since the rekey was planned; abort the rekey"},
        {OwnerError::OldVaultGone{"acme/x"}, "error",
         "acme/x's old vault is gone before its records were copied; abort the rekey"},
        {OwnerError::NoOldStatus{"acme/x"}, "error", "acme/x: the server sent no status for the old vault"},
        {OwnerError::RetireRaced{"acme/x"}, "error",
         "acme/x's old vault kept changing while the rekey retired it; stop the other writers, then resume the rekey"},
        {OwnerError::ClaimRaced{"acme"}, "error",
         "acme's old vault kept changing while this rekey claimed it; resume the rekey"},
    };
    // Adding an alternative to the variant fails here until it has a row. Only the counts are
    // compared, so each row must use a different alternative.
    ASSERT_EQ(cases.size(), std::variant_size_v<OwnerError::Variant>);
    for (const auto& c : cases) {
        const error::Error e = to_error(c.error);
        EXPECT_EQ(c.error.message(), c.message) << c.message;
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.code(), c.code) << c.message;
        // The kind follows from the code: "error" goes with `Kind::Error`, while the two specific
        // codes, "unsupported_by_client" and "invalid_path", go with `Kind::Invalid`.
        EXPECT_EQ(e.kind(), c.code == "error" ? error::Kind::Error : error::Kind::Invalid) << c.message;
    }
}

}  // namespace
}  // namespace zv::owner
