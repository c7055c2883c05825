/*
 * Pins the exact text that client events put on stderr. Events are raised on a CliEvents sink over
 * a captured output, and everything it wrote is compared with the expected string, prefixes and
 * line breaks included. One test goes through the events singly, one turns the expiry and progress
 * switches off, and one looks at the colours used on a terminal. A change of wording in the sink
 * therefore needs the same change here.
 */
#include <gtest/gtest.h>

#include "home/brand.hpp"
#include "cli/context.hpp"
#include "tests/cpp/support/env_var.hpp"

using namespace zv;
namespace ev = zv::client::events;
using zv::testing::EnvVar;

namespace {

// The two flags are the sink's own switches. The output is made as no terminal, so the text comes
// without colour codes.
std::string shown(const std::function<void(const cli::context::CliEvents&)>& raise, bool expiry = true,
                  bool progress = true) {
    auto out = std::make_shared<cli::context::CaptureOutput>(false);
    cli::context::CliEvents sink(home::k_brand, out, expiry, progress);
    raise(sink);
    return out->err();
}

}  // namespace

TEST(CliEvents, Texts) {
    // For OpenFailed the flags choose the advice: with the first unset the message stands alone,
    // with only the first set it offers a repair or an import, and with both set it offers the
    // import alone.
    struct Case {
        std::function<void(const cli::context::CliEvents&)> raise;
        // The expiry row adds up to 90119 seconds, which is one day, one hour, one minute and 59
        // seconds after the epoch. It shows as 1970-01-02 01:01Z, so the seconds are cut off, not
        // rounded.
        std::string text;
    } cases[] = {
        {[](auto& s) { s.expiry("acme/dev", 86400 + 3600 + 60 + 59); },
         "zv: warning: acme/dev expires at 1970-01-02 01:01Z unless it is used before then\n"},
        {[](auto& s) { s.progress({ev::Progress::ProofOfWork{"acme/dev", 20}}); },
         "zv: solving the proof-of-work for acme/dev (a few seconds)\u2026\n"},
        {[](auto& s) { s.progress({ev::Progress::Deleted{"acme/dev/x"}}); }, "zv: deleted acme/dev/x\n"},
        {[](auto& s) { s.progress({ev::Progress::Relinked{"acme/dev", "acme"}}); },
         "zv: relinked acme/dev in acme's children record (the entry predated a rekey)\n"},
        {[](auto& s) { s.progress({ev::Progress::Rekeying{"acme/dev", "acme-dev-1a2b3c4d.zvkit", 3, 2}}); },
         "zv: rekeying acme/dev: 3 environment(s) move to fresh vaults under a new key, and 2 token(s) die\n"
         "zv: with the old vaults. The new kit is acme-dev-1a2b3c4d.zvkit (mode 0600); if this stops, "
         "`zv rekey --resume` finishes it.\n"},
        {[](auto& s) { s.warning({ev::Warning::KeepAliveFailed{"acme", "timed out"}}); },
         "zv: warning: keeping acme alive failed: timed out\n"},
        {[](auto& s) { s.warning({ev::Warning::OpenFailed{"acme/x", "acme/x: no such vault", true}}); },
         "zv: warning: acme/x: no such vault; if it expired, `zv env repair acme/x` re-creates it empty; if its holder "
         "rekeyed it, import their new kit with `zv key import` instead\n"},
        {[](auto& s) { s.warning({ev::Warning::OpenFailed{"acme/x", "acme/x: deleted", true, true}}); },
         "zv: warning: acme/x: deleted; a repair cannot make it again: if its holder rekeyed it, import their new kit "
         "with `zv key import`\n"},
        {[](auto& s) { s.warning({ev::Warning::OpenFailed{"acme/x", "acme/x: refused", false}}); },
         "zv: warning: acme/x: refused\n"},
        {[](auto& s) { s.warning({ev::Warning::ChildTooDeep{"a/b/c/d", "e"}}); },
         "zv: warning: a/b/c/d lists a child that is too deep: e\n"},
        {[](auto& s) { s.warning({ev::Warning::SealedKeyFails{"acme/dev", "bad"}}); },
         "zv: warning: acme/dev's sealed key does not open: bad\n"},
        {[](auto& s) { s.warning({ev::Warning::RelinkFailed{"acme/dev", "acme", "oops"}}); },
         "zv: warning: acme/dev opens with its stored key, but relinking it in acme failed: oops\n"},
        {[](auto& s) { s.warning({ev::Warning::Detached{"acme/dev", "acme"}}); },
         "zv: warning: acme/dev is now detached: the key for acme is not held here, so its owner no longer\n"
         "zv: reaches acme/dev or anything beneath it. You are now its only owner. To hand it back, give\n"
         "zv: them the new kit: `zv key import` of it relinks acme/dev under acme.\n"},
        {[](auto& s) { s.warning({ev::Warning::Revoked{"acme/dev", "00ff", "read", "the secret key"}}); }, ""},
    };
    // An empty expected text means the event must print nothing, as with Revoked.
    for (const auto& c : cases) EXPECT_EQ(shown(c.raise), c.text);
}

TEST(CliEvents, SwitchesSilenceOnlyTheirEvents) {
    // Raises one event of each kind, so whatever is missing from the output was silenced by a
    // switch.
    auto all = [](const cli::context::CliEvents& s) {
        s.expiry("v", 0);
        s.progress({ev::Progress::Deleted{"p"}});
        s.warning({ev::Warning::KeepAliveFailed{"p", "e"}});
    };
    // Warnings have no switch: this one remains with both flags off.
    EXPECT_EQ(shown(all, false, false), "zv: warning: keeping p alive failed: e\n");
    EXPECT_EQ(shown(all, true, false),
              "zv: warning: v expires at 1970-01-01 00:00Z unless it is used before then\n"
              "zv: warning: keeping p alive failed: e\n");
    EXPECT_EQ(shown(all, false, true), "zv: deleted p\nzv: warning: keeping p alive failed: e\n");
}

TEST(CliEvents, SecondLineOfAWarningIsPlainOnATerminal) {
    // Both variables are fixed because the tester's own NO_COLOR or TERM could otherwise turn the
    // colours off.
    EnvVar a("NO_COLOR", nullptr), b("TERM", "xterm");
    auto out = std::make_shared<cli::context::CaptureOutput>(true);
    cli::context::CliEvents sink(home::k_brand, out);
    sink.warning({ev::Warning::Detached{"a/b", "a"}});
    // The prefix is dim on each line. The yellow of the warning is reset before the first line
    // ends, so the lines after it are plain behind their prefix.
    const std::string label = "\x1b[2mzv:\x1b[0m ";
    EXPECT_EQ(out->err(), label + "\x1b[33mwarning: a/b is now detached: the key for a is not held here, so its owner "
                                  "no longer\x1b[0m\n" +
                              label + "reaches a/b or anything beneath it. You are now its only owner. To hand it back, give\n" +
                              label + "them the new kit: `zv key import` of it relinks a/b under a.\n");
}
