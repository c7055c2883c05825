#pragma once
// The Ed25519 keys that sign records: one for secrets and one for configs in each generation.
#include "crypto/secret.hpp"
#include "keys/signing.hpp"
#include "proto/ids.hpp"
#include "proto/record.hpp"

namespace zv::keys::writer {

class WriterKey {
public:
    static WriterKey generate();
    static WriterKey from_seed(crypto::ByteView seed32) { return WriterKey(SigningKey::from_seed(seed32)); }

    const crypto::Secret& seed() const noexcept { return key_.seed(); }
    const proto::ids::Key32& public_key() const noexcept { return key_.public_key(); }
    // The signature of the record message, the frame of "zv/v1/record" with its nine parts.
    proto::ids::Sig64 sign(const proto::record::RecordContext& context) const;

private:
    explicit WriterKey(SigningKey key) : key_(std::move(key)) {}
    SigningKey key_;
};

}  // namespace zv::keys::writer
