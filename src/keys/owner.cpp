/*
 * Does the work of a vault's owner: signs requests, bundles and descriptors, opens what is sealed
 * to the owner, and derives the secrets of tokens from the grant key. A token's secret can be
 * recomputed from its id, scope code and allow-list, which is how issued and issued_named
 * recognise a token without a stored record of it. Bundles and children records are checked
 * against the owner's signature before they are unsealed.
 */
#include "keys/owner.hpp"

#include "crypto/sodium.hpp"
#include "keys/bundle.hpp"
#include "keys/kdf.hpp"
#include "keys/random.hpp"
#include "keys/token.hpp"

namespace zv::keys::owner {

// box_pub_ and vault_ are computed from the members box_ and sign_, since the parameters have been
// moved from by then. Members initialise in declaration order, so those two must stay declared
// after the keys they read.
OwnerKeys::OwnerKeys(SigningKey sign, crypto::Secret box, crypto::Secret grant)
    : sign_(std::move(sign)),
      box_(std::move(box)),
      grant_(std::move(grant)),
      box_pub_(x25519_public(box_)),
      vault_(proto::ids::VaultId::from_owner_sign_pub(sign_.public_key().bytes())) {}

proto::ids::Sig64 OwnerKeys::sign(crypto::ByteView message) const { return sign_.sign(message); }

crypto::Secret OwnerKeys::token_secret(const proto::ids::TokenId& token, std::uint8_t scope_code,
                                       const std::optional<std::vector<proto::ids::NameHmac>>& allow_list) const {
    // No allow-list is the empty text; a list, even an empty one, is a 1 and its indexes in order.
    crypto::Bytes allow;
    if (allow_list) {
        allow.push_back(1);
        // Order counts: the same indexes in another order derive another secret, so a later check
        // must pass the list exactly as it was at minting.
        for (const auto& index : *allow_list) allow.insert(allow.end(), index.view().begin(), index.view().end());
    }
    const std::uint8_t code[1] = {scope_code};
    return kdf::derive_labelled(grant_.view(), kdf::k_token_secret,
                                {vault_.view(), token.view(), crypto::ByteView(code, 1), crypto::ByteView(allow)});
}

bool OwnerKeys::issued(const proto::ids::TokenId& token_id, std::uint8_t scope_code,
                       const std::optional<std::vector<proto::ids::NameHmac>>& allow_list,
                       const proto::ids::Key32& box_pub) const {
    const crypto::Secret secret = token_secret(token_id, scope_code, allow_list);
    // Rebuilds the token's keys from the derived secret and compares public box keys, so the
    // caller needs no secret to ask. A different scope code or allow-list derives a different
    // secret and the comparison fails.
    return token::TokenKeys::from_parts(token_id, vault_, secret.view()).box_pub() == box_pub;
}

namespace {

// Each name as its 32-bit big-endian length and its bytes, in the order given.
crypto::Bytes encode_names(const std::vector<std::string>& names) {
    crypto::Bytes out;
    for (const auto& name : names) {
        const auto n = static_cast<std::uint32_t>(name.size());
        // Shifts of 24, 16, 8 and 0 write the length high byte first: "AB" becomes 00 00 00 02 41
        // 42.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

}  // namespace

crypto::Secret OwnerKeys::token_secret_named(const proto::ids::TokenId& token, std::uint8_t scope_code,
                                             const std::vector<std::string>& names) const {
    // A 2 sets these apart from the index form, whose lists start with a 1.
    crypto::Bytes allow{2};
    // The length prefixes keep the boundaries between names in the derivation. Without them the
    // lists AB, C and A, BC would both be 41 42 43 and share one secret.
    const crypto::Bytes encoded = encode_names(names);
    allow.insert(allow.end(), encoded.begin(), encoded.end());
    const std::uint8_t code[1] = {scope_code};
    return kdf::derive_labelled(grant_.view(), kdf::k_token_secret,
                                {vault_.view(), token.view(), crypto::ByteView(code, 1), crypto::ByteView(allow)});
}

bool OwnerKeys::issued_named(const proto::ids::TokenId& token_id, std::uint8_t scope_code,
                             const std::vector<std::string>& names, const proto::ids::Key32& box_pub) const {
    const crypto::Secret secret = token_secret_named(token_id, scope_code, names);
    return token::TokenKeys::from_parts(token_id, vault_, secret.view()).box_pub() == box_pub;
}

crypto::Bytes OwnerKeys::seal_allow_names(const std::vector<std::string>& names) const {
    // The sealed text is the plain name list, without the leading 2 that token_secret_named adds,
    // and open_allow_names parses exactly this layout.
    return crypto::box_seal(box_pub_.bytes(), encode_names(names));
}

std::optional<std::vector<std::string>> OwnerKeys::open_allow_names(crypto::ByteView sealed) const {
    auto opened = crypto::box_seal_open(box_pub_.bytes(), box_, sealed);
    if (!opened) return std::nullopt;
    const crypto::ByteView bytes = opened->view();
    std::vector<std::string> names;
    std::size_t at = 0;
    // Each round takes one length and one name. For AB, C the text is 11 bytes and `at` goes 0, 4,
    // 6, 10, 11. Empty contents skip the loop and give an empty list, which is distinct from
    // nullopt.
    while (at < bytes.size()) {
        // A tail of one to three bytes can't hold a length, so the whole list is refused,
        // including names already read.
        if (bytes.size() - at < 4) return std::nullopt;
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | bytes[at + i];
        at += 4;
        // Compares against what is left instead of computing at + n, so a huge length can't wrap
        // the sum. `at` never passes the end, which keeps the subtraction valid.
        if (bytes.size() - at < n) return std::nullopt;
        names.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), n);
        at += n;
    }
    return names;
}

proto::ids::Sig64 OwnerKeys::sign_bundle(const proto::ids::TokenId& token, std::uint8_t scope_code,
                                         std::uint32_t generation, crypto::ByteView sealed) const {
    return sign(proto::api::bundle_signing_input(vault_, token, scope_code, generation, sealed));
}

proto::sig::SigParams OwnerKeys::sign_request(const proto::sig::RequestParts& request, std::int64_t ts) const {
    crypto::Secret fresh = random::random_bytes<16>();
    proto::sig::SigParams p;
    p.actor = proto::sig::SigActor::owner();
    p.vault = vault_;
    p.ts = ts;
    // The nonce must be in place before signing_input is built, because the signed text takes it
    // from p.
    std::copy(fresh.begin(), fresh.end(), p.nonce.begin());
    std::string text = proto::sig::signing_input(p.actor, vault_, ts, p.nonce, request);
    p.sig = sign(crypto::as_bytes(text));
    return p;
}

std::expected<proto::descriptor::SignedDescriptor, KeyError> OwnerKeys::sign_descriptor(
    const proto::descriptor::Descriptor& descriptor) const {
    // Checked before anything is encoded or signed, so the owner's signature never lands on a
    // descriptor naming another vault.
    if (descriptor.vault_id != vault_)
        return std::unexpected(KeyError::Integrity{
            proto::integrity::IntegrityError::ForeignVault{std::string(proto::descriptor::k_subject_vault_id)}});
    return proto::descriptor::SignedDescriptor{proto::ids::B64(descriptor.encode()),
                                               sign(descriptor.signing_input())};
}

std::expected<bundle::FullBundle, KeyError> OwnerKeys::open_own_bundle(
    const proto::api::SignedBundle& signed_bundle, std::uint32_t generation) const {
    // The owner's bundle belongs to no token, so the zero id stands in both for the signature
    // check and for the bindings inside the box.
    const proto::ids::TokenId zero_token;
    if (auto ok = signed_bundle.verify(sign_pub(), vault_, zero_token, proto::api::k_owner_bundle_code, generation);
        !ok)
        return std::unexpected(KeyError::Integrity{ok.error()});
    auto opened = bundle::open_bundle(box_, signed_bundle.sealed.view(), vault_, zero_token, generation);
    if (!opened) return std::unexpected(opened.error());
    // take_full below is reached only for a full bundle; any other kind is reported with both the
    // wanted and the found name.
    if (opened->kind() != bundle::BundleKind::Full)
        return std::unexpected(KeyError::WrongKind{"full", std::string(bundle::kind_name(opened->kind()))});
    return std::move(*opened).take_full();
}

std::expected<proto::children::ChildrenBlob, KeyError> OwnerKeys::seal_children(
    std::uint64_t version, const proto::children::ChildrenRecord& record) const {
    auto plain = record.to_bytes();
    if (!plain) return std::unexpected(KeyError::Children{plain.error()});
    auto sealed = crypto::box_seal_checked(box_pub_.bytes(), plain->view());
    // Cleared before the sealing result is looked at, so the plaintext is dropped on the failure
    // path as well.
    plain->clear();
    if (!sealed) return std::unexpected(KeyError::Encrypt{std::string(k_sealed_box)});
    // Signs the ciphertext together with the version, so neither can be swapped alone. It has to
    // run before the next line moves the ciphertext out.
    proto::ids::Sig64 sig = sign(proto::children::children_signing_input(vault_, version, *sealed));
    return proto::children::ChildrenBlob{version, proto::ids::B64(std::move(*sealed)), sig};
}

std::expected<proto::children::ChildrenRecord, KeyError> OwnerKeys::open_children(
    const proto::children::ChildrenBlob& blob) const {
    // The signature covers the ciphertext, so a blob the owner didn't sign is refused before any
    // unsealing or parsing.
    if (auto ok = blob.verify(vault_, sign_pub()); !ok) return std::unexpected(KeyError::Integrity{ok.error()});
    auto plain = crypto::box_seal_open(box_pub_.bytes(), box_, blob.ct.view());
    if (!plain) return std::unexpected(KeyError::Unseal{});
    auto record = proto::children::ChildrenRecord::parse(plain->view());
    if (!record) return std::unexpected(KeyError::Children{record.error()});
    return std::move(*record);
}

}  // namespace zv::keys::owner
