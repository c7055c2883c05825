/*
 * Checks that a store error shows its message alone while keeping the cause apart, and that
 * converting it to the library's error nests it as a source.
 */
#include <gtest/gtest.h>

#include <memory>

#include "state/store_error.hpp"

using namespace zv;

TEST(StoreError, DisplayIsTheMessageAlone) {
    const auto e = state::StoreError::with_source("writing /h/state.toml: disk full",
                                                  std::make_shared<error::TextCause>("disk full"));
    EXPECT_EQ(e.message(), "writing /h/state.toml: disk full");
    EXPECT_EQ(e.debug(), "StoreError { message: \"writing /h/state.toml: disk full\", source: Some(\"disk full\") }");
    EXPECT_EQ(state::StoreError("plain").debug(), "StoreError { message: \"plain\", source: None }");
    const auto lib = state::to_error(e);
    EXPECT_EQ(lib.code(), "store");
    EXPECT_EQ(lib.message(), e.message());
    ASSERT_TRUE(lib.source());
    EXPECT_EQ(lib.source()->message(), e.message());
    // The converted error's first source repeats the store's message, so the original cause is
    // found one level further down.
    ASSERT_TRUE(lib.source()->source());
    EXPECT_EQ(lib.source()->source()->message(), "disk full");
}
