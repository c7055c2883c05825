// Opening sealed, owner-signed key bundles: by the owner, by a token, and a re-rooted child's key.
#include "keys/bundle.hpp"
#include "keys/token.hpp"
#include "keys/vectors.hpp"
#include "proto/api_bundle.hpp"
#include "proto/api_scope.hpp"
#include "proto/descriptor.hpp"

namespace zv::keys::vectors {

namespace {

using proto::vectors::hex;
using proto::vectors::object;

// "sealed", then "sig".
Read<proto::api::SignedBundle> signed_bundle(const Inputs& in) {
    // The order of the reads matters: when both fields are unusable, the case ends on "sealed".
    ZV_VECTOR_READ(sealed, in.hex("sealed"));
    ZV_VECTOR_READ(sig, in.arr<64>("sig"));
    // Nothing is verified here. The signature travels beside the sealed bytes to open_own_bundle
    // or open_bundle.
    return proto::api::SignedBundle{proto::ids::B64(sealed->view()), proto::ids::Sig64(*sig)};
}

// The public keys a descriptor pins for the bundle's generation; the rest of it is not consulted.
Read<proto::descriptor::Descriptor> descriptor_keys(const json::Value& value) {
    // The nested object gets an Inputs of its own, so these names are looked up inside the
    // descriptor and not in the case around it, which has a "generation" too.
    const Inputs in(value);
    ZV_VECTOR_READ(generation, in.u32("generation"));
    ZV_VECTOR_READ(vault_pub, in.arr<32>("vault_pub"));
    ZV_VECTOR_READ(config_pub, in.arr<32>("config_pub"));
    ZV_VECTOR_READ(secret_writer_pub, in.arr<32>("secret_writer_pub"));
    ZV_VECTOR_READ(config_writer_pub, in.arr<32>("config_writer_pub"));
    // The vault id, previous hash and creation time are left as default construction makes them,
    // so this value serves only for the key comparison and must not be encoded, hashed or signed.
    proto::descriptor::Descriptor d;
    d.generation = *generation;
    d.vault_pub = proto::ids::Key32(*vault_pub);
    d.config_pub = proto::ids::Key32(*config_pub);
    d.secret_writer_pub = proto::ids::Key32(*secret_writer_pub);
    d.config_writer_pub = proto::ids::Key32(*config_writer_pub);
    return d;
}

}  // namespace

Outcome bundles(std::string_view op, const Inputs& in) {
    if (op == "open_owner") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(signed_b, signed_bundle(in));
        ZV_VECTOR_READ(generation, in.u32("generation"));
        // The generation comes from the case and is handed to the open call, not taken from the
        // opened bundle.
        auto full = owner->open_own_bundle(*signed_b, *generation);
        if (!full) return Outcome::failure(key_failure(full.error()));
        // Wrapped as a general Bundle so that the owner and token paths share bundle_outputs.
        return Outcome::success(bundle_outputs(bundle::Bundle(std::move(*full))));
    }
    if (op == "open_child") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(sealed, in.hex("sealed"));
        // A child key arrives without a signature or a generation: the owner's box key, the sealed
        // bytes and the owner's vault id are all that goes into opening it.
        const auto child = bundle::open_child_key(owner->box(), sealed->view(), owner->vault());
        if (!child) return Outcome::failure(key_failure(child.error()));
        json::Value out = object();
        out["node_key"] = hex(child->view());
        return Outcome::success(std::move(out));
    }
    if (op == "open_token") {
        ZV_VECTOR_READ(token_id, in.arr<16>("token_id"));
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        ZV_VECTOR_READ(secret, in.fixed("token_secret", 32));
        const auto token =
            token::TokenKeys::from_parts(proto::ids::TokenId(*token_id), proto::ids::VaultId(*vault_id), secret->view());
        ZV_VECTOR_READ(scope_word, in.str("scope"));
        const auto scope = proto::api::Scope::parse(*scope_word);
        // An unknown word is a fault in the case itself, so it is a runner error and not a failure
        // that a vector could expect.
        if (!scope) return Outcome::runner_error("an unknown scope in the inputs");
        ZV_VECTOR_READ(signed_b, signed_bundle(in));
        ZV_VECTOR_READ(owner_sign_pub, in.arr<32>("owner_sign_pub"));
        ZV_VECTOR_READ(generation, in.u32("generation"));
        const auto opened = token.open_bundle(*signed_b, proto::ids::Key32(*owner_sign_pub), *scope, *generation);
        if (!opened) return Outcome::failure(key_failure(opened.error()));
        // Present in any form, null included, the descriptor is checked.
        if (const auto present = in.get("descriptor")) {
            ZV_VECTOR_READ(d, descriptor_keys(**present));
            // This runs only after a successful open, so a bundle that does not open reports its
            // key failure whatever the descriptor holds. matches gives a plain yes or no, hence
            // the failure name written out here.
            if (!opened->matches(*d)) return Outcome::failure("descriptor_mismatch");
        }
        return Outcome::success(bundle_outputs(*opened));
    }
    return proto::vectors::unknown_op("bundles", op);
}

}  // namespace zv::keys::vectors
