#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ui/clip.hpp"

namespace zv::ui::clip {
namespace {

namespace fs = std::filesystem;

// A scratch directory, and PATH and WAYLAND_DISPLAY restored afterwards.
class ClipTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv-clip-XXXXXX";
        dir = mkdtemp(tmpl);
        if (const char* p = std::getenv("PATH")) old_path = p;
        if (const char* w = std::getenv("WAYLAND_DISPLAY")) old_wayland = w;
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        if (old_path)
            setenv("PATH", old_path->c_str(), 1);
        else
            unsetenv("PATH");
        if (old_wayland)
            setenv("WAYLAND_DISPLAY", old_wayland->c_str(), 1);
        else
            unsetenv("WAYLAND_DISPLAY");
        fs::remove_all(dir);
    }
    // A file of that name in the scratch directory; a script when `body` is given.
    void tool(const std::string& name, const std::string& body = "exit 0", mode_t mode = 0755) {
        const fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        chmod(p.c_str(), mode);
    }
    std::optional<std::vector<std::string>> detected() {
        setenv("PATH", (dir.string() + ":/nonexistent").c_str(), 1);
        return Clip::create(Clipboard::detect(), std::chrono::seconds(30)).copy_command();
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir;
    std::optional<std::string> old_path;
    std::optional<std::string> old_wayland;
};

using Cmd = std::vector<std::string>;

TEST_F(ClipTest, DetectionOrder) {
    EXPECT_EQ(detected(), std::nullopt);
    tool("pbcopy");
    EXPECT_EQ(detected(), std::nullopt);  // pbcopy without pbpaste is no pair
    tool("xsel");
    EXPECT_EQ(detected(), (Cmd{"xsel", "--clipboard", "--input"}));
    tool("xclip");
    EXPECT_EQ(detected(), (Cmd{"xclip", "-selection", "clipboard"}));
    tool("wl-copy");
    setenv("WAYLAND_DISPLAY", "", 1);  // set, even empty, counts
    EXPECT_EQ(detected(), (Cmd{"xclip", "-selection", "clipboard"}));  // wl-paste missing
    tool("wl-paste");
    EXPECT_EQ(detected(), (Cmd{"wl-copy"}));
    EXPECT_EQ(Clip::create(Clipboard::detect(), std::chrono::seconds(30)).paste_command(),
              (Cmd{"wl-paste", "--no-newline"}));
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(detected(), (Cmd{"xclip", "-selection", "clipboard"}));
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    tool("pbpaste");
    EXPECT_EQ(detected(), (Cmd{"pbcopy"}));
}

TEST_F(ClipTest, OnPathNeedsARegularFileNotPermission) {
    fs::create_directory(dir / "xclip");
    EXPECT_EQ(detected(), std::nullopt);
    tool("xsel", "exit 0", 0644);
    EXPECT_EQ(detected(), (Cmd{"xsel", "--clipboard", "--input"}));
    unsetenv("PATH");
    EXPECT_FALSE(on_path("sh"));
}

TEST_F(ClipTest, GivenAndNone) {
    EXPECT_FALSE(Clip::create(Clipboard{Clipboard::Given{{"a"}, {}}}, std::chrono::seconds(1)).available());
    EXPECT_FALSE(Clip::create(Clipboard{Clipboard::None{}}, std::chrono::seconds(1)).available());
    auto none = Clip::create(Clipboard{Clipboard::None{}}, std::chrono::seconds(1));
    auto refused = none.copy(crypto::as_bytes("v"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "copying needs pbcopy, wl-copy, xclip or xsel, and none was found; reveal the value instead");
}

// A clipboard kept in a file of the scratch directory.
Clip file_clip(const fs::path& dir, std::chrono::seconds after) {
    const std::string board = (dir / "board").string();
    return Clip::create(Clipboard{Clipboard::Given{{"sh", "-c", "cat > '" + board + "'"}, {"cat", board}}}, after);
}

TEST_F(ClipTest, CopyThenClearOnlyWhatItCopied) {
    Clip clip = file_clip(dir, std::chrono::seconds(30));
    const auto t0 = platform::clock::system().instant();
    ASSERT_TRUE(clip.copy(crypto::as_bytes("s3cret"), t0));
    EXPECT_EQ(read("board"), "s3cret");
    ASSERT_TRUE(clip.copy(crypto::as_bytes("s3cret"), t0 + std::chrono::seconds(10)));
    EXPECT_EQ(clip.pending(), 1u);  // the same bytes again move the one entry

    clip.tick(t0 + std::chrono::seconds(39));
    EXPECT_EQ(clip.pending(), 1u);
    EXPECT_EQ(read("board"), "s3cret");
    clip.tick(t0 + std::chrono::seconds(40));  // due exactly now
    EXPECT_EQ(clip.pending(), 0u);
    EXPECT_EQ(read("board"), "");

    // The user copied something else meanwhile: it stays.
    ASSERT_TRUE(clip.copy(crypto::as_bytes("other"), t0));
    std::ofstream(dir / "board") << "mine";
    clip.tick(t0 + std::chrono::hours(1));
    EXPECT_EQ(read("board"), "mine");

    // At the stop every entry is taken, due or not.
    ASSERT_TRUE(clip.copy(crypto::as_bytes("a"), t0));
    ASSERT_TRUE(clip.copy(crypto::as_bytes("b"), t0));
    auto left = clip.take_pending();
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(clip.pending(), 0u);
    clip.clear_if(left[1]);
    EXPECT_EQ(read("board"), "");
}

TEST_F(ClipTest, ToolFailures) {
    auto run = write_to({"/nonexistent/tool"}, crypto::as_bytes("x"));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().messages().front(), "could not run /nonexistent/tool");
    EXPECT_TRUE(run.error().io_error());

    auto failed = write_to({"sh", "-c", "cat >/dev/null; exit 3"}, crypto::as_bytes("x"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "sh failed");

    Clip clip = Clip::create(Clipboard{Clipboard::Given{{"false"}, {"true"}}}, std::chrono::seconds(1));
    EXPECT_FALSE(clip.copy(crypto::as_bytes("x")));
    EXPECT_EQ(clip.pending(), 0u);  // nothing scheduled after a failed copy
}

TEST_F(ClipTest, WriteToAToolThatDoesNotRead) {
    // The tool exits without reading a large input: a write failure or its status, never a crash.
    const std::string big(1 << 20, 'x');
    auto r = write_to({"true"}, crypto::as_bytes(big));
    if (!r) {
        EXPECT_EQ(r.error().messages().front(), "could not write to true");
    }
}

// Whether any process of the group whose id the tool wrote to that file is still there, once a
// killed one has had time to go (an orphan is reaped by init).
bool group_alive(const fs::path& pgid_file) {
    std::ifstream in(pgid_file);
    pid_t pgid = 0;
    in >> pgid;
    for (int i = 0; i < 200; ++i) {
        if (pgid <= 0 || (::kill(-pgid, 0) != 0 && errno == ESRCH)) return false;
        usleep(50'000);
    }
    return true;
}

TEST_F(ClipTest, EveryToolRunHasADeadlineAndEndsWithWhatItStarted) {
    const std::string board = (dir / "board").string();
    const std::string note = "echo $$ > '" + (dir / "pgid").string() + "'; ";
    // A paste tool that gives the clipboard and then hangs, holding its output open through a child.
    Clip clip = Clip::create(
        Clipboard{Clipboard::Given{{"sh", "-c", "cat > '" + board + "'"}, {"sh", "-c", note + "cat '" + board + "'; sleep 600"}}},
        std::chrono::seconds(0));
    ASSERT_TRUE(clip.copy(crypto::as_bytes("s3cret")));
    clip.tick();
    EXPECT_EQ(clip.pending(), 0u);
    EXPECT_EQ(read("board"), "");  // what came before the hang was enough to know it held ours
    EXPECT_FALSE(group_alive(dir / "pgid"));

    ASSERT_TRUE(clip.copy(crypto::as_bytes("s3cret")));
    std::ofstream(dir / "board") << "mine";
    clip.clear_pending();
    EXPECT_EQ(read("board"), "mine");
    EXPECT_FALSE(group_alive(dir / "pgid"));

    // Copy tools that never finish: one that reads nothing, one that waits after its input.
    const std::string big(1 << 20, 'x');
    for (const std::string& script : {note + "sleep 600", note + "cat > /dev/null; sleep 600"}) {
        auto r = write_to({"sh", "-c", script}, crypto::as_bytes(big));
        ASSERT_FALSE(r) << script;
        EXPECT_EQ(r.error().text(), "sh did not finish in time and was stopped");
        EXPECT_FALSE(group_alive(dir / "pgid")) << script;
    }
}

}  // namespace
}  // namespace zv::ui::clip
