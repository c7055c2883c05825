#pragma once
// Refusals of a TOML reader: the error names the line and column, then says why.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "state/toml.hpp"

namespace zv::test {

// The text of a fault or of a syntax error, whichever a read produced.
template <class T>
[[nodiscard]] std::expected<T, std::string> rendered(std::string_view document, std::expected<T, state::Fault> r) {
    if (!r) return std::unexpected(state::render_fault(document, r.error()));
    return std::move(*r);
}

template <class Read>
void expect_toml_refusal(Read read, const std::string& doc, int line, int column, const std::string& message) {
    auto r = read(doc);
    ASSERT_FALSE(r) << doc;
    const std::string head =
        "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + "\n";
    EXPECT_TRUE(r.error().starts_with(head)) << doc << "\n---\n" << r.error();
    EXPECT_TRUE(r.error().ends_with("\n" + message)) << doc << "\n---\n" << r.error();
}

}  // namespace zv::test
