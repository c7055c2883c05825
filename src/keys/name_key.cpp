/*
 * Splits one random 32-byte key into two subkeys, one for a keyed index of record names and one
 * for encrypting them. Both results are bound to the record kind, and the ciphertext is also bound
 * to vault and generation through its associated data. A caller that holds a record's index as
 * well as its ciphertext uses open_name, which decrypts and then recomputes the index from the
 * plaintext.
 */
#include "keys/name_key.hpp"

#include "crypto/sodium.hpp"
#include "keys/kdf.hpp"
#include "keys/random.hpp"
#include "proto/frame.hpp"
#include "util/text.hpp"

namespace zv::keys::name_key {

crypto::Bytes NameContext::aad() const {
    // Written out big-endian so the bytes don't depend on the host: generation 258 becomes 00 00
    // 01 02.
    std::uint8_t gen[4] = {static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
                           static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
    std::uint8_t k = proto::record::kind_code(kind);
    return proto::frame::frame(k_name_label, {vault.view(), crypto::ByteView(gen, 4), crypto::ByteView(&k, 1)});
}

NameKey::NameKey(crypto::Secret key)
    : key_(std::move(key)),
      index_key_(kdf::derive_labelled(key_.view(), kdf::k_name_index)),
      cipher_key_(kdf::derive_labelled(key_.view(), kdf::k_name_enc)) {}

NameKey NameKey::generate() { return NameKey(random::random_bytes<32>()); }

proto::ids::NameHmac NameKey::index(RecordKind kind, crypto::ByteView name) const {
    crypto::HmacSha256 mac(index_key_.view());
    std::uint8_t k = proto::record::kind_code(kind);
    // The kind goes in first, so a secret and a config of the same name get different indexes.
    mac.update(crypto::ByteView(&k, 1));
    mac.update(name);
    return proto::ids::NameHmac(mac.finish());
}

std::expected<crypto::Bytes, KeyError> NameKey::encrypt_name(const NameContext& context,
                                                             std::string_view name) const {
    crypto::Secret nonce = random::random_bytes<k_nonce_len>();
    crypto::Bytes sealed = crypto::xchacha_encrypt(cipher().view(), nonce.view(), context.aad(), crypto::as_bytes(name));
    if (sealed.size() != name.size() + crypto::k_aead_tag)
        return std::unexpected(KeyError::Encrypt{std::string(k_record_name)});
    // The nonce leads because decrypt_name splits at k_nonce_len: a 5-byte name gives 24 + 21 = 45
    // bytes.
    crypto::Bytes out(nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

std::expected<std::string, KeyError> NameKey::decrypt_name(const NameContext& context,
                                                           crypto::ByteView name_ct) const {
    // Keeps first() and subspan() below within bounds.
    if (name_ct.size() < k_nonce_len) return std::unexpected(KeyError::NameDecrypt{});
    auto plain = crypto::xchacha_decrypt(cipher().view(), name_ct.first(k_nonce_len), context.aad(),
                                         name_ct.subspan(k_nonce_len));
    if (!plain || !util::text::is_utf8(plain->str())) return std::unexpected(KeyError::NameDecrypt{});
    return std::string(plain->str());
}

std::expected<std::string, KeyError> NameKey::open_name(const NameContext& context,
                                                        const proto::ids::NameHmac& expected,
                                                        crypto::ByteView name_ct) const {
    auto name = decrypt_name(context, name_ct);
    if (!name) return name;
    // Decryption ties the name to its context; this also ties it to the record listed under that
    // index.
    if (index(context.kind, crypto::as_bytes(*name)) != expected) return std::unexpected(KeyError::NameIndex{});
    return name;
}

}  // namespace zv::keys::name_key
