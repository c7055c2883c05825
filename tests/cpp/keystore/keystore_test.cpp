/*
 * Exercises the two places where keys are kept: a TOML credentials file and the operating system's
 * keychain, here a fake. Both map a KeyName to its entry text and offer get, set and remove, with
 * a missing entry reported as no value and not as an error. The file store checks the file's mode,
 * reads the whole table, and for a change writes a new file and renames it into place. Because set
 * and remove start with that read, whatever stops a read also stops them before they can lose
 * existing entries.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "keystore/backends.hpp"
#include "tests/cpp/keystore/reads.hpp"
#include "tests/cpp/support/temp_dir.hpp"

using namespace zv;
using keystore::CredentialsFile;
using platform::keychain::FakeKeychain;
using keystore::KeyName;
using zv::testing::mode_of;
using zv::testing::read_file;
using zv::testing::node;
using zv::testing::TempDir;
using zv::testing::value;
using zv::testing::write_file;

namespace {

// Identifies the file behind a path. A store that replaces its file by renaming changes this
// number, while one that leaves it alone does not.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST(KeyName, EntryTexts) {
    const auto vault = *proto::ids::VaultId::from_hex("00112233445566778899aabbccddeeff");
    const auto token = *proto::ids::TokenId::from_hex("ffeeddccbbaa99887766554433221100");
    const auto path = *proto::path::EnvPath::parse("acme/dev");
    EXPECT_EQ(node("acme/dev").entry(), "node:acme/dev");
    const KeyName t = KeyName::Token{vault, token};
    EXPECT_EQ(t.entry(), "token:00112233445566778899aabbccddeeff:ffeeddccbbaa99887766554433221100");
    // 6 for "token:", 32 hex digits for the vault id, 1 colon and 32 for the token id make 71.
    EXPECT_EQ(t.entry().size(), 71u);
    EXPECT_EQ(KeyName(KeyName::RekeyOld{path}).entry(), "rekey-old:acme/dev");
    EXPECT_EQ(KeyName(KeyName::RekeyNew{path}).entry(), "rekey-new:acme/dev");
    // The printable form is the entry name, so it identifies the key without holding any key
    // material.
    EXPECT_EQ(node("acme/dev").to_string(), node("acme/dev").entry());
}

TEST(CredentialsFile, MissingFileIsEmptyAndSetCreatesIt) {
    TempDir dir;
    const CredentialsFile store(dir / "home/credentials.toml");
    EXPECT_EQ(value(store.get(node("acme"))), "none");
    // Reading must not create the parent directory; the first set does that.
    EXPECT_FALSE(std::filesystem::exists(dir / "home"));
    ASSERT_TRUE(store.set(node("acme/dev"), "zvk1_first"));
    // The quotes in this value must be escaped in the TOML text below, or the file could not be
    // read back.
    ASSERT_TRUE(store.set(KeyName::RekeyNew{*proto::path::EnvPath::parse("acme")}, "zvk1_\"q\""));
    EXPECT_EQ(mode_of(store.path()), 0600u);
    EXPECT_EQ(read_file(store.path()),
              "[credentials]\n\"node:acme/dev\" = \"zvk1_first\"\n\"rekey-new:acme\" = \"zvk1_\\\"q\\\"\"\n");
    EXPECT_EQ(value(store.get(node("acme/dev"))), "zvk1_first");
    ASSERT_TRUE(store.set(node("acme/dev"), "zvk1_second"));
    EXPECT_EQ(value(store.get(node("acme/dev"))), "zvk1_second");
    ASSERT_TRUE(store.remove(node("acme/dev")));
    EXPECT_EQ(value(store.get(node("acme/dev"))), "none");
    // Removing one entry keeps the others, since the whole table is written again without it.
    EXPECT_EQ(read_file(store.path()), "[credentials]\n\"rekey-new:acme\" = \"zvk1_\\\"q\\\"\"\n");
}

TEST(CredentialsFile, ModeIsCheckedBeforeReading) {
    TempDir dir;
    const auto path = dir / "credentials.toml";
    const CredentialsFile store(path);
    // Not even TOML: the mode refusal still comes first.
    write_file(path, "not toml at all [", 0644);
    const std::string refusal =
        path.string() + " has mode 0644; it holds keys, so it must be 0600 or 0400 (chmod 600 " + path.string() + ")";
    EXPECT_EQ(value(store.get(node("acme"))), "error: " + refusal);
    // Set and remove give the same refusal as get, because they read the file first. The content
    // check below shows that neither touched it.
    EXPECT_EQ(store.set(node("acme"), "k").error().message(), refusal);
    EXPECT_EQ(store.remove(node("acme")).error().message(), refusal);
    EXPECT_EQ(read_file(path), "not toml at all [");

    // Mode 0400 is also accepted for reading, since it gives no access to group or others.
    write_file(path, "[credentials]\n\"node:acme\" = \"zvk1_k\"\n", 0400);
    EXPECT_EQ(value(store.get(node("acme"))), "zvk1_k");
    // The file is read-only, yet set succeeds because it replaces the file instead of opening it
    // for writing. The replacement has mode 0600 and carries the old entry over.
    ASSERT_TRUE(store.set(node("acme/dev"), "zvk1_d"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(value(store.get(node("acme"))), "zvk1_k");
}

TEST(CredentialsFile, InvalidFiles) {
    TempDir dir;
    const auto path = dir / "credentials.toml";
    // In turn: an unknown top-level key, a number as a value, credentials that is not a table,
    // broken syntax, and a nested table as a value. Well-formed TOML is not enough; the shape must
    // match too.
    for (const char* content : {"other = 1\n", "[credentials]\n\"node:a\" = 5\n", "credentials = \"x\"\n",
                                "[credentials\n", "[credentials]\n\"node:a\" = { x = \"y\" }\n"}) {
        write_file(path, content, 0600);
        auto got = CredentialsFile(path).get(node("a"));
        ASSERT_FALSE(got) << content;
        EXPECT_EQ(got.error().message(), path.string() + " is not a valid credentials file") << content;
        // The error has no underlying cause attached, so no parser detail about a file full of
        // keys travels with it.
        EXPECT_FALSE(got.error().source());
    }
    // A file with only a comment is valid and holds no entries, unlike the cases above.
    write_file(path, "# nothing yet\n", 0600);
    EXPECT_EQ(value(CredentialsFile(path).get(node("a"))), "none");
}

TEST(CredentialsFile, OnlyAMissingFileReadsAsEmpty) {
    TempDir dir;
    // Only "does not exist" means no entries: anything else that stops the read is an error, or
    // the next set would write a file holding only its own entry.
    const auto path = dir / "credentials.toml";
    // A directory stands where the file should be. It gets mode 0600 so that the mode check passes
    // and the read itself is what fails.
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 0600);
    const CredentialsFile store(path);
    EXPECT_EQ(value(store.get(node("a"))), "error: reading " + path.string() + ": is a directory");
    EXPECT_EQ(store.set(node("a"), "k").error().message(), "reading " + path.string() + ": is a directory");
    ASSERT_TRUE(store.get(node("a")).error().source());

    // With a plain file as the parent, the system reports "not a directory" instead of "does not
    // exist", so this must not count as an empty store.
    write_file(dir / "plain", "");
    auto under_file = CredentialsFile(dir / "plain/credentials.toml").get(node("a"));
    EXPECT_EQ(value(under_file), "error: reading " + (dir / "plain/credentials.toml").string() + ": not a directory");
}

TEST(CredentialsFile, DeletingWhatIsNotThereWritesNothing) {
    TempDir dir;
    const CredentialsFile store(dir / "credentials.toml");
    ASSERT_TRUE(store.set(node("acme"), "zvk1_k"));
    const auto before = inode_of(store.path());
    // Removing an absent entry succeeds, so a cleanup can be repeated without checking first.
    ASSERT_TRUE(store.remove(node("other")));
    EXPECT_EQ(inode_of(store.path()), before);  // a rewrite would rename a new file into place
    ASSERT_TRUE(store.remove(node("acme")));
    EXPECT_NE(inode_of(store.path()), before);
}

TEST(KeychainStore, EntriesAndFailures) {
    // The test keeps a share of the fake so that it can look at entries and inject failures behind
    // the store's back.
    auto fake = std::make_shared<FakeKeychain>();
    const keystore::Keychain store("zemlar-vault", fake);
    EXPECT_EQ(value(store.get(node("acme"))), "none");
    ASSERT_TRUE(store.remove(node("acme")));
    ASSERT_TRUE(store.set(node("acme"), "zvk1_k"));
    EXPECT_EQ(fake->peek("zemlar-vault", "node:acme"), "zvk1_k");
    EXPECT_EQ(value(store.get(node("acme"))), "zvk1_k");
    ASSERT_TRUE(store.remove(node("acme")));
    EXPECT_FALSE(fake->peek("zemlar-vault", "node:acme"));

    // From here on each keychain call fails. The store prefixes the message with the operation
    // that failed and keeps the keychain's own error as the source.
    fake->set_failure("User interaction is not allowed.");
    auto got = store.get(node("acme"));
    EXPECT_EQ(value(got), "error: reading the OS keychain: User interaction is not allowed.");
    ASSERT_TRUE(got.error().source());
    EXPECT_EQ(got.error().source()->message(), "User interaction is not allowed.");
    EXPECT_EQ(store.set(node("a"), "k").error().message(), "writing to the OS keychain: User interaction is not allowed.");
    EXPECT_EQ(store.remove(node("a")).error().message(),
              "deleting from the OS keychain: User interaction is not allowed.");
}
