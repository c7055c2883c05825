// `Cli::parse_with` for real: run in a child process whose stdout and stderr are captured, so the
// exit status and the stream the text went to are what the operating system saw.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

using namespace zv::cli;
using namespace zv::cli::command_line;

namespace {

// Differs from the 0 and 2 that the tests expect when parse_with ends the process itself.
constexpr int k_returned = 99;  // the child's status when parse_with handed back a record

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The rewind is needed because a forked child shares the file offset, which its writing has left
// at the end of the text.
std::string slurp(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

Outcome run_parse_with(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Text still buffered here would be copied into the child and could be written a second time,
    // into the captured files.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        // For help and usage errors this call does not return, so the record line is printed only
        // when parsing succeeded.
        const Cli cli = Cli::parse_with(zv::home::k_brand, args);
        std::printf("record env=%s\n", cli.env.value_or("-").c_str());
        std::fflush(stdout);
        // Skips the exit handlers inherited from the test program and does not flush stdio, hence
        // the flush just before.
        _exit(k_returned);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by a signal gets -1, which no real exit status equals.
    Outcome run{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out), slurp(err)};
    std::fclose(out);
    std::fclose(err);
    return run;
}

}  // namespace

TEST(GrammarExit, HelpAndVersionGoToStdoutWithZero) {
    const Outcome help = run_parse_with({"zv", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with(std::string(zv::home::k_brand.about))) << help.out;
    EXPECT_EQ(help.err, "");

    // The version text says zv although the first argument is another path, so the name does not
    // come from the arguments.
    const Outcome version = run_parse_with({"/some/where/else", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zv 0.4.0\n");
    EXPECT_EQ(version.err, "");
}

TEST(GrammarExit, BareCommandsAndUsageErrorsGoToStderrWithTwo) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"zv"}, {"zv", "token"}, {"zv", "--env", "a"}, {"zv", "get", "x", "--version", "1.5"}}) {
        const Outcome r = run_parse_with(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: zv"), std::string::npos) << r.err;
    }
}

TEST(GrammarExit, ARecordComesBack) {
    // The option is given before and after the subcommand, and the later value wins.
    const Outcome r = run_parse_with({"zv", "--env", "a", "status", "--env", "b"});
    EXPECT_EQ(r.status, k_returned);
    EXPECT_EQ(r.out, "record env=b\n");
    EXPECT_EQ(r.err, "");
}
