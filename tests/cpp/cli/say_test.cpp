/*
 * Checks how messages to the user are coloured and labelled on stderr. A Paint decides once
 * whether colour is on and then wraps text line by line; say_as puts a label before each line and
 * picks a style if none is given. The tests that expect colour set NO_COLOR and TERM first, so the
 * results do not depend on the terminal running them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/context.hpp"
#include "cli/style.hpp"
#include "tests/cpp/support/env_var.hpp"

using namespace zv::cli;
using zv::testing::EnvVar;

namespace {

const std::string dim = "\x1b[2m", yellow = "\x1b[33m", green = "\x1b[32m", reset = "\x1b[0m";

}  // namespace

TEST(Paint, ColourRule) {
    // An empty NO_COLOR counts as unset, and only the exact word "dumb" turns colour off, so
    // "Dumb" or no TERM leaves it on.
    struct Case { bool terminal; const char* no_color; const char* term; bool colour; } cases[] = {
        {true, nullptr, "xterm", true},  {false, nullptr, "xterm", false}, {true, "", "xterm", true},
        {true, "1", "xterm", false},     {true, nullptr, "dumb", false},   {true, nullptr, "Dumb", true},
        {true, nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        EnvVar a("NO_COLOR", c.no_color), b("TERM", c.term);
        EXPECT_EQ(style::Paint::for_terminal(c.terminal).colour(), c.colour)
            << c.terminal << " " << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-");
    }
}

TEST(Paint, EveryNonEmptyLineCarriesItsOwnReset) {
    const style::Paint on(true), off(false);
    EXPECT_EQ(on.apply(style::Style::Green, "a\n"), green + "a" + reset + "\n");
    // The reset comes before each newline, and the blank middle line gets no codes at all.
    EXPECT_EQ(on.apply(style::Style::Bold, "a\n\nb"), "\x1b[1ma" + reset + "\n\n\x1b[1mb" + reset);
    EXPECT_EQ(on.apply(style::Style::Cyan, ""), "");
    EXPECT_EQ(off.apply(style::Style::Dim, "a\nb"), "a\nb");
}

TEST(SayAs, AutomaticStyleOnATerminal) {
    EnvVar a("NO_COLOR", nullptr), b("TERM", "xterm");
    context::CaptureOutput out(true);
    // With no style given, a line is yellow only if it starts with "warning:", colon included.
    context::say_as(out, "zv", std::nullopt, "warning: keys\nplain line\nwarning:\nwarning no colon");
    const std::string label = dim + "zv:" + reset + " ";
    EXPECT_EQ(out.err(), label + yellow + "warning: keys" + reset + "\n" + label + "plain line\n" + label + yellow +
                             "warning:" + reset + "\n" + label + "warning no colon\n");
    EXPECT_EQ(out.out(), "");
}

TEST(SayAs, ExplicitStyleAndTrailingNewline) {
    EnvVar a("NO_COLOR", nullptr), b("TERM", "xterm");
    context::CaptureOutput out(true);
    // The trailing newline leaves an empty fourth line, which still gets its label.
    context::say_as(out, "zv", style::Style::Green, "one\n\ntwo\n");
    const std::string label = dim + "zv:" + reset + " ";
    EXPECT_EQ(out.err(), label + green + "one" + reset + "\n" + label + "\n" + label + green + "two" + reset + "\n" +
                             label + "\n");
}

TEST(SayAs, PlainWhenNotATerminalAndSilentOnWriteFailure) {
    context::CaptureOutput out(false);
    context::say_as(out, "zv", std::nullopt, "warning: x\ny");
    EXPECT_EQ(out.err(), "zv: warning: x\nzv: y\n");
    // Lines written during the failure are dropped, not kept for later, so "after" follows the
    // first two directly.
    out.fail_writes(std::make_error_code(std::errc::broken_pipe));
    context::say_as(out, "zv", std::nullopt, "lost\nlost too");
    out.fail_writes(std::nullopt);
    context::say_as(out, "zv", std::nullopt, "after");
    EXPECT_EQ(out.err(), "zv: warning: x\nzv: y\nzv: after\n");
}
