// The default allowances of one credential: several whole reads of a vault go through at once,
// and a limit still stands behind them.
#include <gtest/gtest.h>

#include <cstdint>

#include "server/core.hpp"
#include "server/options.hpp"

namespace zv::server {
namespace {

TEST(Guards, ACredentialsDefaultBurstCoversSeveralWholeReadsAtTheNameCap) {
    const Options options;
    Guards guards(options);
    // A whole read: the listing, then one request a name.
    const std::uint64_t whole_read = std::uint64_t{options.limits.max_names} + 1;
    std::uint64_t served = 0;
    while (served < 20 * whole_read && guards.per_credential.take("vault/token")) ++served;
    EXPECT_GE(served, 10 * whole_read);
    EXPECT_LT(served, 20 * whole_read);
    // Another credential has its own.
    EXPECT_TRUE(guards.per_credential.take("vault/owner"));
}

}  // namespace
}  // namespace zv::server
