#pragma once
// Small rules the handle's operations share: what each bundle kind may do, and how a write's
// precondition reads.
#include <cstdint>

#include "client/api.hpp"
#include "crypto/secret.hpp"
#include "error/error.hpp"
#include "keys/bundle.hpp"
#include "keys/writer.hpp"
#include "proto/api_scope.hpp"
#include "proto/record.hpp"

namespace zv::vault::detail {

using proto::record::RecordKind;

// The key that opens values of the kind, or null when the bundle may not read them.
inline const crypto::Secret* box_for(const keys::bundle::Bundle& bundle, RecordKind kind) {
    return kind == RecordKind::Secret ? bundle.secret_key() : bundle.config_key();
}

// The key that signs records of the kind, or null when the bundle may not write them.
inline const keys::writer::WriterKey* writer_for(const keys::bundle::Bundle& bundle, RecordKind kind) {
    return kind == RecordKind::Secret ? bundle.secret_writer() : bundle.config_writer();
}

// Whether a refusal says that the vault's owner deleted it, rather than that it is unknown.
inline bool owner_deleted(const client::api::ApiError& e) {
    const auto* refusal = e.server();
    return refusal != nullptr && refusal->message == proto::api::k_vault_deleted_message;
}

inline error::Error deleted_vault(const std::string& label) {
    return error::Error::VaultNotFound{label, label + ": " + std::string(proto::api::k_vault_deleted_message), true};
}

// One above what the writer believes is there; 1 over nothing.
inline std::uint64_t next_version(const client::api::Pre& pre) {
    if (const auto* live = std::get_if<client::api::Pre::Live>(&pre.value)) return live->version + 1;
    if (const auto* deleted = std::get_if<client::api::Pre::Deleted>(&pre.value)) return deleted->version + 1;
    return 1;
}

}  // namespace zv::vault::detail
