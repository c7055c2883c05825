/*
 * Exercises verify_ed25519 with good signatures, altered ones and encodings that a lax verifier
 * might let through. A helper signs with a pair from a fixed seed, and each test then changes the
 * message, the key or the signature before verifying. Published-style vectors read from a JSON
 * file cover low-order and non-canonical points. Every refusal whose message is checked names the
 * subject passed in by the caller.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/sodium.hpp"
#include "proto/integrity.hpp"

using namespace zv;
using proto::integrity::IntegrityError;
using proto::integrity::verify_ed25519;

namespace {

crypto::Bytes unhex(const std::string& s) { return *crypto::from_hex(s); }

struct Signed {
    proto::ids::Key32 pub;
    proto::ids::Sig64 sig;
    crypto::Bytes msg;
};

// Ed25519 signing is deterministic and the seed is fixed, so the same message gives the same
// signature on every run.
Signed sign(std::string_view message) {
    auto pair = crypto::ed25519_from_seed(crypto::Bytes(32, 7));
    crypto::Bytes msg(message.begin(), message.end());
    return {proto::ids::Key32(pair.public_key), proto::ids::Sig64(crypto::ed25519_sign(pair.secret_key, msg)), msg};
}

}  // namespace

TEST(VerifyEd25519, AcceptsGoodAndRefusesAlteredWithTheSubject) {
    auto s = sign("hello");
    EXPECT_TRUE(verify_ed25519(s.pub, s.msg, s.sig, "record"));

    auto msg = s.msg;
    msg[0] ^= 1;
    auto r = verify_ed25519(s.pub, msg, s.sig, "record");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IntegrityError(IntegrityError::BadSignature{"record"}));
    EXPECT_EQ(r.error().message(), "the record signature does not verify");

    auto sig = s.sig.bytes();
    // Bytes 0 to 31 of a signature are R and 32 to 63 are S, so this flips one bit in S.
    sig[40] ^= 0x10;
    EXPECT_FALSE(verify_ed25519(s.pub, s.msg, proto::ids::Sig64(sig), "record"));
}

TEST(VerifyEd25519, KeyThatIsNoPointFailsLikeABadSignature) {
    auto s = sign("hello");
    // y = 2 has no x on the curve.
    std::array<std::uint8_t, 32> not_a_point{};
    not_a_point[0] = 2;
    // An undecodable key has no error of its own; callers see the same BadSignature text as for a
    // wrong signature.
    auto r = verify_ed25519(proto::ids::Key32(not_a_point), s.msg, s.sig, "descriptor");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the descriptor signature does not verify");
}

TEST(VerifyEd25519, NonCanonicalSIsRefused) {
    auto s = sign("hello");
    // S + L encodes the same scalar; a lax verifier would reduce it and accept.
    static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    auto sig = s.sig.bytes();
    unsigned carry = 0;
    // Adds L to S in place, lowest byte first, because both are little-endian. A sum is at most
    // 255 + 255 + 1 = 511, so the carry is 0 or 1.
    for (int i = 0; i < 32; ++i) {
        unsigned v = sig[32 + i] + L[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    // S is below L, which is a little over 2^252, so S + L stays under 2^254 and fits in 32 bytes.
    // A carry out would mean the test had built some other number.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verify_ed25519(s.pub, s.msg, proto::ids::Sig64(sig), "vector"));
}

TEST(VerifyEd25519, RefusesEveryLowOrderOrNonCanonicalVector) {
    std::ifstream in(std::string(ZV_TESTDATA_DIR) + "/ed25519/ed25519vectors.json");
    ASSERT_TRUE(in) << "ed25519 vectors not found";
    const auto vectors = nlohmann::json::parse(in);
    ASSERT_FALSE(vectors.empty());
    for (const auto& v : vectors) {
        // Key and signature are hex in the file, but msg is used as plain text. Each entry needs
        // all the fields read here, because operator[] on a const json object must not be given an
        // absent key.
        const auto key = unhex(v["key"]);
        const auto sig = unhex(v["sig"]);
        const std::string msg = v["msg"];
        bool flagged = false;
        // One of these four flags is enough to demand refusal. A vector that carries only other
        // flags is still run, but either result is accepted.
        for (const std::string f : v["flags"])
            if (f == "low_order_A" || f == "low_order_R" || f == "non_canonical_A" || f == "non_canonical_R")
                flagged = true;
        const bool ok = verify_ed25519(*proto::ids::Key32::from_bytes(key), crypto::as_bytes(msg),
                                       *proto::ids::Sig64::from_bytes(sig), "vector")
                            .has_value();
        if (flagged) {
            EXPECT_FALSE(ok) << "vector " << v["number"] << " " << v["flags"];
        }
        // The one vector without any flag is an ordinary valid signature.
        if (v["flags"].empty()) {
            EXPECT_TRUE(ok) << "vector " << v["number"];
        }
    }
}
