/*
 * Pins the framing rule: the label, one zero byte, then the parts end to end with no lengths
 * between them. Expected frames are assembled by hand and compared with what frame returns.
 */
#include <gtest/gtest.h>

#include "proto/frame.hpp"

using zv::crypto::Bytes;
using zv::crypto::ByteView;
using zv::proto::frame::frame;

namespace {
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(Frame, LabelZeroByteThenPartsWithoutPrefixes) {
    const Bytes none = frame("zv/v1/owner-sign");
    // 16 label characters and the zero byte; an empty part adds nothing.
    EXPECT_EQ(none.size(), 17u);
    Bytes want = bytes_of("zv/v1/owner-sign");
    want.push_back(0);
    EXPECT_EQ(none, want);
    EXPECT_EQ(frame("zv/v1/owner-sign", {ByteView()}), want);

    const Bytes child = frame("zv/v1/child", {zv::crypto::as_bytes("dev")});
    Bytes want_child = bytes_of("zv/v1/child");
    want_child.push_back(0);
    for (char c : std::string_view("dev")) want_child.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(child, want_child);
    EXPECT_EQ(child.size(), 15u);
}

TEST(Frame, PartsAreCopiedVerbatimIncludingZeroBytes) {
    const Bytes token(16, 0xAB);
    const Bytes time = {0, 0, 0, 0, 0, 0, 0, 1};
    const Bytes f = frame("zv/v1/report", {token, time});
    // 13 bytes of label and separator, 16 of token and 8 of time make 37, so the token fills 13 to
    // 28.
    ASSERT_EQ(f.size(), 37u);
    EXPECT_EQ(Bytes(f.end() - 8, f.end()), time);
    EXPECT_EQ(Bytes(f.begin() + 13, f.begin() + 29), token);

    const Bytes zeros = {0, 1, 0, 0};
    const Bytes g = frame("zv/v1/x", {zeros, zeros});
    // The label and its separator take 8 bytes. Zeros inside a part are neither escaped nor
    // treated as an end.
    EXPECT_EQ(Bytes(g.begin() + 8, g.end()), (Bytes{0, 1, 0, 0, 0, 1, 0, 0}));
}
