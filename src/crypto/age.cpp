/*
 * Writes and reads age v1 files for X25519 recipients. encrypt draws a file key, wraps it in one
 * stanza per recipient, closes the header with a MAC, then seals the payload in chunks.
 * Reader::open goes the other way: it parses the header, tries the stanzas until one yields the
 * file key, checks the MAC and derives the payload key. Reader::read then releases plaintext one
 * authenticated chunk at a time, and decrypt_into drives it to the end. Both directions share
 * wrap_key, header_mac_key, payload_key and set_counter, so changing any of these changes the
 * format for both.
 */
#include "crypto/age.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "crypto/bech32.hpp"
#include "crypto/hkdf.hpp"

namespace zv::crypto::age {
namespace {

constexpr std::string_view k_x25519_label = "age-encryption.org/v1/X25519";
constexpr std::string_view k_stanza_prefix = "->";
constexpr std::string_view k_footer_prefix = "---";
constexpr std::size_t k_body_bytes_per_line = 48;
// 48 bytes are 384 bits, or 64 base64 characters of 6 bits, so a full line needs no padding.
constexpr std::size_t k_body_columns = 64;
constexpr std::size_t k_tag = 16;
constexpr std::size_t k_sealed_chunk = k_chunk_size + k_tag;

struct Stanza {
    std::string type;
    std::vector<std::string> args;
    Bytes body;
};

struct Header {
    std::vector<Stanza> stanzas;
    std::size_t mac_input_len = 0;  // the header up to and including "---"
    Bytes mac;
    std::size_t payload_offset = 0;
};

// Splits at each single space and keeps empty parts, so a doubled or trailing space in a stanza
// line reaches valid_arg as an empty argument and is refused there. The result has at least one
// part, even for an empty line, so callers may read parts[0].
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t sp = line.find(' ', start);
        parts.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
        if (sp == std::string_view::npos) break;
        start = sp + 1;
    }
    return parts;
}

// Accepts printable ASCII except the space. The empty argument is refused first because all_of
// holds for an empty range.
bool valid_arg(std::string_view arg) {
    if (arg.empty()) return false;
    return std::all_of(arg.begin(), arg.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 33 && u <= 126;
    });
}

// Hands out lines as views into the data, which must outlive them. pos() is the offset of the next
// unread line, from which parse_header computes its header offsets.
class LineReader {
public:
    explicit LineReader(ByteView data) : data_(data) {}
    // The next line without its '\n'; nothing when no '\n' is left.
    std::optional<std::string_view> next() {
        auto begin = data_.begin() + static_cast<std::ptrdiff_t>(pos_);
        auto nl = std::find(begin, data_.end(), std::uint8_t{'\n'});
        // A tail without a newline is not a line, so a truncated header ends in nothing rather
        // than in a partial line.
        if (nl == data_.end()) return std::nullopt;
        std::string_view line(reinterpret_cast<const char*>(data_.data()) + pos_,
                              static_cast<std::size_t>(nl - begin));
        pos_ += line.size() + 1;
        return line;
    }
    std::size_t pos() const { return pos_; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// Reads the intro, the stanzas and the footer in that order, and returns nothing at the first
// departure from the format. A header without stanzas still parses; Reader::open then reports
// NoMatch.
std::optional<Header> parse_header(ByteView file) {
    LineReader reader(file);
    auto intro = reader.next();
    // k_intro carries its newline, since encrypt appends it whole, while the reader strips it;
    // hence the comparison without the last character.
    if (!intro || *intro != k_intro.substr(0, k_intro.size() - 1)) return std::nullopt;
    Header header;
    while (true) {
        std::size_t line_start = reader.pos();
        auto line = reader.next();
        if (!line) return std::nullopt;
        if (line->starts_with(k_footer_prefix)) {
            auto parts = split_spaces(*line);
            if (parts.size() != 2 || parts[0] != k_footer_prefix) return std::nullopt;
            auto mac = from_base64(parts[1]);
            if (!mac || mac->size() != 32) return std::nullopt;
            header.mac = std::move(*mac);
            // The space and the MAC itself stay outside the authenticated bytes. With the footer
            // line at offset 200, the length is 203.
            header.mac_input_len = line_start + k_footer_prefix.size();
            header.payload_offset = reader.pos();
            return header;
        }
        auto parts = split_spaces(*line);
        // The arrow needs at least a type after it; "->" alone gives one part and is refused.
        if (parts.size() < 2 || parts[0] != k_stanza_prefix) return std::nullopt;
        Stanza stanza;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (!valid_arg(parts[i])) return std::nullopt;
            (i == 1 ? stanza.type : stanza.args.emplace_back()) = std::string(parts[i]);
        }
        // Body lines are full 64-column lines until one short line, which may be empty.
        while (true) {
            auto body_line = reader.next();
            if (!body_line) return std::nullopt;
            auto bytes = from_base64(*body_line);
            if (!bytes || bytes->size() > k_body_bytes_per_line) return std::nullopt;
            stanza.body.insert(stanza.body.end(), bytes->begin(), bytes->end());
            // A line of 48 bytes promises another, so a body of exactly 48 bytes must be followed
            // by an empty line.
            if (bytes->size() < k_body_bytes_per_line) break;
        }
        header.stanzas.push_back(std::move(stanza));
    }
}

// The nonce may be fixed because encrypt wraps under a key from a fresh ephemeral secret for each
// stanza, and that key seals one file key. Payload chunks share a key and need set_counter
// instead.
constexpr std::array<std::uint8_t, 12> k_zero_nonce{};

// The salt is the ephemeral share followed by the recipient's public key, 32 bytes each.
// Encryption and unwrapping must pass them in the same order, or they derive different keys.
Secret wrap_key(const Secret& shared, const Key32& share, const Key32& recipient) {
    std::array<std::uint8_t, 64> salt{};
    std::copy(share.begin(), share.end(), salt.begin());
    std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
    return hkdf::derive32(salt, shared.view(), as_bytes(k_x25519_label));
}

// NotMine lets Reader::open go on to the next stanza, while Malformed ends it with a Header fault.
enum class Unwrap { Opened, NotMine, Malformed };

// Repeats the key agreement from the recipient's side: the identity's secret and the stanza's
// share give the same shared secret that encrypt got from the ephemeral secret and the public key.
// file_key is assigned only on Opened.
Unwrap unwrap_x25519(const Identity& identity, const Stanza& stanza, Secret& file_key) {
    // Stanzas of other types are passed over, so a file may carry them beside an X25519 one.
    if (stanza.type != "X25519") return Unwrap::NotMine;
    if (stanza.args.size() != 1) return Unwrap::Malformed;
    auto share_bytes = from_base64(stanza.args[0]);
    if (!share_bytes || share_bytes->size() != 32) return Unwrap::Malformed;
    Key32 share{};
    std::copy(share_bytes->begin(), share_bytes->end(), share.begin());
    auto shared = x25519(identity.secret, share);
    if (!shared) return Unwrap::Malformed;  // the all-zero shared secret is refused
    Secret key = wrap_key(*shared, share, identity.public_key);
    // The file key's size is checked before any decryption is tried.
    if (stanza.body.size() != k_file_key_size + k_tag) return Unwrap::Malformed;
    Secret opened(k_file_key_size);
    // A failed tag cannot be told from a stanza wrapped for someone else, so it does not end the
    // search.
    if (!chacha_decrypt_into(key.view(), k_zero_nonce, stanza.body, opened.data()))
        return Unwrap::NotMine;
    file_key = std::move(opened);
    return Unwrap::Opened;
}

// The labels "header" and "payload" keep apart the two keys derived from one file key.
Secret header_mac_key(const Secret& file_key) {
    return hkdf::derive32({}, file_key.view(), as_bytes("header"));
}

Secret payload_key(const Secret& file_key, ByteView nonce) {
    return hkdf::derive32(nonce, file_key.view(), as_bytes("payload"));
}

// Counter 258 puts 1 in nonce[9] and 2 in nonce[10]. The counter makes a moved chunk fail to
// authenticate, and the last mark does the same for a file cut at a chunk boundary.
void set_counter(std::array<std::uint8_t, 12>& nonce, std::uint64_t counter, bool last) {
    // An 11-byte big-endian counter; no file reaches 2^64 chunks, so the top bytes stay zero.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_body(Bytes& out, ByteView body) {
    std::string text = to_base64(body);
    // Full lines of 64 columns, then a short line (empty when the text fills its last line).
    std::size_t pos = 0;
    // A text of exactly 64 columns must still go out as a full line, leaving the empty short line
    // that tells parse_header the body has ended.
    while (text.size() - pos >= k_body_columns) {
        append(out, std::string_view(text).substr(pos, k_body_columns));
        out.push_back('\n');
        pos += k_body_columns;
    }
    append(out, std::string_view(text).substr(pos));
    out.push_back('\n');
}

}  // namespace

std::string_view message(Fault fault) {
    switch (fault) {
        case Fault::Header: return "the age header is malformed";
        case Fault::NoMatch: return "no identity matched any of the recipients";
        case Fault::HeaderMac: return "the age header MAC does not verify";
        case Fault::Payload: return "the age payload is damaged or truncated";
        case Fault::LowOrderRecipient: return k_low_order_recipient;
    }
    return "age decryption failed";
}

// The public key is computed once here because unwrapping needs it in the salt for each stanza it
// tries.
Identity identity_from_secret(ByteView secret32) {
    Identity id;
    id.secret = Secret(secret32);
    id.public_key = x25519_base(id.secret);
    return id;
}

std::string recipient_text(const Key32& public_key) {
    auto text = bech32::encode(k_recipient_hrp, public_key);
    return std::string(text->str());
}

// Bech32 forbids mixed case, so the prefix is lowered for encoding and the whole result raised
// afterwards; digits stay as they are. The text stays in a Secret because it contains the secret
// key.
Secret identity_text(ByteView secret32) {
    std::string hrp(k_identity_hrp);
    for (char& c : hrp) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    Secret text = *bech32::encode(hrp, secret32);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<std::uint8_t>(text[i] - 'a' + 'A');
    return text;
}

std::optional<Recipient> parse_recipient(std::string_view text) {
    auto decoded = bech32::decode(text);
    // A well-formed text may still carry another prefix or length, and the copy below relies on
    // exactly 32 bytes.
    if (!decoded || decoded->hrp != k_recipient_hrp || decoded->data.size() != 32)
        return std::nullopt;
    Recipient r;
    std::copy(decoded->data.begin(), decoded->data.end(), r.public_key.begin());
    return r;
}

std::optional<Identity> parse_identity(std::string_view text) {
    auto decoded = bech32::decode(text);
    if (!decoded || decoded->hrp != k_identity_hrp || decoded->data.size() != 32)
        return std::nullopt;
    return identity_from_secret(decoded->data.view());
}

// The pieces are encrypted as if joined, so their boundaries leave no trace in the output.
[[nodiscard]] std::expected<Bytes, Fault> encrypt(std::span<const Recipient> recipients,
                                          std::span<const ByteView> pieces) {
    // One draw from the random source (a system call each) for the file key, every ephemeral
    // secret and the payload nonce.
    Secret random = random_secret(k_file_key_size + 32 * recipients.size() + k_nonce_size);
    Secret file_key(random.view().first(k_file_key_size));
    // The draw is laid out as file key, 32 bytes per recipient, then nonce. This is a view into
    // random, which must live until the nonce has been used.
    ByteView payload_nonce = random.view().last(k_nonce_size);

    Bytes header;
    append(header, k_intro);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        const Recipient& r = recipients[i];
        Secret ephemeral(random.view().subspan(k_file_key_size + 32 * i, 32));
        Key32 share = x25519_base_edwards(ephemeral);
        auto shared = x25519(ephemeral, r.public_key);
        // One such recipient fails the whole call, and no file is produced for the others.
        if (!shared) return std::unexpected(Fault::LowOrderRecipient);
        Secret key = wrap_key(*shared, share, r.public_key);
        std::array<std::uint8_t, k_file_key_size + k_tag> body{};
        chacha_encrypt_into(key.view(), k_zero_nonce, file_key.view(), body.data());
        append(header, "-> X25519 ");
        append(header, to_base64(share));
        header.push_back('\n');
        append_body(header, body);
    }
    append(header, k_footer_prefix);
    // The MAC must be taken while the header still ends in "---", before the space is appended.
    Key32 mac = hmac_sha256(header_mac_key(file_key).view(), header);
    header.push_back(' ');
    append(header, to_base64(mac));
    header.push_back('\n');

    std::size_t total = 0;
    for (ByteView p : pieces) total += p.size();
    // Rounds up: k_chunk_size bytes make 1 chunk and one byte more makes 2, while empty input
    // still gets one empty chunk. An exact multiple gets no empty chunk at its end, which
    // Reader::read would refuse.
    std::size_t chunks = total == 0 ? 1 : (total + k_chunk_size - 1) / k_chunk_size;

    Bytes out = std::move(header);
    std::size_t header_size = out.size();
    out.reserve(header_size + k_nonce_size + total + chunks * k_tag);
    grow_unset(out, k_nonce_size + total + chunks * k_tag);
    // Taken after the output has reached its final size; nonce_at and dst point into it, so
    // nothing may resize it from here on.
    std::uint8_t* nonce_at = out.data() + header_size;
    std::copy(payload_nonce.begin(), payload_nonce.end(), nonce_at);
    Secret key = payload_key(file_key, payload_nonce);

    std::uint8_t* dst = nonce_at + k_nonce_size;
    std::size_t piece = 0, offset = 0;  // read position within pieces
    std::array<std::uint8_t, 12> nonce{};
    for (std::size_t c = 0; c < chunks; ++c) {
        std::size_t len = std::min(k_chunk_size, total - c * k_chunk_size);
        set_counter(nonce, c, c + 1 == chunks);
        while (piece < pieces.size() && offset == pieces[piece].size()) ++piece, offset = 0;
        // The test for zero comes first because with empty input piece may already equal
        // pieces.size(), and indexing would run past the end.
        if (len == 0 || pieces[piece].size() - offset >= len) {
            // The chunk lies within one piece: seal straight from it.
            ByteView src = len == 0 ? ByteView{} : pieces[piece].subspan(offset, len);
            chacha_encrypt_into(key.view(), nonce, src, dst);
            offset += len;
        } else {
            // The chunk spans pieces: gather it in place and seal it there.
            std::size_t filled = 0;
            // Takes what each piece still has until the chunk is full. len never exceeds the bytes
            // left in all pieces, so piece stays in range.
            while (filled < len) {
                while (offset == pieces[piece].size()) ++piece, offset = 0;
                std::size_t n = std::min(len - filled, pieces[piece].size() - offset);
                std::memcpy(dst + filled, pieces[piece].data() + offset, n);
                filled += n;
                offset += n;
            }
            // Source and destination start at the same byte, so this relies on chacha_encrypt_into
            // working in place.
            chacha_encrypt_into(key.view(), nonce, ByteView(dst, len), dst);
        }
        dst += len + k_tag;
    }
    return out;
}

[[nodiscard]] std::expected<Bytes, Fault> encrypt(const Recipient& recipient, ByteView plaintext) {
    std::array<ByteView, 1> pieces{plaintext};
    return encrypt(std::span<const Recipient>(&recipient, 1), pieces);
}

// The file key has to be found before the MAC can be checked, since the MAC key derives from it.
// No payload chunk is decrypted here.
std::expected<Reader, Fault> Reader::open(const Identity& identity, ByteView file) {
    auto header = parse_header(file);
    if (!header) return std::unexpected(Fault::Header);

    Secret file_key;
    bool opened = false;
    for (const Stanza& s : header->stanzas) {
        Unwrap u = unwrap_x25519(identity, s, file_key);
        if (u == Unwrap::Malformed) return std::unexpected(Fault::Header);
        if (u == Unwrap::Opened) {
            opened = true;
            break;
        }
    }
    if (!opened) return std::unexpected(Fault::NoMatch);

    Key32 mac = hmac_sha256(header_mac_key(file_key).view(), file.first(header->mac_input_len));
    // The MAC covers all the stanzas, so altering one meant for another recipient also fails the
    // file here.
    if (!ct_equal(mac, header->mac)) return std::unexpected(Fault::HeaderMac);

    ByteView payload = file.subspan(header->payload_offset);
    // A payload too short for its nonce counts as a Header fault, not a Payload one.
    if (payload.size() < k_nonce_size) return std::unexpected(Fault::Header);
    Reader r;
    r.key_ = payload_key(file_key, payload.first(k_nonce_size));
    // The chunks remain a view into the file, so the file's bytes must outlive the Reader.
    r.sealed_ = payload.subspan(k_nonce_size);
    return r;
}

// With k_sealed_chunk + 116 bytes left and nothing buffered, the bound is k_chunk_size + 100. A
// remainder of 16 bytes or fewer adds nothing, which keeps the subtraction from wrapping.
std::size_t Reader::size_bound() const {
    std::size_t left = sealed_.size() - pos_;
    std::size_t rest = left % k_sealed_chunk;
    return left / k_sealed_chunk * k_chunk_size + (rest > k_tag ? rest - k_tag : 0) +
           (buffered_end_ - buffered_pos_);
}

// Returns plaintext from at most one chunk per call, so callers loop. Zero means the end, or that
// out was empty.
std::expected<std::size_t, Fault> Reader::read(std::span<std::uint8_t> out) {
    // Buffered plaintext goes out before fault_ is looked at, because the last chunk may sit here
    // when trailing data has already set the fault.
    if (buffered_pos_ < buffered_end_) {
        std::size_t n = std::min(out.size(), buffered_end_ - buffered_pos_);
        std::memcpy(out.data(), buffer_.data() + buffered_pos_, n);
        buffered_pos_ += n;
        return n;
    }
    if (fault_) return std::unexpected(*fault_);
    if (ended_) return 0;

    std::size_t take = std::min(k_sealed_chunk, sealed_.size() - pos_);
    bool last = take < k_sealed_chunk;
    // A file cannot end without a chunk marked last, and only an empty file may end with an
    // empty chunk.
    if (take < k_tag || (last && counter_ != 0 && take == k_tag)) {
        // The fault is kept, so later calls return it again instead of trying the chunk anew.
        fault_ = Fault::Payload;
        return std::unexpected(*fault_);
    }
    std::size_t plain = take - k_tag;
    // Whole chunks go straight to the caller; a short read goes through the buffer.
    std::uint8_t* dst = out.data();
    if (out.size() < plain) {
        if (buffer_.empty()) buffer_ = Secret::uninitialized(k_chunk_size);
        dst = buffer_.data();
    }
    ByteView chunk = sealed_.subspan(pos_, take);
    std::array<std::uint8_t, 12> nonce{};
    set_counter(nonce, counter_, last);
    bool ok = chacha_decrypt_into(key_.view(), nonce, chunk, dst);
    // Only a full-size chunk gets a second try; a short one was already tried with the last mark.
    if (!ok && !last) {
        // A full-size chunk may be the last one.
        set_counter(nonce, counter_, true);
        ok = chacha_decrypt_into(key_.view(), nonce, chunk, dst);
        last = ok;
    }
    if (!ok) {
        fault_ = Fault::Payload;
        return std::unexpected(*fault_);
    }
    // Both positions advance only once the chunk has authenticated, so counter_ and pos_ keep
    // naming the same chunk.
    ++counter_;
    pos_ += take;
    if (last) {
        // Trailing data fails the file, after the last chunk's plaintext has been handed out.
        if (pos_ != sealed_.size()) fault_ = Fault::Payload;
        else ended_ = true;
    }
    if (dst == out.data()) return plain;
    buffered_pos_ = 0;
    buffered_end_ = plain;
    // The buffer holds at least one byte here, since plain exceeded out.size(), so this call is
    // served from it and goes no deeper.
    return read(out);
}

// On a payload fault, out keeps the chunks that authenticated before it; decrypt clears them
// instead.
std::optional<Fault> decrypt_into(const Identity& identity, ByteView file, Secret& out) {
    out.clear();
    auto reader = Reader::open(identity, file);
    if (!reader) return reader.error();
    // Written chunk by chunk before anything reads it; cut to what authenticated.
    out = Secret::uninitialized(reader->size_bound());
    std::size_t released = 0;
    while (!reader->ended()) {
        // The room left covers the next chunk's plaintext, so each chunk is decrypted straight
        // into out without the reader's buffer.
        auto n = reader->read(out.span().subspan(released));
        if (!n) {
            out.resize(released);
            return n.error();
        }
        released += *n;
    }
    out.resize(released);
    return std::nullopt;
}

[[nodiscard]] std::expected<Secret, Fault> decrypt(const Identity& identity, ByteView file) {
    Secret out;
    if (auto fault = decrypt_into(identity, file, out)) {
        out.clear();
        return std::unexpected(*fault);
    }
    return out;
}

}  // namespace zv::crypto::age
