/*
 * Derives 32-byte keys by HKDF under one fixed salt; derive_labelled frames the label and parts
 * into the info, so different labels separate keys from the same input.
 */
#include "keys/kdf.hpp"

#include "crypto/hkdf.hpp"
#include "proto/frame.hpp"

namespace zv::keys::kdf {

crypto::Secret derive32(crypto::ByteView ikm, crypto::ByteView info) {
    return crypto::hkdf::derive32(crypto::as_bytes(k_salt), ikm, info);
}

crypto::Secret derive_labelled(crypto::ByteView ikm, std::string_view label,
                               std::initializer_list<crypto::ByteView> parts) {
    return derive32(ikm, proto::frame::frame(label, parts));
}

}  // namespace zv::keys::kdf
