#pragma once
// Records: writing a sealed and signed version, opening and checking served ones, checking
// listed ones without their values.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.hpp"
#include "keys/name_key.hpp"
#include "keys/writer.hpp"
#include "proto/api_records.hpp"
#include "proto/api_requests.hpp"
#include "proto/descriptor.hpp"
#include "proto/ids.hpp"
#include "proto/record.hpp"
#include "seal/envelope.hpp"
#include "seal/seal_error.hpp"

namespace zv::seal::record {

using proto::record::RecordKind;

struct WrittenRecord {
    crypto::Bytes name_ct;
    std::optional<crypto::Bytes> value_ct;  // none for a tombstone
    proto::ids::NameHmac name_hmac;
    std::uint64_t version = 0;
    std::uint64_t written_at = 0;
    proto::ids::Sig64 sig;
    std::uint32_t generation = 0;
    RecordKind kind = RecordKind::Secret;

    // The PUT body of a value; none for a tombstone.
    std::optional<proto::api::PutSecretRequest> put_request() const;
};

// What a record is written with; the keys are borrowed from the caller.
struct Writer {
    const proto::descriptor::Descriptor& descriptor;
    const ::zv::keys::name_key::NameKey& name_key;
    const ::zv::keys::writer::WriterKey& writer;

    // The writer key must be the descriptor's writer of `kind`: Integrity naming "writer key".
    [[nodiscard]] std::expected<void, SealError> check_writer(RecordKind kind) const;
    [[nodiscard]] std::expected<WrittenRecord, SealError> secret(std::string_view name, crypto::ByteView value,
                                                   std::uint64_t version, std::uint64_t written_at) const;
    [[nodiscard]] std::expected<WrittenRecord, SealError> config(std::string_view name, envelope::ConfigFormat format,
                                                   crypto::ByteView body, std::uint64_t version,
                                                   std::uint64_t written_at) const;
    // Index, encrypted name, record context, signature. A tombstone (no value ciphertext) is
    // written with this alone, after check_writer.
    [[nodiscard]] std::expected<WrittenRecord, SealError> finish(RecordKind kind, std::string_view name,
                                                   std::optional<crypto::Bytes> value_ct, std::uint64_t version,
                                                   std::uint64_t written_at) const;
};

struct OpenedRecord {
    std::string name;
    std::optional<crypto::Secret> value;  // none for a tombstone
    std::uint64_t version = 0;
    std::uint64_t written_at = 0;
    std::optional<envelope::ConfigFormat> format;  // a config's, when it has a value
};

// Generation, tombstone flag, signature, name, then the value's envelope.
[[nodiscard]] std::expected<OpenedRecord, SealError> open_secret(const proto::descriptor::Descriptor& descriptor,
                                                   const ::zv::keys::name_key::NameKey& name_key,
                                                   crypto::ByteView secret_key,
                                                   const proto::api::SecretVersion& record);
[[nodiscard]] std::expected<OpenedRecord, SealError> open_config_record(const proto::descriptor::Descriptor& descriptor,
                                                          const ::zv::keys::name_key::NameKey& name_key,
                                                          crypto::ByteView config_key,
                                                          const proto::api::SecretVersion& record);
// The same with the key's identity made once by keys::identity_of, for a caller opening many.
[[nodiscard]] std::expected<OpenedRecord, SealError> open_secret(const proto::descriptor::Descriptor& descriptor,
                                                   const ::zv::keys::name_key::NameKey& name_key,
                                                   const crypto::age::Identity& secret_identity,
                                                   const proto::api::SecretVersion& record);
[[nodiscard]] std::expected<OpenedRecord, SealError> open_config_record(const proto::descriptor::Descriptor& descriptor,
                                                          const ::zv::keys::name_key::NameKey& name_key,
                                                          const crypto::age::Identity& config_identity,
                                                          const proto::api::SecretVersion& record);
// Generation, then the signature over what the listing carries.
[[nodiscard]] std::expected<void, SealError> verify_listed(const proto::descriptor::Descriptor& descriptor, RecordKind kind,
                                             const proto::api::SecretListItem& item);

}  // namespace zv::seal::record
