/*
 * Tests age decryption against stored vector files, then key text, encryption, and chunked reading
 * with freshly made keys. Each vector is split into header fields and a file body, decrypted, and
 * compared with the outcome its header names. The remaining tests encrypt first and decrypt the
 * result, choosing sizes around the 65536-byte chunk, where buffering and the final-chunk rule
 * matter.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "crypto/age.hpp"
#include "crypto/sodium.hpp"

using namespace zv::crypto;
namespace fs = std::filesystem;

namespace {

// The file bytes are stored already decompressed, so tests can pass them straight to the
// decryptor.
struct Vector {
    std::map<std::string, std::string> fields;
    Bytes file;
};

// Inflates through a fixed buffer until zlib reports the end of the stream. Truncated input cannot
// loop forever: once zlib can make no progress it returns an error code, which ends the loop with
// a test failure.
Bytes inflate_all(const std::string& compressed) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    Bytes out;
    std::uint8_t buf[1 << 16];
    // zlib's input pointer is not const by default, hence the cast; inflate does not write to its
    // input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            ADD_FAILURE() << "bad zlib data";
            break;
        }
        // avail_out is the space left unused, so the difference is what this round produced. It
        // may be less than the whole buffer.
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    }
    inflateEnd(&z);
    return out;
}

// The first blank line separates the header from the body, and later blank lines belong to the
// body. The stream is opened in binary mode because the body is raw bytes that a newline
// translation would alter.
Vector read_vector(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::size_t blank = all.find("\n\n");
    Vector v;
    std::istringstream head(all.substr(0, blank));
    for (std::string line; std::getline(head, line);) {
        std::size_t colon = line.find(": ");
        // The value starts two characters after the colon, past the separating space. A header
        // line without ": " is not handled, so vectors must keep that form.
        v.fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    std::string body = all.substr(blank + 2);
    if (v.fields["compressed"] == "zlib")
        v.file = inflate_all(body);
    else
        v.file.assign(body.begin(), body.end());
    return v;
}

bool in_scope(const std::string& name) {
    // Passphrase, armoured and post-quantum files are not ours to open.
    for (const char* skip : {"scrypt", "armor", "hybrid", "LICENSE"})
        if (name.starts_with(skip)) return false;
    return true;
}

}  // namespace

TEST(AgeVectors, EveryX25519HeaderStanzaAndStreamCase) {
    fs::path dir = fs::path(ZV_TESTDATA_DIR) / "age";
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (!in_scope(name)) continue;
        ++seen;
        SCOPED_TRACE(name);
        Vector v = read_vector(entry.path());
        // Vectors that name no identity get a random one, since they still need a key to be passed
        // in.
        age::Identity id = v.fields.count("identity")
                               ? *age::parse_identity(v.fields["identity"])
                               : age::identity_from_secret(random_secret(32).view());
        Secret out;
        // Returns a fault or nothing. Chunks that passed their check before a fault remain in the
        // output, so the output is checked after failures too.
        auto fault = age::decrypt_into(id, v.file, out);
        // A vector without this field yields an empty string, which the lookup below rejects as an
        // unknown outcome.
        const std::string& expect = v.fields["expect"];
        if (expect == "success") {
            EXPECT_FALSE(fault) << age::message(*fault);
        } else {
            ASSERT_TRUE(fault) << "expected " << expect;
            std::map<std::string, age::Fault> faults = {{"no match", age::Fault::NoMatch},
                                                        {"HMAC failure", age::Fault::HeaderMac},
                                                        {"header failure", age::Fault::Header},
                                                        {"payload failure", age::Fault::Payload}};
            // Checked before indexing, because operator[] would otherwise add a default fault for
            // an unknown name and compare against that.
            ASSERT_TRUE(faults.count(expect)) << expect;
            EXPECT_EQ(*fault, faults[expect]) << age::message(*fault);
        }
        // The hash covers whatever was released, which for a failing vector can be just the
        // leading chunks. Without the field, nothing may have been released.
        if (v.fields.count("payload"))
            EXPECT_EQ(to_hex(sha256(out.view())), v.fields["payload"]);
        else
            EXPECT_TRUE(out.empty());
        // The all-or-nothing form never hands out a partial plaintext.
        auto whole = age::decrypt(id, v.file);
        EXPECT_EQ(whole.has_value(), expect == "success");
    }
    // Guards against a directory in which each file is skipped, where the loop would pass without
    // testing anything.
    EXPECT_GT(seen, 0u) << "no vectors under " << dir;
}

TEST(AgeKeys, IdentityTextRoundTripsThroughItsBytes) {
    // The identity of the first published vector, re-encoded from its decoded bytes.
    const char* text = "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";
    auto id = age::parse_identity(text);
    ASSERT_TRUE(id);
    EXPECT_EQ(age::identity_text(id->secret.view()).str(), text);
    // Lower case and the recipient hrp are refused as identities; identities are not recipients.
    std::string lower(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(age::parse_identity(lower));
    EXPECT_FALSE(age::parse_recipient(text));
    std::string rtext = age::recipient_text(id->public_key);
    EXPECT_TRUE(rtext.starts_with("age1"));
    auto r = age::parse_recipient(rtext);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->public_key, id->public_key);
    EXPECT_FALSE(age::parse_identity(rtext));
}

TEST(AgeEncrypt, ChunkBoundariesAndPiecesRoundTrip) {
    age::Identity id = age::identity_from_secret(random_secret(32).view());
    age::Recipient to{id.public_key};
    // Covers empty input, one byte either side of a full chunk, exactly one chunk, and three full
    // chunks followed by a short one of 5 bytes.
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
        Bytes plain(size);
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // Split so that a piece boundary falls inside the first and the last chunk.
        std::size_t a = std::min<std::size_t>(size, 10), b = size > 70000 ? size - 9 : size;
        ByteView all(plain);
        // For 196613 bytes the pieces are 10, 196594 and 9 bytes long. The last begins at 196604,
        // so it crosses the chunk edge at 196608. For sizes up to 70000 the third piece is empty,
        // and for size 0 all three are.
        std::array<ByteView, 3> pieces{all.first(a), all.subspan(a, b - a), all.subspan(b)};
        auto file = age::encrypt(std::span<const age::Recipient>(&to, 1), pieces);
        ASSERT_TRUE(file);
        auto back = age::decrypt(id, *file);
        ASSERT_TRUE(back) << size;
        EXPECT_TRUE(ct_equal(back->view(), plain)) << size;
    }
}

TEST(AgeEncrypt, LowOrderRecipientIsRefused) {
    age::Recipient zero{};  // the all-zero point has small order
    auto file = age::encrypt(zero, Bytes{1, 2, 3});
    ASSERT_FALSE(file);
    EXPECT_EQ(age::message(file.error()), age::k_low_order_recipient);
}

TEST(AgeDecrypt, OtherIdentityAndFlippedBytes) {
    age::Identity id = age::identity_from_secret(random_secret(32).view());
    age::Identity other = age::identity_from_secret(random_secret(32).view());
    // 70000 bytes make one full chunk of 65536 and a last one of 4464, so damage to the final byte
    // leaves the first chunk intact.
    Bytes plain(70000, 0x5a);
    Bytes file = *age::encrypt(age::Recipient{id.public_key}, plain);
    EXPECT_EQ(age::decrypt(other, file).error(), age::Fault::NoMatch);
    Bytes damaged = file;
    damaged.back() ^= 1;  // in the second chunk: the first one is still released
    Secret out;
    EXPECT_EQ(age::decrypt_into(id, damaged, out), age::Fault::Payload);
    EXPECT_EQ(out.size(), 65536u);
    // Losing one byte shortens the last chunk's authentication tag, so the cut is noticed even
    // though the header is whole.
    Bytes cut(file.begin(), file.end() - 1);
    EXPECT_EQ(age::decrypt(id, cut).error(), age::Fault::Payload);
}

TEST(AgeReader, OddSizedReadsGiveTheSamePlaintext) {
    age::Identity id = age::identity_from_secret(random_secret(32).view());
    Bytes plain(2 * 65536 + 100);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 251);
    Bytes file = *age::encrypt(age::Recipient{id.public_key}, plain);
    // The steps cover single bytes, a size that does not divide a chunk, exactly one chunk, and a
    // buffer larger than a chunk.
    for (std::size_t step : {1u, 997u, 65536u, 70000u}) {
        auto reader = age::Reader::open(id, file);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->size_bound(), plain.size());
        Bytes got;
        Bytes buf(step);
        while (!reader->ended()) {
            // A read may fill only part of the buffer, so just the first n bytes are appended.
            auto n = reader->read(buf);
            ASSERT_TRUE(n);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, plain) << step;
    }
}
