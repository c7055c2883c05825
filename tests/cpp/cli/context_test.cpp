/*
 * Checks how the command line's context reads values, confirmations and variables, writes to its
 * streams and picks its stores, and also covers the terminal prompter and the core dump switch.
 * Many tests take a context from make, set the prompter's script, call the context and compare the
 * captured text. Others fill in a ContextBuilder themselves to vary the home, the key store or the
 * connector. Two tests act on the process itself: one lowers its core limit, the other swaps
 * descriptor 0 and has to put it back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>

#include "home/brand.hpp"
#include "cli/context.hpp"
#include "cli/entry.hpp"
#include "keystore/backends.hpp"
#include "owner/owner.hpp"
#include "state/state.hpp"
#include "tests/cpp/support/env_var.hpp"
#include "tests/cpp/support/temp_dir.hpp"
#include "tests/cpp/owner/owner_steps.hpp"

using namespace zv;
using namespace zv::cli;
using zv::testing::EnvVar;

namespace {

// Answers from a script; remembers the prompts it showed.
class ScriptedPrompter final : public context::Prompter {
public:
    // Decides which text read_value gets: typed, after a prompt, when true, and piped when false.
    bool terminal = false;
    std::deque<std::string> lines;
    std::string typed;
    std::string piped;
    std::vector<std::string> prompts;

    bool stdin_is_terminal() override { return terminal; }
    std::expected<std::string, std::error_code> read_line() override {
        // An empty string stands for end of input, as a real line still carries its newline. A
        // script that has run out therefore reads like a closed stdin.
        if (lines.empty()) return std::string();
        auto l = lines.front();
        lines.pop_front();
        return l;
    }
    std::expected<crypto::Secret, std::error_code> read_secret(std::string_view prompt) override {
        prompts.emplace_back(prompt);
        // The text is not used up: each read gives the same answer until the test sets another.
        return crypto::Secret::from_string(typed);
    }
    std::expected<crypto::Secret, std::error_code> read_to_end() override {
        return crypto::Secret::from_string(piped);
    }
};

struct Made {
    context::Context ctx;
    std::shared_ptr<context::CaptureOutput> out;
    // Borrowed from the prompter that was moved into the builder, so it may be used only while ctx
    // lives.
    ScriptedPrompter* prompter;
};

Made make(bool terminal = false) {
    auto out = std::make_shared<context::CaptureOutput>(terminal);
    auto prompter = std::make_unique<ScriptedPrompter>();
    // Taken before the move below, which leaves the unique_ptr empty.
    auto* raw = prompter.get();
    context::ContextBuilder b(home::k_brand);
    // The directory need not exist: the stores are built for it all the same, and no real home is
    // touched.
    b.home = "/nonexistent/zv-home";
    b.output = out;
    b.prompter = std::move(prompter);
    return {std::move(b).build(), out, raw};
}

}  // namespace

TEST(Context, ReadValueFromTerminalOrPipe) {
    auto m = make();
    m.prompter->terminal = true;
    m.prompter->typed = "";
    // The empty answer is refused only after the prompt was shown, which the next check relies on.
    EXPECT_EQ(m.ctx.read_value("API_KEY").error().text(),
              "the value for API_KEY is empty; pipe it on stdin or type it at the prompt");
    EXPECT_EQ(m.prompter->prompts, std::vector<std::string>{"Value for API_KEY: "});
    m.prompter->typed = "s3cret";
    EXPECT_EQ(m.ctx.read_value("K")->str(), "s3cret");

    m.prompter->terminal = false;
    m.prompter->piped = "abc\n";
    // A piped value keeps its trailing newline; nothing is trimmed from a secret.
    EXPECT_EQ(m.ctx.read_value("K")->str(), "abc\n");
    m.prompter->piped = "";
    EXPECT_FALSE(m.ctx.read_value("K"));
}

TEST(Context, ConfirmComparesTheTrimmedLineExactly) {
    auto m = make();
    // The first line matches once its blanks and newline are trimmed, the second differs in case,
    // and the third is end of input.
    m.prompter->lines = {"  saved \n", "Saved\n", ""};
    EXPECT_TRUE(m.ctx.confirm("Type saved:", "saved"));
    EXPECT_EQ(m.ctx.confirm("Type saved:", "saved").error().text(), "not confirmed; nothing was changed");
    EXPECT_FALSE(m.ctx.confirm("Type saved:", "saved"));  // end of input
    // Input that is not a terminal echoes no line end, so each prompt ends its own line.
    EXPECT_EQ(m.out->err(), "Type saved: \nType saved: \nType saved: \n");
    EXPECT_EQ(m.out->out(), "");
}

TEST(Context, VarTreatsEmptyAsUnset) {
    auto m = make();
    {
        EnvVar v("ZV_TOKEN", "");
        EXPECT_EQ(m.ctx.var("TOKEN"), std::nullopt);
    }
    {
        EnvVar v("ZV_TOKEN", "zvt1abc");
        EXPECT_EQ(m.ctx.var("TOKEN"), "zvt1abc");
    }
    {
        // The byte 0xff cannot occur in UTF-8, so this value counts as unset, just like the empty
        // one.
        EnvVar v("ZV_TOKEN", "\xff\xfe");
        EXPECT_EQ(m.ctx.var("TOKEN"), std::nullopt);
    }
}

TEST(Context, WritersAndNoHome) {
    auto m = make();
    ASSERT_TRUE(m.ctx.out_line("result"));
    ASSERT_TRUE(m.ctx.out("raw"));
    // say puts the prefix on each line of its text, while say_raw adds nothing but the line end.
    m.ctx.say("hello\nwarning: careful");
    m.ctx.say_raw("plain");
    EXPECT_EQ(m.out->out(), "result\nraw");
    EXPECT_EQ(m.out->err(), "zv: hello\nzv: warning: careful\nplain\n");
    EXPECT_EQ(m.ctx.no_home().text(), "no store for /nonexistent/zv-home");
    ASSERT_TRUE(m.ctx.keys && m.ctx.state);

    m.out->fail_writes(std::make_error_code(std::errc::broken_pipe));
    EXPECT_EQ(m.ctx.out_line("x").error().text(), "writing to stdout: broken pipe");
    m.ctx.say("ignored");  // never fails
}

TEST(Context, WithoutAHomeTheStoresAreMissing) {
    // All three variables must be out of the way, or the machine running the test could supply a
    // home. An empty XDG_CONFIG_HOME has to count as none.
    EnvVar a("ZV_HOME", nullptr), b("XDG_CONFIG_HOME", ""), h("HOME", nullptr);
    context::ContextBuilder builder(home::k_brand);
    builder.output = std::make_shared<context::CaptureOutput>();
    auto ctx = std::move(builder).build();
    EXPECT_FALSE(ctx.home);
    EXPECT_EQ(ctx.keys, nullptr);
    EXPECT_EQ(ctx.state, nullptr);
    EXPECT_EQ(ctx.no_home().text(), "cannot find a configuration directory: set ZV_HOME or HOME");
}

TEST(Context, ApiRefusesABadServerAndConnectorClientsGetTheSink) {
    auto m = make();
    auto bad = m.ctx.api("");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "invalid_server");
    auto bad2 = m.ctx.api("ftp://example.com");
    ASSERT_FALSE(bad2);
    EXPECT_EQ(bad2.error().code(), "invalid_server");

    // Shared with the lambda, which holds its own copy of the pointer, so the test can read what
    // the connector was given.
    auto asked = std::make_shared<std::string>();
    m.ctx.connector = std::make_shared<const context::Connector>(
        [asked](std::string_view server) -> std::expected<client::api::Api, error::Error> {
            *asked = server;
            return std::unexpected(error::Error::other("no network here"));
        });
    // The connector's refusal comes back as it is, so no connection is needed to see which server
    // was asked for.
    auto r = m.ctx.api("https://vault.example");
    EXPECT_EQ(*asked, "https://vault.example");
    EXPECT_EQ(r.error().message(), "no network here");
}

TEST(Entry, CoreDumpsAreSwitchedOff) {
    // This also lowers the hard limit, which an unprivileged process cannot raise again, so it
    // holds for the rest of the test program.
    disable_core_dumps(home::k_brand);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 0u);
    EXPECT_EQ(now.rlim_max, 0u);
}

TEST(TtyPrompter, LinesAndTheRestOfAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "first line\nsecond\nrest \x01\xff";
    // The input is far smaller than a pipe's buffer, so writing it before anyone reads does not
    // block. The write end is closed next, or the reader would never meet end of input.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // Keeps the real stdin open under another number so that it can be put back after the reads.
    const int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);

    context::TtyPrompter p;
    EXPECT_FALSE(p.stdin_is_terminal());
    EXPECT_EQ(p.read_line().value(), "first line\n");
    EXPECT_EQ(p.read_line().value(), "second\n");
    // Whatever reading a line took in beyond its newline must still turn up here, and bytes that
    // are not text must pass unchanged.
    EXPECT_EQ(p.read_to_end().value().str(), "rest \x01\xff");
    EXPECT_EQ(p.read_line().value(), "");

    ::dup2(saved, 0);
    ::close(saved);
    // The end-of-file mark belongs to the stream, not the descriptor, so restoring descriptor 0
    // would not clear it for later readers.
    std::clearerr(stdin);
}

TEST(ContextBuilder, StoresFollowTheHome) {
    zv::testing::TempDir tmp;
    context::ContextBuilder b(home::k_brand);
    b.home = tmp.path();
    b.output = std::make_shared<context::CaptureOutput>();
    // Selects the CredentialsFile store; without it the builder gives a LazyKeyStore, as the end
    // of this test checks.
    b.credentials_file = true;
    auto ctx = std::move(b).build();
    ASSERT_TRUE(ctx.home);
    EXPECT_EQ(*ctx.home, tmp.path());
    const auto* file = dynamic_cast<const keystore::CredentialsFile*>(ctx.keys.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), tmp.path() / "credentials.toml");
    const auto* state = dynamic_cast<const zv::state::FileStateStore*>(ctx.state.get());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->dir(), tmp.path());
    // Building touches nothing on disk.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

    context::ContextBuilder lazy(home::k_brand);
    lazy.home = tmp.path();
    // The temporary context lives until the end of the full expression, so the cast still has an
    // object to look at.
    EXPECT_NE(dynamic_cast<const keystore::LazyKeyStore*>(std::move(lazy).build().keys.get()), nullptr);
}

TEST(Context, OwnerOverTheContextsStores) {
    {
        EnvVar a("ZV_HOME", nullptr), b("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
        context::ContextBuilder builder(home::k_brand);
        builder.output = std::make_shared<context::CaptureOutput>();
        auto ctx = std::move(builder).build();
        // Passing a state store is not enough: without a home the call fails with the same text as
        // no_home.
        auto engine = ctx.owner_over(std::make_shared<zv::state::FileStateStore>("/nonexistent"));
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().text(), "cannot find a configuration directory: set ZV_HOME or HOME");
    }
    zv::testing::TempDir tmp;
    context::ContextBuilder b(home::k_brand);
    b.home = tmp.path();
    b.output = std::make_shared<context::CaptureOutput>();
    b.credentials_file = true;
    auto asked = std::make_shared<std::vector<std::string>>();
    b.connector = std::make_shared<const context::Connector>(
        [asked](std::string_view server) -> std::expected<client::api::Api, error::Error> {
            asked->emplace_back(server);
            return std::unexpected(error::Error::other("offline"));
        });
    auto ctx = std::move(b).build();
    auto engine = ctx.owner_over(ctx.state);
    ASSERT_TRUE(engine) << engine.error().text();
    EXPECT_NE(dynamic_cast<const context::CliEvents*>(owner::OwnerSteps::events(*engine).get()), nullptr);
    // The directory is empty, and missing state files load as an empty state rather than an error.
    EXPECT_TRUE(engine->state().projects.empty());
    EXPECT_EQ(owner::OwnerSteps::api(*engine, "https://vault.example").error().message(), "offline");
    // One entry in all: making the engine asked for no server, only the explicit api call did.
    EXPECT_EQ(*asked, std::vector<std::string>{"https://vault.example"});
}
