#pragma once
// The age v1 file format, binary form, X25519 recipients only. Stanzas of other types are
// carried through the header MAC and otherwise skipped.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "crypto/sodium.hpp"

namespace zv::crypto::age {

inline constexpr std::string_view k_intro = "age-encryption.org/v1\n";
inline constexpr std::size_t k_chunk_size = 64 * 1024;
inline constexpr std::size_t k_file_key_size = 16;
inline constexpr std::size_t k_nonce_size = 16;
inline constexpr std::string_view k_recipient_hrp = "age";
inline constexpr std::string_view k_identity_hrp = "AGE-SECRET-KEY-";

struct Recipient {
    Key32 public_key{};
};

// An X25519 identity: the 32 stored bytes, unclamped, and the public key they give.
struct Identity {
    Secret secret;
    Key32 public_key{};
};

Identity identity_from_secret(ByteView secret32);
// "age1..." for a public key; "AGE-SECRET-KEY-1..." (upper case) for a secret.
std::string recipient_text(const Key32& public_key);
Secret identity_text(ByteView secret32);
// Nothing unless the text is the Bech32 form with the exact hrp and 32 bytes.
std::optional<Recipient> parse_recipient(std::string_view text);
std::optional<Identity> parse_identity(std::string_view text);

enum class Fault {
    Header,     // malformed header, malformed X25519 stanza, missing payload nonce
    NoMatch,    // no stanza opens with the identity
    HeaderMac,  // the header MAC does not verify
    Payload,    // a STREAM chunk is missing, damaged, truncated or followed by trailing data
    LowOrderRecipient,  // encrypting: the recipient's key is a low-order point
};
std::string_view message(Fault fault);

inline constexpr std::string_view k_low_order_recipient =
    "the X25519 recipient is a low-order point";

// Encrypts the concatenation of `pieces` (never copied whole) to every recipient.
[[nodiscard]] std::expected<Bytes, Fault> encrypt(std::span<const Recipient> recipients,
                                                  std::span<const ByteView> pieces);
[[nodiscard]] std::expected<Bytes, Fault> encrypt(const Recipient& recipient, ByteView plaintext);

// Opens a file's payload chunk by chunk, so callers can place the plaintext where they want it.
class Reader {
public:
    // Parses the header, unwraps the file key and checks the header MAC and the payload nonce.
    // The reader refers to `file`, which must outlive it.
    [[nodiscard]] static std::expected<Reader, Fault> open(const Identity& identity, ByteView file);
    // The plaintext still to come if every chunk authenticates; read() never gives more.
    std::size_t size_bound() const;
    // Up to out.size() bytes of authenticated plaintext. A chunk is handed out only after it
    // authenticates; the first fault sticks. An empty `out` still checks the next chunk.
    [[nodiscard]] std::expected<std::size_t, Fault> read(std::span<std::uint8_t> out);
    // The last chunk has been read, nothing trails it and nothing is left to hand out.
    bool ended() const { return ended_ && buffered_pos_ == buffered_end_; }

private:
    Reader() = default;
    Secret key_;
    ByteView sealed_;
    std::size_t pos_ = 0;
    std::uint64_t counter_ = 0;
    bool ended_ = false;
    std::optional<Fault> fault_;
    Secret buffer_;
    std::size_t buffered_pos_ = 0, buffered_end_ = 0;
};

// Decrypts into `out`. On a payload fault `out` holds exactly the chunks that authenticated
// before the fault; on any other fault it is empty.
std::optional<Fault> decrypt_into(const Identity& identity, ByteView file, Secret& out);
[[nodiscard]] std::expected<Secret, Fault> decrypt(const Identity& identity, ByteView file);

}  // namespace zv::crypto::age
