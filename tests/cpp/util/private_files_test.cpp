/*
 * Checks the reading and writing of files that hold keys, on real files in a temporary directory.
 * require_private and read_private accept a file only if its mode keeps others out, and both
 * refuse with the same words. write_private replaces a file by way of a ".tmp" sibling and makes
 * missing parents, while create_private refuses an existing file unless forced. Error texts are
 * compared in full where they are fixed and by their start where the system's wording may differ.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "util/private_files.hpp"
#include "crypto/secret.hpp"
#include "tests/cpp/support/temp_dir.hpp"

using namespace zv;
using zv::testing::mode_of;
using zv::testing::read_file;
using zv::testing::TempDir;
using zv::testing::write_file;

namespace {
// Gives a view, not a copy, so the text must outlive the call it is passed to; the literals used
// here do.
crypto::ByteView bytes(std::string_view s) { return crypto::as_bytes(s); }
}  // namespace

// Exactly 0600 and 0400 pass. 0200 is closed to others too but fails, and so does 0700: the rule
// is a fixed pair of modes, not just a test of the group and other bits.
TEST(Fsutil, PrivateModeRule) {
    TempDir dir;
    struct Case { mode_t mode; bool ok; } cases[] = {
        {0600, true}, {0400, true}, {0200, false}, {0644, false}, {0700, false}, {0640, false}, {0604, false},
    };
    for (const auto& c : cases) {
        char octal[8];
        // Four octal digits with a leading zero, such as "0644", the same form the refusal uses.
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
        const auto path = dir / (std::string("f") + octal);
        write_file(path, "k = 1\n", c.mode);
        const std::string refusal = path.string() + " has mode " + octal +
                                    "; it holds keys, so it must be 0600 or 0400 (chmod 600 " + path.string() + ")";
        auto checked = util::private_files::require_private(path);
        auto read = util::private_files::read_private(path);
        EXPECT_EQ(checked.has_value(), c.ok) << std::oct << c.mode;
        EXPECT_EQ(read.has_value(), c.ok) << std::oct << c.mode;
        if (c.ok) {
            EXPECT_EQ(read->str(), "k = 1\n");
        } else {
            EXPECT_EQ(checked.error().text(), refusal);
            EXPECT_EQ(read.error().text(), refusal);
        }
    }
}

TEST(Fsutil, MissingFileIsAReadingErrorThatNamesTheSystemError) {
    TempDir dir;
    const auto path = dir / "credentials.toml";
    auto read = util::private_files::read_private(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "reading " + path.string() + ": no such file or directory");
    // The system error stays available as a code beside the text, so callers can tell a missing
    // file from other failures without reading the message.
    ASSERT_TRUE(read.error().io_error());
    EXPECT_EQ(*read.error().io_error(), std::errc::no_such_file_or_directory);
    // Both functions report a missing file alike, so it does not matter which one a caller tries
    // first.
    EXPECT_EQ(util::private_files::require_private(path).error().text(), read.error().text());
}

TEST(Fsutil, WritePrivateCreatesParentsAndLeavesMode0600) {
    TempDir dir;
    const auto target = dir / "a/b/credentials.toml";
    ASSERT_TRUE(util::private_files::write_private(target, bytes("one")));
    EXPECT_EQ(read_file(target), "one");
    EXPECT_EQ(mode_of(target), 0600u);

    // A wider file is replaced by a private one; a stale sibling without permissions goes first.
    ::chmod(target.c_str(), 0644);
    // Mode 0 stops an ordinary user from opening the leftover file, so writing into it would fail.
    // It has to be removed and made anew, which also keeps "half" out of the result.
    write_file(dir / "a/b/credentials.toml.tmp", "half", 0);
    ASSERT_TRUE(util::private_files::write_private(target, bytes("two")));
    EXPECT_EQ(read_file(target), "two");
    // The new file brings its own mode; the 0644 of the replaced one must not carry over.
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/credentials.toml.tmp"));
}

// Each failure names the path of the step that went wrong: the sibling when it cannot be created,
// the target when the rename fails, the parent when it cannot be made. The "inside" entries keep
// the directories from being empty, so they can be neither removed nor replaced.
TEST(Fsutil, WritePrivateFailuresNameTheirStep) {
    TempDir dir;
    // The sibling's name taken by a directory that cannot be removed.
    std::filesystem::create_directories(dir / "x.toml.tmp/inside");
    auto busy = util::private_files::write_private(dir / "x.toml", bytes("v"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "creating " + (dir / "x.toml.tmp").string() + ": file exists");

    // The target is a directory: the rename fails.
    std::filesystem::create_directories(dir / "y.toml/inside");
    auto onto_dir = util::private_files::write_private(dir / "y.toml", bytes("v"));
    ASSERT_FALSE(onto_dir);
    EXPECT_TRUE(onto_dir.error().text().starts_with("writing " + (dir / "y.toml").string() + ": "))
        << onto_dir.error().text();

    // A parent that is a file.
    write_file(dir / "plain", "");
    auto under_file = util::private_files::write_private(dir / "plain/z.toml", bytes("v"));
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().text().starts_with("creating " + (dir / "plain").string() + ": "))
        << under_file.error().text();
}

// Without force the old content stays. With force the file is replaced, and its mode goes from
// 0644 to 0600.
TEST(Fsutil, CreatePrivateRefusesToReplaceWithoutForce) {
    TempDir dir;
    const auto path = dir / "kit.txt";
    write_file(path, "old", 0644);
    auto refused = util::private_files::create_private(path, bytes("new"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), path.string() + " already exists (move it away or choose another path)");
    EXPECT_EQ(read_file(path), "old");

    ASSERT_TRUE(util::private_files::create_private(path, bytes("new"), true));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);

    // Unlike write_private, create_private makes no parent directories.
    auto no_parent = util::private_files::create_private(dir / "missing/kit.txt", bytes("x"), false);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().text(),
              "creating " + (dir / "missing/kit.txt").string() + ": no such file or directory");
}
