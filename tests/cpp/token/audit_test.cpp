// The audit log as a token reads it.
#include <gtest/gtest.h>

#include "token/token.hpp"
#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;

TEST(AuditReport, ForbiddenLog) {
    Bench b;
    // Only audit requests are refused; for the rest, returning nullopt leaves the answer to the
    // fake server.
    b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        if (s.path.starts_with("/v1/audit")) return refusal(403, "forbidden");
        return std::nullopt;
    };
    auto r = zv::token::Vault::over(b.token(zv::proto::api::Scope::Meta)).verify_audit(std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "forbidden");
    // The server's code is kept, but its message gives way to one that names the vault and the
    // log.
    EXPECT_EQ(r.error().message(), "the token's vault: this credential may not read the audit log");
}

}  // namespace
