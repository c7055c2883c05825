#pragma once
// Values and config documents sealed in age, inside an envelope that binds them to their record.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/age.hpp"
#include "crypto/secret.hpp"
#include "proto/ids.hpp"
#include "proto/record.hpp"
#include "seal/seal_error.hpp"

namespace zv::seal::envelope {

using proto::record::RecordKind;

class ConfigFormat {
public:
    enum Value : std::uint8_t { Toml, Json, Yaml, Text };
    static constexpr std::string_view k_texts[] = {"toml", "json", "yaml", "text"};

    constexpr ConfigFormat(Value v) noexcept : v_(v) {}
    constexpr operator Value() const noexcept { return v_; }
    constexpr Value value() const noexcept { return v_; }
    // The byte the envelope carries: 1 to 4.
    constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(v_ + 1); }
    constexpr std::string_view text() const noexcept { return k_texts[v_]; }
    std::string to_string() const { return std::string(text()); }

    // Exactly one of the four lower-case texts.
    static std::optional<ConfigFormat> parse(std::string_view text) noexcept;
    static std::optional<ConfigFormat> from_code(std::uint8_t code) noexcept;

private:
    Value v_;
};

// What the record says about its value.
struct EnvelopeContext {
    proto::ids::VaultId vault_id;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::uint64_t written_at = 0;
};

inline constexpr std::uint8_t k_envelope_version = 1;
// Format, kind and format bytes, the fixed fields, the longest name.
inline constexpr std::size_t k_max_header = 3 + 38 + k_max_name_len;

struct Decoded {
    RecordKind kind = RecordKind::Secret;
    std::optional<ConfigFormat> format;
    proto::ids::VaultId vault_id;
    std::uint32_t generation = 0;
    std::uint64_t version = 0;
    std::uint64_t written_at = 0;
    std::string name;
    crypto::Secret value;
};

struct OpenedValue {
    std::string name;
    crypto::Secret value;
    std::uint64_t written_at = 0;
};

struct OpenedConfig {
    std::string name;
    crypto::Secret body;
    std::uint64_t written_at = 0;
    ConfigFormat format = ConfigFormat::Toml;
};

// NameTooLong for a name over 256 bytes. The format byte is written exactly when one is given.
[[nodiscard]] std::expected<crypto::Secret, SealError> encode_envelope(RecordKind kind, std::optional<ConfigFormat> format,
                                                         const EnvelopeContext& context, crypto::ByteView name,
                                                         crypto::ByteView value);
[[nodiscard]] std::expected<Decoded, SealError> decode_envelope(crypto::ByteView plaintext);

[[nodiscard]] std::expected<crypto::Bytes, SealError> seal_value(crypto::ByteView vault_pub, const EnvelopeContext& context,
                                                   std::string_view name, crypto::ByteView value);
[[nodiscard]] std::expected<crypto::Bytes, SealError> seal_config(crypto::ByteView config_pub, const EnvelopeContext& context,
                                                    std::string_view name, ConfigFormat format,
                                                    crypto::ByteView body);

// NotAge, Decrypt for any failure of the age decryption, then the envelope's fault.
[[nodiscard]] std::expected<Decoded, SealError> decrypt(const crypto::age::Identity& identity, crypto::ByteView ciphertext);

// Opens and compares with the record: kind, then vault id, generation, version and write time,
// then the name.
[[nodiscard]] std::expected<OpenedValue, SealError> open_value(crypto::ByteView secret_key, const EnvelopeContext& context,
                                                 std::string_view name, crypto::ByteView ciphertext);
[[nodiscard]] std::expected<OpenedConfig, SealError> open_config(crypto::ByteView config_key, const EnvelopeContext& context,
                                                   std::string_view name, crypto::ByteView ciphertext);
// The same with an identity made once by keys::identity_of: each open then takes one X25519
// operation instead of two.
[[nodiscard]] std::expected<OpenedValue, SealError> open_value(const crypto::age::Identity& identity, const EnvelopeContext& context,
                                                 std::string_view name, crypto::ByteView ciphertext);
[[nodiscard]] std::expected<OpenedConfig, SealError> open_config(const crypto::age::Identity& identity,
                                                   const EnvelopeContext& context, std::string_view name,
                                                   crypto::ByteView ciphertext);

}  // namespace zv::seal::envelope
