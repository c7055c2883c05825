/*
 * Checks how lines of the ui command's output are coloured and how the page's link is taken out of
 * one. Both functions work on the finished text of a line: paint_line puts escape codes around the
 * parts it recognises and leaves the words unchanged, and page_link returns the link or nothing.
 * Lines that only resemble a known form must come back as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "ui/command.hpp"

namespace zv::ui {
namespace {

// ANSI codes for dim, cyan, yellow, green, bold and reset. R closes each painted run, so no colour
// spills into the text after it.
const std::string D = "\x1b[2m", C = "\x1b[36m", Y = "\x1b[33m", G = "\x1b[32m", B = "\x1b[1m", R = "\x1b[0m";

// One line can get several paints: a leading time is dimmed first, and the rest is then judged by
// itself, as in "12:34:56  zv ui stopped.".
TEST(PaintLine, Rules) {
    const cli::style::Paint on(true);
    struct Case {
        std::string line, painted;
    };
    const Case cases[] = {
        {"zv ui · zemlar-vault 0.4.0", B + "zv ui · zemlar-vault 0.4.0" + R},
        {"12:34:56  zv ui stopped.", D + "12:34:56" + R + "  " + B + "zv ui stopped." + R},
        {"zv ui: the listener failed: x", "zv ui: the listener failed: x"},
        {"          └─ done: rotated acme to generation 2", "          └─ " + G + "done: rotated acme to generation 2" + R},
        {"          └─ failed: boom", "          └─ " + Y + "failed: boom" + R},
        {"          └─ not confirmed; nothing was changed", "          └─ " + Y + "not confirmed; nothing was changed" + R},
        {"          └─ no answer: the request lapsed, and nothing was changed",
         "          └─ " + Y + "no answer: the request lapsed, and nothing was changed" + R},
        {"          │  code      0042   the browser must show the same code",
         "          │  code      " + C + "0042" + R + "   the browser must show the same code"},
        {"  page     http://127.0.0.1:5/#c=ab", "  page     " + C + "http://127.0.0.1:5/#c=ab" + R},
        {"12:00:00  write     acme/dev  A → v1", D + "12:00:00" + R + "  write     acme/dev  A → v1"},
        // Unpainted: the question, a cancelled request, a short "http" word.
        {"          └─ rotate it? [y/N]", "          └─ rotate it? [y/N]"},
        {"          └─ the session ended: the request was cancelled",
         "          └─ the session ended: the request was cancelled"},
        {"see htt and http", "see htt and " + C + "http" + R},
        // Not a time: a letter in place of a digit, or byte 10 inside a character.
        {"1a:00:00  x", "1a:00:00  x"},
        {"12:00:00  ", D + "12:00:00" + R + "  "},
    };
    for (const auto& c : cases) EXPECT_EQ(paint_line(c.line, "zv", on), c.painted) << c.line;
    // The time takes bytes 0 to 7, the space is byte 8, and the two bytes of the character are 9
    // and 10. Cutting the line at byte 10 would split the character.
    const std::string split = std::string("12:00:00 \xC3\xA9");  // byte 10 continues a character
    EXPECT_EQ(paint_line(split, "zv", on), split);
    EXPECT_EQ(paint_line("zv ui · x", "zv", cli::style::Paint(false)), "zv ui · x");
}

// The link ends at the first space, so " more" is left out. A page address without "#c=" gives
// nothing, and neither does localhost, even with a code.
TEST(PageLink, OnlyLinesWithACode) {
    EXPECT_EQ(page_link("  page     http://127.0.0.1:80/#c=0a1b more"), "http://127.0.0.1:80/#c=0a1b");
    EXPECT_EQ(page_link("  page     http://127.0.0.1:80/"), std::nullopt);
    EXPECT_EQ(page_link("zv ui · zemlar-vault 0.4.0"), std::nullopt);
    EXPECT_EQ(page_link("http://localhost:80/#c=1"), std::nullopt);
}

}  // namespace
}  // namespace zv::ui
