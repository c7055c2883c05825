// The record of where credentials signed from: what it tells apart, and that filling it with
// addresses of one's own does not keep a later client from being noted.
#include <gtest/gtest.h>

#include <string>

#include "server/replay.hpp"

namespace zv::server {
namespace {

TEST(SignedFrom, TellsCredentialsAndAddressesApart) {
    SignedFrom from;
    from.note("vault-a/owner", "127.0.0.1");
    EXPECT_TRUE(from.has("vault-a/owner", "127.0.0.1"));
    EXPECT_FALSE(from.has("vault-a/owner", "127.0.0.2"));
    EXPECT_FALSE(from.has("vault-b/owner", "127.0.0.1"));
    // The two parts are kept apart: no other split of the same characters matches.
    EXPECT_FALSE(from.has("vault-a/owner\n127", "0.0.1"));
    from.forget_old();
    EXPECT_TRUE(from.has("vault-a/owner", "127.0.0.1"));
}

TEST(SignedFrom, AFullTableStillNotesANewClient) {
    // 16 entries a shard: far fewer than the addresses one party notes below.
    SignedFrom from(600, 256);
    for (int i = 0; i < 5000; ++i) from.note("attacker/owner", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    from.note("vault/owner", "192.0.2.1");
    EXPECT_TRUE(from.has("vault/owner", "192.0.2.1"));
}

}  // namespace
}  // namespace zv::server
