/*
 * Runs the local state store against real temporary directories. The projects live in config.toml,
 * and the records kept per vault, such as touched, audit and pins, in state.toml; a load joins the
 * two into one LocalState. A store that has loaded merges its own changes into what is on disk
 * when it saves, which the concurrent test shows through files and the last test by calling the
 * merge directly. Most expectations compare whole messages or whole states, so a change of wording
 * or of a default shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/state.hpp"
#include "tests/cpp/support/temp_dir.hpp"

using namespace zv;
using state::FileStateStore;
using state::LocalState;
using state::ProjectState;
using state::TreeNode;
using zv::testing::mode_of;
using zv::testing::read_file;
using zv::testing::TempDir;
using zv::testing::write_file;

namespace {

// Serves both as the hex form of a vault id and as the string key of the touched, audit, no_expiry
// and pins entries.
const std::string A = "00112233445566778899aabbccddeeff";
const std::string H = "0101010101010101010101010101010101010101010101010101010101010101";

// Needs valid hex, since the parse result is dereferenced without a check.
proto::ids::VaultId vid(const std::string& hex) { return *proto::ids::VaultId::from_hex(hex); }

// Fills every part the tests compare except rekey, so that a round trip has something to carry in
// both files.
LocalState sample() {
    LocalState s;
    s.projects["acme"] = ProjectState{"https://acme", {"acme"}, {{"acme", TreeNode{vid(A), false}}}};
    s.touched[A] = 1700000000;
    s.audit[A] = {3, *proto::ids::Hash32::from_hex(H)};
    s.no_expiry.insert(A);
    s.pins[A] = vault::Pins{};
    return s;
}

}  // namespace

TEST(FileStateStore, MissingDirectoryOrFilesLoadEmptyAndCreateNothing) {
    TempDir dir;
    EXPECT_EQ(*FileStateStore(dir / "not/there").load(), LocalState{});
    // Looks at the parent, because creating any level of the path would leave it behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "not"));
    EXPECT_EQ(*FileStateStore(dir.path()).load(), LocalState{});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileStateStore, EitherFileMayBeMissing) {
    TempDir dir;
    write_file(dir / "state.toml", "no_expiry = [\"" + A + "\"]\n");
    auto only_state = FileStateStore(dir.path()).load();
    ASSERT_TRUE(only_state) << only_state.error().message();
    EXPECT_TRUE(only_state->projects.empty());
    EXPECT_EQ(only_state->no_expiry, std::set<std::string>{A});

    TempDir other;
    write_file(other / "config.toml", "version = 1\n[projects.acme]\nserver = \"s\"\n");
    auto only_config = FileStateStore(other.path()).load();
    ASSERT_TRUE(only_config) << only_config.error().message();
    EXPECT_EQ(only_config->projects.at("acme").server, "s");
    EXPECT_TRUE(only_config->touched.empty());
}

// Each row fills a fresh directory and compares the whole message. The version 2 row also has a
// broken state.toml, yet expects the complaint about config.toml, so the config version must be
// judged before the state's syntax is reported. The last row uses blank text because an empty
// string in this table means that no file is written.
TEST(FileStateStore, LoadRefusals) {
    struct Case {
        std::string file;      // written as config.toml, or made a directory when "<dir>"
        std::string state;     // state.toml's content, none when empty
        std::string expected;  // message, with {c} and {s} for the two paths
    } cases[] = {
        {"<dir>", "", "reading {c}: is a directory"},
        {"server = \"\xff\"\n", "", "reading {c}: the file is not UTF-8 text"},
        {"version = 2\n", "this is not toml", "{c} is local state format 2, which this build does not read (it reads 1)"},
        {"version = 0\n", "", "{c} is local state format 0, which this build does not read (it reads 1)"},
        {"[projects.acme]\n", "", "{c}:1:1: missing field `server`"},
        {"", "version = 1\n",
         "{s}:1:1: unknown field `version`, expected one of `touched`, `audit`, `no_expiry`, `pins`, `rekey`"},
        {"", " \n\n",
         "{s}: the file is empty, so the rollback pins and audit heads it kept are lost; restore it from a backup, "
         "or delete it to go on without them"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.file == "<dir>")
            std::filesystem::create_directory(dir / "config.toml");
        else if (!c.file.empty())
            write_file(dir / "config.toml", c.file);
        if (!c.state.empty()) write_file(dir / "state.toml", c.state);
        auto loaded = FileStateStore(dir.path()).load();
        ASSERT_FALSE(loaded) << c.expected;
        std::string expected = c.expected;
        // Both marks are three characters long, hence the fixed length given to replace.
        for (auto [mark, path] : {std::pair{"{c}", dir / "config.toml"}, std::pair{"{s}", dir / "state.toml"}})
            if (auto at = expected.find(mark); at != std::string::npos) expected.replace(at, 3, path.string());
        EXPECT_EQ(loaded.error().message(), expected);
    }
}

TEST(FileStateStore, SaveWritesPrivateFilesAndReadsBack) {
    TempDir dir;
    const auto home = dir / "deep/home";
    FileStateStore store(home);
    ASSERT_TRUE(store.save(sample()));
    EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
    EXPECT_EQ(mode_of(home / "state.toml"), 0600u);
    // A new store does the reading, so the comparison is with the files and not with anything the
    // saving store remembers.
    EXPECT_EQ(*FileStateStore(home).load(), sample());

    // A wider file and a stale, unwritable temporary file are both dealt with.
    ::chmod((home / "config.toml").c_str(), 0644);
    // Opening this leftover for writing fails for an ordinary user, so the save has to replace it
    // instead of reusing it.
    write_file(home / "config.toml.tmp", "partial", 0);
    ASSERT_TRUE(FileStateStore(home).save(sample()));
    EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(home / "config.toml.tmp"));
}

// Version 1 is accepted on load and left out on save, while the rest comes back byte for byte, the
// empty held list and the empty tree table included.
TEST(FileStateStore, VersionOneIsSavedBackWithoutIt) {
    TempDir dir;
    write_file(dir / "config.toml", "version = 1\n\n[projects.acme]\nserver = \"s\"\nheld = []\n\n[projects.acme.tree]\n");
    FileStateStore store(dir.path());
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(store.save(*loaded));
    EXPECT_EQ(read_file(dir / "config.toml"), "[projects.acme]\nserver = \"s\"\nheld = []\n\n[projects.acme.tree]\n");
}

TEST(FileStateStore, SecondFileFailingPutsTheFirstBack) {
    // A save is both files or neither: config.toml is put back as it was (here: absent).
    TempDir dir;
    // A directory with something in it stands where state.toml's temporary file belongs. It can be
    // neither opened for writing nor unlinked, so the second of the two writes fails.
    std::filesystem::create_directories(dir / "state.toml.tmp/blocker");
    auto saved = FileStateStore(dir.path()).save(sample());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "creating " + (dir / "state.toml.tmp").string() + ": file exists");
    ASSERT_TRUE(saved.error().source());
    EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
    // This time config.toml exists beforehand, so putting it back means keeping its old bytes, not
    // removing the file.
    write_file(dir / "config.toml", "version = 1\n");
    ASSERT_FALSE(FileStateStore(dir.path()).save(sample()));
    EXPECT_EQ(read_file(dir / "config.toml"), "version = 1\n");

    // A state TOML cannot hold fails as a write of state.toml, before either file is touched.
    TempDir other;
    LocalState big = sample();
    // This is 2^64 - 1, while a TOML integer is a signed 64-bit number that ends at 2^63 - 1.
    big.audit[A].seq = ~0ull;
    auto refused = FileStateStore(other.path()).save(big);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("writing " + (other / "state.toml").string() + ": audit."))
        << refused.error().message();
    EXPECT_FALSE(std::filesystem::exists(other / "config.toml"));
    EXPECT_FALSE(std::filesystem::exists(other / "state.toml"));
}

TEST(FileStateStore, ConcurrentSaversKeepEachOthersEntries) {
    TempDir dir;
    FileStateStore seed(dir.path());
    LocalState start = sample();
    start.projects["gone"] = ProjectState{"https://gone", {}, {}};
    ASSERT_TRUE(seed.save(start));

    // Two stores stand for two processes that loaded the same state.
    FileStateStore one(dir.path()), two(dir.path());
    // Both stores start from the same loaded state, which lets a later save tell an entry its own
    // side removed from one it has never seen.
    LocalState a = *one.load(), b = *two.load();
    a.projects["alpha"] = ProjectState{"https://alpha", {"alpha"}, {}};
    a.projects["acme"].held.push_back("acme/dev");
    a.touched["va"] = 1;
    ASSERT_TRUE(one.save(a));
    b.projects["beta"] = ProjectState{"https://beta", {}, {}};
    b.projects["acme"].tree["acme/qa"] = TreeNode{vid(A), true};
    b.projects.erase("gone");
    b.no_expiry.clear();
    b.touched["vb"] = 2;
    // The files already hold the first store's changes, so writing b as it stands would lose
    // alpha, acme/dev and va.
    ASSERT_TRUE(two.save(b));
    // The first goes on from its own state, which has never seen beta.
    a.touched["va"] = 3;
    // A store must not take the merged result as its new base: beta would then be in the base but
    // not in a, and this save would count it as removed.
    ASSERT_TRUE(one.save(a));

    auto merged = FileStateStore(dir.path()).load();
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->projects.count("alpha"), 1u);
    EXPECT_EQ(merged->projects.count("beta"), 1u);
    // The first store's state still lists gone and the no_expiry entry, but it never changed them,
    // so its last save must not bring them back.
    EXPECT_EQ(merged->projects.count("gone"), 0u);
    EXPECT_EQ(merged->projects.at("acme").held, (std::vector<std::string>{"acme", "acme/dev"}));
    EXPECT_EQ(merged->projects.at("acme").tree.count("acme/qa"), 1u);
    EXPECT_TRUE(merged->no_expiry.empty());
    EXPECT_EQ(merged->touched.at("va"), 3);
    EXPECT_EQ(merged->touched.at("vb"), 2);

    // A store that never loaded writes what it is given, whole.
    ASSERT_TRUE(FileStateStore(dir.path()).save(LocalState{}));
    EXPECT_EQ(*FileStateStore(dir.path()).load(), LocalState{});
}

TEST(StateMerge, OnlyThisSidesChangesWin) {
    LocalState base = sample();
    LocalState ours = base, theirs = base;
    ours.projects["acme"].server = "https://moved";
    ours.projects["acme"].held = {"acme/dev"};           // dropped acme, added acme/dev
    theirs.projects["acme"].held = {"acme", "acme/qa"};  // added acme/qa
    theirs.projects["acme"].tree["acme/qa"] = TreeNode{vid(A), false};
    // Both sides move this time on from 1700000000, so it cannot be settled by asking which side
    // changed it.
    theirs.touched[A] = 1800000000;
    ours.touched[A] = 1750000000;
    ours.rekey = state::RekeyPlan{"acme", "/k", {""}, {vid(A)}, {vid(A)}, {}, state::RekeyStep::Planned, false, std::nullopt, {}};
    theirs.pins.erase(A);
    const LocalState m = state::merge(base, ours, theirs);
    EXPECT_EQ(m.projects.at("acme").server, "https://moved");
    // The other side's list is {acme, acme/qa}. This side dropped acme since the base, which
    // leaves acme/qa, and its own addition acme/dev goes at the end.
    EXPECT_EQ(m.projects.at("acme").held, (std::vector<std::string>{"acme/qa", "acme/dev"}));
    EXPECT_EQ(m.projects.at("acme").tree.count("acme/qa"), 1u);
    EXPECT_EQ(m.touched.at(A), 1800000000);  // the later time
    EXPECT_EQ(m.rekey, ours.rekey);
    // This side left the pin as it was in the base, so the other side's removal stands.
    EXPECT_EQ(m.pins.count(A), 0u);
    // When one side has changed nothing, the merge must equal the other side exactly, whichever
    // side that is.
    EXPECT_EQ(state::merge(base, base, theirs), theirs);
    EXPECT_EQ(state::merge(base, ours, base), ours);
}
