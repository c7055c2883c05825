// Every local save under a failing disk: the k-th open, write, fsync or rename of the save fails,
// for every k the save takes, once (a transient fault) or from then on (a full disk). Each file
// must be the old one or the whole new one, a save that reports success must read back, and one
// that reports failure must leave the directory exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "home/brand.hpp"
#include "util/private_files.hpp"
#include "keystore/backends.hpp"
#include "cli/kit.hpp"
#include "keys/node.hpp"
#include "owner/kit.hpp"
#include "platform/file_faults.hpp"
#include "state/state.hpp"
#include "tests/cpp/support/temp_dir.hpp"

using namespace zv;
namespace faults = platform::files::faults;
namespace fs = std::filesystem;
using zv::testing::TempDir;

namespace {

const std::string A = "00112233445566778899aabbccddeeff";
const std::string B = "ffeeddccbbaa99887766554433221100";

// Every file under a directory by its relative path, with its bytes. Lock files are left out: a
// save takes its lock before it writes anything, and lock files are never removed by design.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& dir) {
    Snapshot out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() != ".lock")
            out[fs::relative(e.path(), dir).string()] = zv::testing::read_file(e.path());
    return out;
}

void restore(const fs::path& dir, const Snapshot& files) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) {
        fs::create_directories((dir / name).parent_path());
        zv::testing::write_file(dir / name, bytes);
    }
}

struct Disarm {
    ~Disarm() { faults::disarm(); }
};

// A save run against the directory; true when it reported success.
using Save = std::function<bool(const fs::path& dir)>;

// Runs `save` once unharmed from `before` to learn its steps and what it leaves, then once per
// step with that step failing, each time from `before` again.
void each_step_fails(const Snapshot& before, const Save& save, const std::string& what) {
    TempDir tmp;
    const fs::path dir = tmp / "home";
    Disarm disarm;

    restore(dir, before);
    faults::count();
    ASSERT_TRUE(save(dir)) << what << ": the save fails even without a fault";
    const std::uint64_t steps = faults::steps();
    faults::disarm();
    const Snapshot after = snapshot(dir);
    ASSERT_NE(after, before) << what;
    ASSERT_GE(steps, 3u) << what;

    const std::error_code errors[] = {std::make_error_code(std::errc::no_space_on_device),
                                      std::make_error_code(std::errc::io_error)};
    for (bool persistent : {false, true}) {
        for (const auto& error : errors) {
            for (std::uint64_t k = 1; k <= steps; ++k) {
                SCOPED_TRACE(what + ": step " + std::to_string(k) + " of " + std::to_string(steps) +
                             (persistent ? ", from then on" : ", once") + ", " + error.message());
                restore(dir, before);
                faults::arm(k, error, persistent);
                const bool ok = save(dir);
                ASSERT_TRUE(faults::failed_op().has_value());
                faults::disarm();
                const Snapshot now = snapshot(dir);
                if (ok) {
                    // Acknowledged: everything written, nothing else.
                    EXPECT_EQ(now, after);
                } else if (!persistent) {
                    // Refused: nothing changed, no temporary left.
                    EXPECT_EQ(now, before);
                } else {
                    // The disk stays full, so putting things back may fail too: still no torn
                    // file and no stray one.
                    for (const auto& [name, bytes] : now) {
                        const bool old_one = before.contains(name) && before.at(name) == bytes;
                        const bool new_one = after.contains(name) && after.at(name) == bytes;
                        EXPECT_TRUE(old_one || new_one) << name;
                    }
                }
            }
        }
    }
}

state::LocalState sample(std::int64_t touched, std::uint64_t seq) {
    state::LocalState s;
    s.projects["acme"] = state::ProjectState{"https://acme", {"acme"},
                                             {{"acme", state::TreeNode{*proto::ids::VaultId::from_hex(A), false}}}};
    s.touched[A] = touched;
    s.audit[A] = {seq, *proto::ids::Hash32::from_hex(std::string(64, 'a'))};
    return s;
}

}  // namespace

TEST(FileFaults, StateSaveIsAllOrNothing) {
    // config.toml and state.toml (with a rekey plan) change together.
    TempDir seed;
    state::FileStateStore first(seed.path());
    ASSERT_TRUE(first.save(sample(1, 1)));
    const Snapshot before = snapshot(seed.path());

    state::LocalState next = sample(2, 7);
    next.projects["beta"] = state::ProjectState{"https://beta", {"beta"},
                                                {{"beta", state::TreeNode{*proto::ids::VaultId::from_hex(B), true}}}};
    next.rekey = state::RekeyPlan{"acme", "/k/acme.zvkit", {""}, {*proto::ids::VaultId::from_hex(A)},
                                  {*proto::ids::VaultId::from_hex(B)}, {}, state::RekeyStep::Created, false, std::nullopt, {}};
    each_step_fails(before, [&](const fs::path& dir) {
        state::FileStateStore store(dir);
        if (!store.load()) return false;
        const bool ok = store.save(next).has_value();
        // A fresh reader can always read what is there (no torn file), and sees an acknowledged
        // save; a refused one left the files as they were, which the snapshots check.
        auto seen = state::FileStateStore(dir).load();
        EXPECT_TRUE(seen);
        if (seen && ok) {
            EXPECT_EQ(*seen, next);
        }
        return ok;
    }, "state save");
}

TEST(FileFaults, FirstStateSaveLeavesNothingWhenRefused) {
    each_step_fails({}, [](const fs::path& dir) {
        state::FileStateStore store(dir);
        return store.save(sample(5, 9)).has_value();
    }, "first state save");
}

TEST(FileFaults, CredentialsFile) {
    TempDir seed;
    const auto name = keystore::KeyName(keystore::KeyName::Node{*proto::path::EnvPath::parse("acme")});
    ASSERT_TRUE(keystore::CredentialsFile(seed / "credentials.toml").set(name, "zvk1_old"));
    const Snapshot before = snapshot(seed.path());
    each_step_fails(before, [&](const fs::path& dir) {
        const auto other = keystore::KeyName(keystore::KeyName::Node{*proto::path::EnvPath::parse("acme/dev")});
        return keystore::CredentialsFile(dir / "credentials.toml").set(other, "zvk1_new").has_value();
    }, "credentials.toml");
}

TEST(FileFaults, PrivateFileReplacement) {
    // mcp.toml and every other private file replaced whole.
    each_step_fails({{"mcp.toml", "# old\n"}}, [](const fs::path& dir) {
        return util::private_files::write_private(dir / "mcp.toml", crypto::as_bytes(std::string(70000, 'n'))).has_value();
    }, "mcp.toml");
}

TEST(FileFaults, KitsAndTokenFilesAppearWholeOrNotAtAll) {
    const auto key = keys::node::NodeKey::generate();
    const auto kit = owner::kit::Kit::make(owner::kit::KitKind::Recovery, *proto::path::EnvPath::parse("acme"),
                                           "https://acme", key.view());
    each_step_fails({{"other", "x"}}, [&](const fs::path& dir) {
        return cli::kit::write(home::k_brand, kit, dir / "acme-recovery.zvkit").has_value();
    }, "kit");
    each_step_fails({}, [](const fs::path& dir) {
        return util::private_files::create_private(dir / "token.txt", crypto::as_bytes(std::string("zvt1_abc\n")), false)
            .has_value();
    }, "token file");
    // --force replaces an existing export.
    each_step_fails({{"out.env", "OLD=1\n"}}, [](const fs::path& dir) {
        return util::private_files::create_private(dir / "out.env", crypto::as_bytes(std::string("NEW=2\n")), true)
            .has_value();
    }, "export with --force");
}

TEST(FileFaults, CreateNeverReplacesWithoutForce) {
    TempDir dir;
    zv::testing::write_file(dir / "token.txt", "mine\n");
    auto r = util::private_files::create_private(dir / "token.txt", crypto::as_bytes(std::string("theirs\n")), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (dir / "token.txt").string() + " already exists (move it away or choose another path)");
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"token.txt", "mine\n"}}));
}
