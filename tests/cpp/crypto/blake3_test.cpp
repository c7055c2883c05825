/*
 * Compares the BLAKE3 code with published vectors in its plain, keyed and key-derivation modes.
 * Every vector is run through the one-shot functions and through a hasher fed in irregular pieces,
 * and these must agree. Separate tests cover output length and the reuse, copying and resetting of
 * a hasher.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/blake3.hpp"
#include "crypto/sodium.hpp"

namespace b3 = zv::crypto::blake3;
using zv::crypto::Bytes;
using zv::crypto::ByteView;
using zv::crypto::as_bytes;
using zv::crypto::to_hex;

namespace {

struct Vectors {
    std::string key;
    std::string context;
    nlohmann::json cases;
};

// The file is read once, on first use, and the same object is returned afterwards. A missing file
// throws, so it cannot pass for an empty set of cases.
const Vectors& vectors() {
    static const Vectors v = [] {
        const std::string path = std::string(ZV_TESTDATA_DIR) + "/blake3/test_vectors.json";
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot read " + path);
        auto j = nlohmann::json::parse(in);
        return Vectors{j.at("key"), j.at("context_string"), j.at("cases")};
    }();
    return v;
}

// Counts upwards from 0 and restarts after 250, which is the input the vectors are defined on. As
// 251 is odd, the repeats do not line up with 64-byte blocks or 1024-byte chunks, so swapped
// blocks would show.
Bytes pattern(std::size_t len) {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = std::uint8_t(i % 251);
    return b;
}

// The string must hold at least 32 bytes, as first<32>() does not check in a usable way, and the
// view points into it, so the string must outlive the key.
b3::KeyView key_of(const std::string& s) { return b3::KeyView(as_bytes(s).first<32>()); }

// Feeds the input in pieces of irregular sizes so buffering at block and chunk edges is exercised.
std::string incremental(b3::Hasher h, ByteView input, std::size_t out_len) {
    // The running offsets are 1, 64, 128, 193, 1216, 2240 and so on, so updates end both on block
    // edges and off them. The list starts again for longer inputs.
    static constexpr std::size_t sizes[] = {1, 63, 64, 65, 1023, 1024, 1025, 7, 2048};
    std::size_t off = 0;
    for (std::size_t k = 0; off < input.size(); ++k) {
        // The last piece is cut to what remains. An empty input makes no update at all, which must
        // still give the right hash.
        std::size_t take = std::min(sizes[k % std::size(sizes)], input.size() - off);
        h.update(input.subspan(off, take));
        off += take;
    }
    Bytes out(out_len);
    h.finalize(out);
    return to_hex(out);
}

}  // namespace

TEST(Blake3, PublishedVectorsAllModes) {
    const auto& v = vectors();
    ASSERT_GT(v.cases.size(), 0u);
    const auto key = key_of(v.key);
    for (const auto& c : v.cases) {
        const std::size_t len = c.at("input_len");
        const Bytes input = pattern(len);
        struct Mode { const char* name; b3::Mode mode; b3::Hasher hasher; } modes[] = {
            {"hash", b3::hash_mode(), b3::Hasher()},
            {"keyed_hash", b3::keyed_mode(key), b3::Hasher::keyed(key)},
            {"derive_key", b3::derive_key_mode(v.context), b3::Hasher::derive_key(v.context)},
        };
        for (auto& m : modes) {
            const std::string expected = c.at(m.name);
            // Two hex digits stand for one byte, so the vectors decide the output length. The
            // default output is 32 bytes, which is why the shorter checks compare 64 digits.
            const std::size_t out_len = expected.size() / 2;
            SCOPED_TRACE(std::string(m.name) + " len " + std::to_string(len));
            Bytes out(out_len);
            b3::hash(m.mode, input, out);
            EXPECT_EQ(to_hex(out), expected);
            EXPECT_EQ(to_hex(b3::hash(m.mode, input)), expected.substr(0, 64));
            EXPECT_EQ(incremental(m.hasher, input, out_len), expected);
            // Copied so that the update works on a separate hasher. The incremental check above
            // also takes its hasher by value, so m.hasher is still unfed here.
            b3::Hasher whole = m.hasher;
            EXPECT_EQ(to_hex(whole.update(input).finalize()), expected.substr(0, 64));
        }
        // The plain entry points agree with the mode objects.
        const std::string h = c.at("hash"), k = c.at("keyed_hash"), d = c.at("derive_key");
        EXPECT_EQ(to_hex(b3::hash(input)), h.substr(0, 64));
        EXPECT_EQ(to_hex(b3::keyed_hash(key, input)), k.substr(0, 64));
        EXPECT_EQ(to_hex(b3::derive_key(v.context, input)), d.substr(0, 64));
        Bytes out(d.size() / 2);
        b3::derive_key(v.context, input, out);
        EXPECT_EQ(to_hex(out), d);
    }
}

TEST(Blake3, OutputLengthsArePrefixesOfOneStream) {
    const Bytes input = pattern(1500);
    Bytes longest(300);
    b3::hash(input, longest);
    // The lengths include zero and sit around 32 and 64 bytes, where the default output and one
    // output block end.
    for (std::size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 128, 299}) {
        Bytes out(n);
        b3::hash(input, out);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), longest.begin())) << n;
    }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
    const Bytes input = pattern(5000);
    b3::Hasher h;
    h.update(ByteView(input).first(2100));
    // 2100 bytes are two full chunks and 52 bytes of a third, so finalizing happens with both
    // finished and partial chunks held.
    EXPECT_EQ(h.finalize(), b3::hash(ByteView(input).first(2100)));
    // A copy carries the partial tree and goes on independently.
    b3::Hasher copy = b3::Hasher::keyed(key_of("whats the Elvish word for friend"));
    // Assignment replaces the keyed mode along with the data, so the result below must equal a
    // plain hash of the first 3100 bytes.
    copy = h;
    copy.update(ByteView(input).subspan(2100, 1000));
    EXPECT_EQ(copy.finalize(), b3::hash(ByteView(input).first(3100)));
    // The original continues from byte 2100, which shows that neither finalizing it nor feeding
    // the copy moved it on.
    h.update(ByteView(input).subspan(2100));
    EXPECT_EQ(h.finalize(), b3::hash(input));
    h.reset();
    EXPECT_EQ(h.finalize(), b3::hash(ByteView{}));
}
