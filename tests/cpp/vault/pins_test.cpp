// Version pins and descriptor pins: a server may not go back on what a handle has seen.
#include <gtest/gtest.h>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;
using zv::vault::DescriptorPin;
using zv::vault::Pins;
using zv::vault::RecordKind;

// Calls the check directly, without a server reply, to fix its rule: an equal or higher version
// passes and becomes the pin, a lower one is refused.
TEST(CheckVersion, RaisesPinsAndRefusesRollback) {
    Bench b;
    auto h = b.owner();
    const auto idx = filled_index(7);
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 5).has_value());
    // Seeing version 5 twice is normal, since a record may be read again without having changed.
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 5).has_value());
    EXPECT_EQ(h.pins().secrets.at(idx), 5u);
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 6).has_value());
    EXPECT_EQ(h.pins().secrets.at(idx), 6u);
    auto r = zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 4);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "version_rollback");
    EXPECT_EQ(r.error().message(),
              "acme/dev: integrity check failed: version rollback: this client saw version 6, the server now shows 4");
    // The refused version 4 must not have replaced the pin of 6, or a second try with 4 would
    // pass.
    EXPECT_EQ(h.pins().secrets.at(idx), 6u);
    // The same index bytes under the config kind are another pin.
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Config, idx, 1).has_value());
    // Secrets and configs are pinned in separate maps, so version 1 passes here although the same
    // index stands at 6 among the secrets.
    EXPECT_EQ(h.pins().configs.at(idx), 1u);
    EXPECT_EQ(h.pins().secrets.at(idx), 6u);
}

// Sets up an opened vault with a real chain of descriptors and helpers to offer it saved pins,
// with the server either honest or lying about the chain.
class SetPins : public ::testing::Test {
protected:
    // A vault at generation 4, opened; generations 1 to 4 chained.
    void SetUp() override {
        // The world begins at generation 1, so three additions make 4. They must come before the
        // handle is opened, which then pins generation 4.
        for (int i = 0; i < 3; ++i) b.world.add_generation();
        handle.emplace(b.owner());
    }
    // Builds pins as an earlier run might have saved them. The two record pins are there so that a
    // test can see whether the maps were taken over along with the descriptor pin.
    Pins stored(std::uint32_t generation, const zv::proto::ids::Hash32& hash) {
        Pins p;
        p.descriptor = DescriptorPin{generation, hash};
        p.secrets[filled_index(1)] = 3;
        p.configs[filled_index(2)] = 9;
        return p;
    }
    // Generations count from 1 and the vector from 0, so generation 4 is gens[3].
    zv::proto::ids::Hash32 hash_of(std::uint32_t g) { return b.world.gens[g - 1].descriptor.hash(); }
    // Serves the given descriptors for every request after the pin.
    void serve(std::vector<zv::proto::descriptor::SignedDescriptor> list) {
        b.server.intercept = [list = std::move(list)](const Sent& s, std::size_t) -> std::optional<Reply> {
            // A prefix is compared because the path carries a query such as "?after=2". The canned
            // list is returned whatever that query asks for.
            if (!s.path.starts_with("/v1/vault/descriptors")) return std::nullopt;
            zv::proto::api::DescriptorList l{list};
            return response(200, json_of(l));
        };
    }
    void expect_refused(const Pins& pins, const std::string& code, const std::string& message) {
        // A refused call must change nothing. The whole Pins value is compared, so installing the
        // record maps before the descriptor check had failed would be caught too.
        const Pins before = handle->pins();
        auto r = handle->set_pins(pins);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code(), code);
        EXPECT_EQ(r.error().message(), message);
        EXPECT_EQ(handle->pins(), before);
    }

    // Declared before the handle, so it is destroyed after it.
    Bench b;
    std::optional<zv::vault::Handle> handle;
};

TEST_F(SetPins, ChainedGenerationsPass) {
    // The pin is at 2 and the handle at 4, so the descriptors after 2 are fetched and linked by
    // hash: 3 must point at 2, and 4 at 3. The pin then ends at 4, not at the restored 2.
    ASSERT_TRUE(handle->set_pins(stored(2, hash_of(2))).has_value());
    const Pins now = handle->pins();
    EXPECT_EQ(now.descriptor, (DescriptorPin{4, hash_of(4)}));
    EXPECT_EQ(now.secrets, stored(2, hash_of(2)).secrets);
    EXPECT_EQ(now.configs, stored(2, hash_of(2)).configs);
    EXPECT_EQ(b.server.sent().back().path, "/v1/vault/descriptors?after=2");
}

TEST_F(SetPins, SameGenerationMustBeTheSameDescriptor) {
    ASSERT_TRUE(handle->set_pins(stored(4, hash_of(4))).has_value());
    // The number agrees but the hash is that of generation 3, so the server would have shown two
    // different descriptors for generation 4.
    expect_refused(stored(4, hash_of(3)), "generation_rollback",
                   "acme/dev: integrity check failed: generation rollback: this client saw another descriptor at "
                   "generation 4 than the one the server now shows");
}

TEST_F(SetPins, OlderGenerationIsARollback) {
    // The saved pin says 5 and the server is at 4; going back is refused on the number.
    expect_refused(stored(5, hash_of(4)), "generation_rollback",
                   "acme/dev: integrity check failed: generation rollback: this client saw generation 5, the server now "
                   "shows 4");
}

TEST_F(SetPins, BrokenChains) {
    const std::string broken = "acme/dev: integrity check failed: the descriptor chain does not match what was signed";
    const auto& g = b.world.gens;
    // Generation 3 missing, 4 missing, nothing listed.
    serve({g[3].signed_descriptor});
    expect_refused(stored(2, hash_of(2)), "binding_mismatch", broken);
    serve({g[2].signed_descriptor});
    expect_refused(stored(2, hash_of(2)), "binding_mismatch", broken);
    serve({});
    expect_refused(stored(2, hash_of(2)), "binding_mismatch", broken);
    // A generation 3 that does not point at the pinned generation 2.
    auto d3 = g[2].descriptor;
    // The changed descriptor is signed again by the real owner, so its signature holds and only
    // the link back to generation 2 is wrong.
    d3.prev_hash = hash_of(1);
    serve({b.world.owner.sign_descriptor(d3).value(), g[3].signed_descriptor});
    expect_refused(stored(2, hash_of(2)), "binding_mismatch", broken);
    // A pin whose own hash is not the one generation 3 points at.
    serve({g[2].signed_descriptor, g[3].signed_descriptor});
    // Here the served list is honest and the pin is off: generation 3 points at the hash of 2, not
    // at that of 1.
    expect_refused(stored(2, hash_of(1)), "binding_mismatch", broken);
}

TEST_F(SetPins, ListedDescriptorsAboveTheCurrentAreSkippedButVerified) {
    // Generation 5 appears after the handle was opened at 4, so an honest list may run past what
    // the handle knows, and that must not fail.
    const auto& fifth = b.world.add_generation();
    ASSERT_TRUE(handle->set_pins(stored(2, hash_of(2))).has_value());
    // Works on a copy, so the world's own generation 5 stays valid. One flipped bit in an entry
    // that would be skipped is still enough to refuse the whole list.
    auto forged = fifth.signed_descriptor;
    auto sig = forged.sig.bytes();
    sig[3] ^= 0x40;
    forged.sig = zv::proto::ids::Sig64(sig);
    const auto& g = b.world.gens;
    serve({g[2].signed_descriptor, g[3].signed_descriptor, forged});
    expect_refused(stored(2, hash_of(2)), "bad_signature",
                   "acme/dev: integrity check failed: the descriptor signature does not verify");
    // Another vault's descriptor in the list, even one this owner key signed.
    World other;
    serve({g[2].signed_descriptor, g[3].signed_descriptor, other.current().signed_descriptor});
    expect_refused(stored(2, hash_of(2)), "bad_signature",
                   "acme/dev: integrity check failed: the descriptor signature does not verify");
    // The same foreign descriptor, now signed by this vault's owner. The signature passes, so the
    // vault id check has to refuse it; above, under the other owner's key, the signature failed
    // first.
    const auto& foreign = other.current().descriptor;
    const zv::proto::descriptor::SignedDescriptor signed_here{zv::proto::ids::B64(zv::crypto::ByteView(foreign.encode())),
                                                              b.world.owner.sign(foreign.signing_input())};
    serve({g[2].signed_descriptor, g[3].signed_descriptor, signed_here});
    expect_refused(stored(2, hash_of(2)), "key_mismatch",
                   "acme/dev: integrity check failed: the descriptor's vault id does not match the pinned vault");
}

TEST_F(SetPins, WithoutADescriptorPinOnlyMapsAreInstalled) {
    // Counting requests shows that without a descriptor pin there is no chain to prove and the
    // server is not asked.
    const std::size_t before = b.server.sent().size();
    Pins p = stored(1, hash_of(1));
    p.descriptor.reset();
    ASSERT_TRUE(handle->set_pins(p).has_value());
    EXPECT_EQ(b.server.sent().size(), before);
    // The missing descriptor pin does not erase the one set by opening.
    EXPECT_EQ(handle->pins().descriptor, (DescriptorPin{4, hash_of(4)}));
    EXPECT_EQ(handle->pins().secrets, p.secrets);
}

TEST_F(SetPins, RestoredPinsGuardReads) {
    const auto v1 = b.put(RecordKind::Secret, "db", "one");
    Pins p;
    // The server's record is genuine and at version 1. Only the restored pin of 7 makes it a
    // rollback, so pins from an earlier run must guard the very first read.
    p.secrets[v1.name_hmac] = 7;
    ASSERT_TRUE(handle->set_pins(p).has_value());
    auto r = handle->get("db", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "acme/dev: integrity check failed: version rollback: this client saw version 7, the server now shows 1");
}

}  // namespace

namespace {

TEST(CheckVersion, ARaceOfRepliesIsNoRollback) {
    Bench b;
    auto h = b.owner();
    const auto idx = filled_index(9);
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 5).has_value());
    // A read leaves while the pin is 5; a write on another thread lands version 7 before the read's
    // reply, which shows 6, is checked.
    const auto known = zv::vault::HandleSteps::pinned(h, RecordKind::Secret, idx);
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 7, zv::vault::HandleSteps::pinned(h, RecordKind::Secret, idx)).has_value());
    // Version 6 is below the current pin of 7 but not below the 5 known at departure, so the late
    // reply is accepted.
    ASSERT_TRUE(zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 6, known).has_value());
    EXPECT_EQ(h.pins().secrets.at(idx), 7u);  // pins never go down
    // Below what was known when the request left is a rollback all the same.
    auto r = zv::vault::HandleSteps::check_version(h, RecordKind::Secret, idx, 4, known);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "version_rollback");
}

}  // namespace
