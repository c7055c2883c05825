// Which key store the command line opens, from ZV_CREDENTIAL_STORE and the keychain at hand.
#include <gtest/gtest.h>

#include <thread>

#include "home/brand.hpp"
#include "cli/context.hpp"
#include "keystore/backends.hpp"
#include "tests/cpp/support/env_var.hpp"
#include "tests/cpp/keystore/reads.hpp"
#include "tests/cpp/support/temp_dir.hpp"

using namespace zv;
using keystore::CredentialsFile;
using platform::keychain::FakeKeychain;
using keystore::KeyName;
using zv::testing::EnvVar;
using zv::testing::node;
using zv::testing::TempDir;
using zv::testing::value;

namespace {

// The test keeps its own pointer to the captured output and the returned choice holds another, so
// whatever the choice prints while a store is being opened can be read back afterwards.
keystore::Choice choice(std::shared_ptr<cli::context::CaptureOutput> out) {
    return cli::context::key_store_choice(home::k_brand, std::move(out));
}

}  // namespace

TEST(KeyStoreChoice, CredentialStoreVariable) {
    TempDir dir;
    const auto credentials = (dir / "credentials.toml").string();
    auto usable = std::make_shared<FakeKeychain>();
    // The rows with keychain_usable set to false rely on this one being unavailable on the machine
    // that runs the tests; their expected refusal quotes its reason, "this system has no OS
    // keychain".
    const auto none = platform::keychain::system();
    enum Kind { keychain, file, refused };
    // A null value leaves the variable unset. The "\xff" row expects the same fallback and notice
    // as an unset variable, while "File", "file " and even "" are refused, because the two
    // accepted words are matched exactly.
    struct Case {
        const char* value;
        bool keychain_usable;
        Kind kind;
        std::string said;  // on stderr, or the refusal
    } cases[] = {
        {nullptr, true, keychain, ""},
        {nullptr, false, file, "zv: no OS keychain available; keeping keys in " + credentials + " (mode 0600)\n"},
        {"\xff", false, file, "zv: no OS keychain available; keeping keys in " + credentials + " (mode 0600)\n"},
        {"file", true, file, ""},
        {"file", false, file, ""},
        {"keychain", true, keychain, ""},
        {"keychain", false, refused,
         "ZV_CREDENTIAL_STORE=keychain, but no keychain is available: this system has no OS keychain"},
        {"File", true, refused, "ZV_CREDENTIAL_STORE must be \"keychain\" or \"file\", not \"File\""},
        {"", true, refused, "ZV_CREDENTIAL_STORE must be \"keychain\" or \"file\", not \"\""},
        {"file ", true, refused, "ZV_CREDENTIAL_STORE must be \"keychain\" or \"file\", not \"file \""},
    };
    for (const auto& c : cases) {
        // The variable is set before the choice is built and stays in scope through the open, so
        // the row holds whichever of the two steps reads it.
        EnvVar var("ZV_CREDENTIAL_STORE", c.value);
        auto out = std::make_shared<cli::context::CaptureOutput>();
        auto opened = keystore::open(dir.path(), choice(out), c.keychain_usable ? usable : none);
        const std::string label = c.value ? c.value : "(unset)";
        if (c.kind == refused) {
            ASSERT_FALSE(opened) << label;
            EXPECT_EQ(opened.error().message(), c.said) << label;
            // The refusal is a single message that already includes the reason, with no separate
            // cause beneath it.
            EXPECT_FALSE(opened.error().source());
            continue;
        }
        ASSERT_TRUE(opened) << label;
        // Only the fallback speaks: an unset variable without a keychain prints the notice, while
        // an explicit "file" in the same situation prints nothing.
        EXPECT_EQ(out->err(), c.said) << label;
        if (c.kind == keychain) {
            auto* k = dynamic_cast<keystore::Keychain*>(opened->get());
            ASSERT_TRUE(k) << label;
            EXPECT_EQ(k->service(), "zemlar-vault");
        } else {
            auto* f = dynamic_cast<CredentialsFile*>(opened->get());
            ASSERT_TRUE(f) << label;
            EXPECT_EQ(f->path(), dir / "credentials.toml");
        }
    }
}

TEST(LazyKeyStore, ChoosesOnceOnFirstUse) {
    TempDir dir;
    EnvVar var("ZV_CREDENTIAL_STORE", nullptr);
    auto out = std::make_shared<cli::context::CaptureOutput>();
    const keystore::LazyKeyStore lazy(dir.path(), choice(out), platform::keychain::system());
    // Building the lazy store must not choose yet, otherwise the fallback notice would already be
    // here.
    EXPECT_EQ(out->err(), "");
    ASSERT_TRUE(lazy.set(node("acme"), "zvk1_k"));
    EXPECT_EQ(value(lazy.get(node("acme"))), "zvk1_k");
    ASSERT_TRUE(lazy.remove(node("acme")));
    const std::string notice = "zv: no OS keychain available; keeping keys in " + (dir / "credentials.toml").string() +
                               " (mode 0600)\n";
    // Three operations have run, yet the notice appears once, so get and remove reused the store
    // that set opened.
    EXPECT_EQ(out->err(), notice);
}

TEST(LazyKeyStore, AFailedChoiceIsReturnedEveryTimeAndNotRetried) {
    TempDir dir;
    EnvVar var("ZV_CREDENTIAL_STORE", "keychain");
    auto fake = std::make_shared<FakeKeychain>();
    fake->set_unavailable("no keychain in this session");
    auto out = std::make_shared<cli::context::CaptureOutput>();
    const keystore::LazyKeyStore lazy(dir.path(), choice(out), fake);
    const std::string refusal = "ZV_CREDENTIAL_STORE=keychain, but no keychain is available: no keychain in this session";
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and no growth moves the
    // strings under another thread.
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = value(lazy.get(node("acme"))); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "error: " + refusal);
    // The keychain now works, but the stored refusal must still come back from set and remove.
    fake->set_unavailable(std::nullopt);
    EXPECT_EQ(lazy.set(node("acme"), "k").error().message(), refusal);
    EXPECT_EQ(lazy.remove(node("acme")).error().message(), refusal);
    // Eight concurrent gets, one set and one remove share a single check, which also shows that
    // racing first uses do not each make a choice.
    EXPECT_EQ(fake->availability_checks(), 1);
    EXPECT_EQ(out->err(), "");
}
