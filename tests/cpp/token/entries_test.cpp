// What a token's listing shows, and the names it may write.
#include <gtest/gtest.h>

#include "token/token.hpp"
#include "tests/cpp/support/name_index.hpp"

namespace {

using zv::testing::index_with;

TEST(Entries, HideReservedAndDeleted) {
    using zv::vault::Entry;
    const std::vector<Entry> items = {
        {"a", 3, 100, 10, false, index_with(1)},
        {"b", 6, 200, 0, true, index_with(2)},
        {"zv", 1, 300, 5, false, index_with(3)},
        {"zv:meta", 2, 400, 7, false, index_with(4)},
        {"zv:gone", 2, 400, 0, true, index_with(5)},
    };
    // Here b is dropped as deleted and zv:meta for its prefix, although it is live; zv has no
    // colon and stays.
    EXPECT_EQ(zv::token::entries(items, false), (std::vector<Entry>{items[0], items[2]}));
    // Asking for deleted entries brings back b but not zv:gone, as the prefix hides an entry
    // whatever the flag.
    EXPECT_EQ(zv::token::entries(items, true), (std::vector<Entry>{items[0], items[1], items[2]}));
}

// The prefix is matched exactly and only at the start, so a capital letter or a leading space
// makes an acceptable name.
TEST(ReservedNames, ByteTest) {
    EXPECT_FALSE(zv::token::acceptable_name(""));
    EXPECT_FALSE(zv::token::acceptable_name("zv:"));
    EXPECT_FALSE(zv::token::acceptable_name("zv:x"));
    EXPECT_TRUE(zv::token::acceptable_name("zv"));
    EXPECT_TRUE(zv::token::acceptable_name("ZV:x"));
    EXPECT_TRUE(zv::token::acceptable_name(" zv:x"));
}

}  // namespace
