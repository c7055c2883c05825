/*
 * Checks how the command line settles on an environment: the --env option first, then the ZV_ENV
 * variable, then the nearest .zv.toml found by going up from the working directory. The tests
 * build project trees in a temporary directory, set the variable, change directory and compare the
 * flattened result with exact text. Variable and working directory belong to the whole process, so
 * both must be in place before selected() runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "home/brand.hpp"
#include "cli/select.hpp"
#include "tests/cpp/support/env_var.hpp"
#include "tests/cpp/support/temp_dir.hpp"

using namespace zv;
using zv::testing::EnvVar;
using zv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs with the working directory somewhere else, and goes back afterwards.
class InDir {
public:
    // old_ is initialised before the body runs, so it holds the directory in force before the
    // change.
    explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Flattens success and failure into one string, so a table row can hold either: "ok " plus the
// path, or "err " plus the message. Pass nullopt for env when --env was not given.
std::string selected(const std::optional<std::string>& env) {
    auto r = cli::select::selected_env(home::k_brand, env);
    return r ? "ok " + r->to_string() : "err " + r.error().text();
}

}  // namespace

TEST(Select, SourcesInOrderWithoutFallingThrough) {
    TempDir tmp;
    // Messages quote the path as seen from the working directory, which the system reports with
    // links resolved; the expected text must start from the same resolved root.
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "repo/a/b/.zv.toml");  // a directory by the project file's name
    zv::testing::write_file(root / "repo/.zv.toml", "env = \"acme/dev\"\n");
    fs::create_directories(root / "bad");
    // The refusal names server although zz stands before it in the file: extra keys are reported
    // in sorted order, not file order.
    zv::testing::write_file(root / "bad/.zv.toml", "env = \"acme/dev\"\nzz = 1\nserver = \"https://evil\"\n");
    const std::string bad_file = (root / "bad/.zv.toml").string();
    fs::create_directories(root / "none");

    struct Case {
        std::optional<std::string> option;
        // Null and "" are separate rows; both pass on to the project file, while a malformed value
        // such as "acme//x" stops the search with an error.
        const char* var;
        fs::path cwd;
        std::string expected;
    } cases[] = {
        {"acme/prod", "acme/stage", root / "repo", "ok acme/prod"},
        {"Acme/prod", "acme/stage", root / "repo",
         "err --env: \"Acme/prod\" is not an environment path: segment \"Acme\": must start with a lowercase "
         "letter or a digit"},
        {std::nullopt, "acme/stage", root / "repo/a/b", "ok acme/stage"},
        {std::nullopt, "acme//x", root / "repo",
         "err ZV_ENV: \"acme//x\" is not an environment path: a path segment cannot be empty (check for a "
         "doubled or trailing '/')"},
        {std::nullopt, "", root / "repo/a/b", "ok acme/dev"},
        {std::nullopt, nullptr, root / "repo/a/b", "ok acme/dev"},
        {std::nullopt, nullptr, root / "bad",
         "err " + bad_file + " may contain only `env`; it contains `server`, which zv refuses (a repository "
         "cannot redirect zv or change its settings)"},
        {std::nullopt, nullptr, root / "none",
         "err no environment selected: pass --env <path>, set ZV_ENV, or add a .zv.toml with env = "
         "\"project/env\""},
    };
    for (const auto& c : cases) {
        EnvVar v("ZV_ENV", c.var);
        InDir in(c.cwd);
        EXPECT_EQ(selected(c.option), c.expected) << c.cwd << " " << (c.var ? c.var : "-");
    }
}

TEST(Select, ProjectFileRefusals) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    // The variable wins over the project file, so it has to be out of the way here.
    EnvVar v("ZV_ENV", nullptr);
    struct Case {
        std::string body;
        std::string expected;  // "{}" stands for the file's path
    } cases[] = {
        {"env = \"acme/dev\"\n", "ok acme/dev"},
        {"env = 5\n", "err {}: env must be a string like \"acme/dev\""},
        {"other = \"x\"\n", "err {} may contain only `env`; it contains `other`, which zv refuses (a repository "
                            "cannot redirect zv or change its settings)"},
        {"# nothing\n", "err {} does not set env"},
        {"env = \"acme/d_v\"\n",
         "err {}: \"acme/d_v\" is not an environment path: segment \"d_v\": only lowercase letters, digits and '-' "
         "are allowed"},
        {"[env]\nx = 1\n", "err {}: env must be a string like \"acme/dev\""},
        // A key that sorts before env is named even when env is fine.
        {"env = \"acme/dev\"\nAlpha = 1\n", "err {} may contain only `env`; it contains `Alpha`, which zv "
                                           "refuses (a repository cannot redirect zv or change its settings)"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Sibling directories 0, 1, 2 keep the bodies apart: the search goes upwards and does not
        // meet a neighbour's file.
        const fs::path dir = root / std::to_string(i++);
        fs::create_directories(dir);
        zv::testing::write_file(dir / ".zv.toml", c.body);
        std::string expected = c.expected;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, (dir / ".zv.toml").string());
        InDir in(dir);
        EXPECT_EQ(selected(std::nullopt), expected) << c.body;
    }
}

TEST(Select, UnreadableAndMalformedFiles) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    EnvVar v("ZV_ENV", nullptr);
    const fs::path file = root / ".zv.toml";

    zv::testing::write_file(file, "env = \n");
    {
        InDir in(root);
        const std::string got = selected(std::nullopt);
        // One line that points at the spot: file, line, column, what is wrong.
        const std::string head = "err " + file.string() + ":1:7: ";
        EXPECT_EQ(got.substr(0, head.size()), head) << got;
        EXPECT_GT(got.size(), head.size()) << got;
        EXPECT_EQ(got.find('\n'), std::string::npos) << got;
    }
    // A link to a project file counts; a file nobody may read is reported as a read failure.
    fs::create_directories(root / "sub");
    fs::create_symlink(file, root / "sub/.zv.toml");
    zv::testing::write_file(file, "env = \"acme/linked\"\n");
    {
        InDir in(root / "sub");
        EXPECT_EQ(selected(std::nullopt), "ok acme/linked");
    }
    // Root reads a file whatever its mode bits, so the denied read can only be provoked as another
    // user.
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
        InDir in(root);
        EXPECT_EQ(selected(std::nullopt), "err reading " + file.string() + ": permission denied");
    }
}
