/*
 * Runs test vectors against the key code: run picks a handler by construct, the handler picks an
 * operation, reads its inputs and returns the computed values as hex or text in a JSON object.
 * Small readers turn inputs into typed keys, and key_failure maps key errors to the short names
 * that vectors use. Problems with the vector itself, such as an unknown construct or record kind,
 * come back as runner errors, apart from the failures of the code being exercised.
 */
#include "keys/vectors.hpp"

#include <variant>

#include "base/overload.hpp"
#include "keys/kdf.hpp"
#include "keys/token.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/path.hpp"

namespace zv::keys::vectors {

namespace {

using proto::vectors::hex;
using proto::vectors::object;

}  // namespace

Outcome run(std::string_view construct, std::string_view op, const json::Value& inputs) {
    const Inputs in(inputs);
    if (construct == "keys") return keys(op, in);
    if (construct == "names") return names(op, in);
    if (construct == "records") return records(op, in);
    if (construct == "bundles") return bundles(op, in);
    if (construct == "children") return children(op, in);
    if (construct == "signatures") return signatures(op, in);
    if (construct == "descriptors") return descriptors(op, in);
    return Outcome::runner_error("zemlar-vault-keys does not run " + std::string(construct));
}

Read<proto::record::RecordKind> kind(const Inputs& in) {
    // The lines after a ZV_VECTOR_READ dereference the value unchecked, so they count on the macro
    // having returned from the function when the read failed.
    ZV_VECTOR_READ(text, in.str("kind"));
    if (*text == "secret") return proto::record::RecordKind::Secret;
    if (*text == "config") return proto::record::RecordKind::Config;
    return std::unexpected(Outcome::runner_error("no record kind " + proto::path::quote(*text)));
}

Read<node::NodeKey> node(const Inputs& in, std::string_view name) {
    // Reading exactly 32 bytes meets the precondition of NodeKey::from_bytes.
    ZV_VECTOR_READ(bytes, in.fixed(name, 32));
    return node::NodeKey::from_bytes(bytes->view());
}

Read<owner::OwnerKeys> owner_keys(const Inputs& in) {
    // Vectors give the owner as a node key, so the owner's signing, box and grant keys are derived
    // the same way as in normal use.
    ZV_VECTOR_READ(key, node(in, "owner_node_key"));
    return key->owner();
}

Outcome signed_outputs(crypto::ByteView signing_input, const proto::ids::Sig64& sig) {
    json::Value out = object();
    // Giving the signed bytes beside the signature lets a mismatch be traced to either the
    // encoding or the signing.
    out["signing_input"] = hex(signing_input);
    out["sig"] = hex(sig.view());
    return Outcome::success(std::move(out));
}

json::Value bundle_outputs(const bundle::Bundle& b) {
    json::Value out = object();
    out["kind"] = std::string(bundle::kind_name(b.kind()));
    out["name_key"] = hex(b.name_key().bytes().view());
    // The keys from here on depend on the bundle's kind. One that is absent is a null pointer and
    // its field is left out of the object, not written as empty.
    if (const auto* k = b.secret_key()) out["vault_sk"] = hex(k->view());
    if (const auto* k = b.config_key()) out["config_sk"] = hex(k->view());
    if (const auto* w = b.secret_writer()) out["secret_writer"] = hex(w->seed().view());
    if (const auto* w = b.config_writer()) out["config_writer"] = hex(w->seed().view());
    return out;
}

std::string_view key_failure(const KeyError& error) {
    using E = KeyError;
    // The overload has one lambda per error type and no catch-all, so a new KeyError alternative
    // needs its own lambda here before this compiles. Several types share a name on purpose: a
    // failed unseal and a failed name decryption both read decrypt_failed.
    return std::visit(
        base::Overload{
            [](const E::Format& e) { return proto::vectors::format_failure(e.error); },
            [](const E::Integrity& e) { return proto::vectors::integrity_failure(e.error); },
            [](const E::Unseal&) { return std::string_view("decrypt_failed"); },
            [](const E::VersionNotKnown&) { return std::string_view("unknown_version"); },
            [](const E::KindNotKnown&) { return std::string_view("unknown_kind"); },
            [](const E::BadLength&) { return std::string_view("bad_length"); },
            [](const E::ShortHeader&) { return std::string_view("truncated"); },
            [](const E::NoKind&) { return std::string_view("unknown_kind"); },
            [](const E::Mismatch& e) {
                if (e.field == BundleField::VaultId) return std::string_view("vault_mismatch");
                if (e.field == BundleField::TokenId) return std::string_view("token_mismatch");
                // Reached for every field other than the two above, so a new BundleField would be
                // reported as a generation mismatch unless it gets its own line.
                return std::string_view("generation_mismatch");
            },
            [](const E::WrongKind&) { return std::string_view("kind_mismatch"); },
            [](const E::NameDecrypt&) { return std::string_view("decrypt_failed"); },
            [](const E::NameIndex&) { return std::string_view("name_mismatch"); },
            [](const E::Children& e) {
                using C = proto::children::ChildrenError;
                // Only an unsupported version is told apart; the other faults of a children record
                // share bad_encoding.
                return std::string_view(e.error.get_if<C::UnsupportedVersion>() ? "unknown_version"
                                                                                 : "bad_encoding");
            },
            [](const E::Encrypt&) { return std::string_view("encrypt_failed"); },
        },
        error.variant());
}

Outcome keys(std::string_view op, const Inputs& in) {
    if (op == "hkdf") {
        ZV_VECTOR_READ(label, in.str("label"));
        ZV_VECTOR_READ(data, in.hex("data"));
        ZV_VECTOR_READ(ikm, in.hex("ikm"));
        // Builds the info frame by hand and calls derive32 directly, so the vector can check the
        // framing and the derived key separately.
        const crypto::Bytes info = proto::frame::frame(*label, {data->view()});
        const crypto::Secret okm = kdf::derive32(ikm->view(), info);
        json::Value out = object();
        out["info"] = hex(info);
        out["okm"] = hex(okm.view());
        return Outcome::success(std::move(out));
    }
    if (op == "node") {
        ZV_VECTOR_READ(text, in.str("path"));
        const auto path = proto::path::EnvPath::parse(*text);
        // A path that doesn't parse is a fault in the vector, so it is a runner error and not a
        // result.
        if (!path) return Outcome::runner_error(path.error().message());
        ZV_VECTOR_READ(root, node(in, "root_key"));
        const auto& segments = path->segments();
        // The first segment names the root, whose key is given, so descent starts at the second: a
        // path of three segments takes two child steps and a path of one returns the root key
        // itself. subspan(1) needs at least one segment, which this leaves to EnvPath::parse.
        const node::NodeKey key = root->descend(std::span(segments).subspan(1));
        const owner::OwnerKeys owner = key.owner();
        const crypto::Secret key_text = key.to_text();
        json::Value out = object();
        out["node_key"] = hex(key.view());
        // The node-key text goes under its own prefix, without the closing underscore.
        const std::string_view prefix = proto::codec::k_key_prefix;
        // Dropping the last character of the prefix gives the field name, so the field follows the
        // constant if the prefix changes.
        out[std::string(prefix.substr(0, prefix.size() - 1))] = std::string(key_text.str());
        out["owner_sign_seed"] = hex(owner.signing_key().seed().view());
        out["owner_sign_pub"] = hex(owner.sign_pub().view());
        out["owner_box_secret"] = hex(owner.box().view());
        out["owner_box_pub"] = hex(owner.box_pub().view());
        out["vault_id"] = owner.vault().to_hex();
        return Outcome::success(std::move(out));
    }
    if (op == "token") {
        ZV_VECTOR_READ(token_id, in.arr<16>("token_id"));
        ZV_VECTOR_READ(secret, in.fixed("secret", 32));
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        // The vault id takes no part in deriving the keys; it matters here for the token text.
        const auto t =
            token::TokenKeys::from_parts(proto::ids::TokenId(*token_id), proto::ids::VaultId(*vault_id), secret->view());
        const crypto::Secret text = t.token_string();
        json::Value out = object();
        out["token"] = std::string(text.str());
        out["auth_seed"] = hex(t.auth().seed().view());
        out["auth_pub"] = hex(t.auth_pub().view());
        out["box_secret"] = hex(t.box().view());
        out["box_pub"] = hex(t.box_pub().view());
        return Outcome::success(std::move(out));
    }
    if (op == "vault_id") {
        ZV_VECTOR_READ(pub, in.arr<32>("owner_sign_pub"));
        json::Value out = object();
        // Needs just the public key, so the id can be checked without any owner secret.
        out["vault_id"] = proto::ids::VaultId::from_owner_sign_pub(*pub).to_hex();
        return Outcome::success(std::move(out));
    }
    if (op == "name_keys") {
        ZV_VECTOR_READ(name_key, in.hex("name_key"));
        // NameKey offers no access to its index key, so both subkeys are derived here with the
        // labels its constructor uses. A change to that constructor has to be repeated here, or
        // this operation would go on checking the former derivation.
        const crypto::Secret index_key = kdf::derive_labelled(name_key->view(), kdf::k_name_index);
        const crypto::Secret enc_key = kdf::derive_labelled(name_key->view(), kdf::k_name_enc);
        json::Value out = object();
        out["index_key"] = hex(index_key.view());
        out["enc_key"] = hex(enc_key.view());
        return Outcome::success(std::move(out));
    }
    // Reached when no branch above matched, since each of them returns.
    return proto::vectors::unknown_op("keys", op);
}

}  // namespace zv::keys::vectors
