#include "keys/owner.hpp"

#include "crypto/sodium.hpp"
#include "keys/bundle.hpp"
#include "keys/random.hpp"

namespace zv::keys::owner {

OwnerKeys::OwnerKeys(SigningKey sign, crypto::Secret box)
    : sign_(std::move(sign)),
      box_(std::move(box)),
      box_pub_(x25519_public(box_)),
      vault_(proto::ids::VaultId::from_owner_sign_pub(sign_.public_key().bytes())) {}

proto::ids::Sig64 OwnerKeys::sign(crypto::ByteView message) const { return sign_.sign(message); }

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
    std::copy(fresh.begin(), fresh.end(), p.nonce.begin());
    std::string text = proto::sig::signing_input(p.actor, vault_, ts, p.nonce, request);
    p.sig = sign(crypto::as_bytes(text));
    return p;
}

std::expected<proto::descriptor::SignedDescriptor, KeyError> OwnerKeys::sign_descriptor(
    const proto::descriptor::Descriptor& descriptor) const {
    if (descriptor.vault_id != vault_)
        return std::unexpected(KeyError::Integrity{
            proto::integrity::IntegrityError::ForeignVault{"descriptor's vault id"}});
    return proto::descriptor::SignedDescriptor{proto::ids::B64(descriptor.encode()),
                                               sign(descriptor.signing_input())};
}

std::expected<bundle::FullBundle, KeyError> OwnerKeys::open_own_bundle(
    const proto::api::SignedBundle& signed_bundle, std::uint32_t generation) const {
    const proto::ids::TokenId zero_token;
    if (auto ok = signed_bundle.verify(sign_pub(), vault_, zero_token, proto::api::k_owner_bundle_code, generation);
        !ok)
        return std::unexpected(KeyError::Integrity{ok.error()});
    auto opened = bundle::open_bundle(box_, signed_bundle.sealed.view(), vault_, zero_token, generation);
    if (!opened) return std::unexpected(opened.error());
    if (opened->kind() != bundle::BundleKind::Full)
        return std::unexpected(KeyError::WrongKind{"full", std::string(bundle::kind_name(opened->kind()))});
    return std::move(*opened).take_full();
}

std::expected<proto::children::ChildrenBlob, KeyError> OwnerKeys::seal_children(
    std::uint64_t version, const proto::children::ChildrenRecord& record) const {
    auto plain = record.to_bytes();
    if (!plain) return std::unexpected(KeyError::Children{plain.error()});
    auto sealed = crypto::box_seal_checked(box_pub_.bytes(), plain->view());
    plain->clear();
    if (!sealed) return std::unexpected(KeyError::Encrypt{std::string(k_sealed_box)});
    proto::ids::Sig64 sig = sign(proto::children::children_signing_input(vault_, version, *sealed));
    return proto::children::ChildrenBlob{version, proto::ids::B64(std::move(*sealed)), sig};
}

std::expected<proto::children::ChildrenRecord, KeyError> OwnerKeys::open_children(
    const proto::children::ChildrenBlob& blob) const {
    if (auto ok = blob.verify(vault_, sign_pub()); !ok) return std::unexpected(KeyError::Integrity{ok.error()});
    auto plain = crypto::box_seal_open(box_pub_.bytes(), box_, blob.ct.view());
    if (!plain) return std::unexpected(KeyError::Unseal{});
    auto record = proto::children::ChildrenRecord::parse(plain->view());
    if (!record) return std::unexpected(KeyError::Children{record.error()});
    return std::move(*record);
}

}  // namespace zv::keys::owner
