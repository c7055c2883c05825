// Every signature the system makes, and the exact bytes or text each one covers.
#include <optional>

#include "keys/token.hpp"
#include "keys/vectors.hpp"
#include "proto/api_bundle.hpp"
#include "proto/children.hpp"
#include "proto/descriptor.hpp"
#include "proto/integrity.hpp"
#include "proto/sig.hpp"

namespace zv::keys::vectors {

namespace {

using proto::vectors::hex;
using proto::vectors::object;

// Splits a header into its fields without checking the signature: no request or public key is
// read, and the signature goes out as it was parsed.
Outcome header(const Inputs& in) {
    ZV_VECTOR_READ(text, in.str("header"));
    const auto params = proto::sig::SigParams::parse(*text);
    if (!params) {
        // Only a bad version has a name of its own; all other parse errors count as bad encoding.
        if (params.error().get_if<proto::sig::SigError::BadVersion>()) return Outcome::failure("unknown_version");
        return Outcome::failure("bad_encoding");
    }
    json::Value out = object();
    // The token id is present only when the actor is a token, so this one value decides both
    // outputs. For the owner, "token" is still written, as a null, and is not left out.
    const auto& token = params->actor.token_id();
    out["actor"] = token ? "token" : "owner";
    out["token"] = token ? json::Value(token->to_hex()) : json::Value();
    out["vault_id"] = params->vault.to_hex();
    out["ts"] = params->ts;
    out["nonce"] = hex(params->nonce);
    out["sig"] = hex(params->sig.view());
    return Outcome::success(std::move(out));
}

// Builds what a client would send: it gathers the request parts, picks the signer, makes the text
// to sign, signs it and renders the header from the completed parameters.
Outcome request(const Inputs& in) {
    ZV_VECTOR_READ(body, in.hex("body"));
    ZV_VECTOR_READ(method, in.str("method"));
    ZV_VECTOR_READ(path, in.str("path"));
    ZV_VECTOR_READ(if_match, in.opt_str("if_match"));
    ZV_VECTOR_READ(if_none_match, in.opt_str("if_none_match"));
    ZV_VECTOR_READ(ts, in.i64("ts"));
    ZV_VECTOR_READ(nonce, in.arr<16>("nonce"));
    ZV_VECTOR_READ(signer, in.str("signer"));

    const proto::sig::RequestParts parts{*method, *path, body->view(), *if_match, *if_none_match};
    proto::sig::SigParams params;
    params.ts = *ts;
    params.nonce = *nonce;
    // Exactly one of these two is filled by the branch below, and the signing step relies on that:
    // with no owner it uses the token without a further test.
    std::optional<owner::OwnerKeys> owner;
    std::optional<token::TokenKeys> token;
    if (*signer == "owner") {
        // The node key is read as "node_key" here, while the other owner ops go through
        // owner_keys.
        ZV_VECTOR_READ(key, node(in, "node_key"));
        owner.emplace(key->owner());
        params.actor = proto::sig::SigActor::owner();
        // An owner's vault id follows from its key, while a token's must be given as an input.
        params.vault = owner->vault();
    } else {
        // Any other signer word is a token.
        ZV_VECTOR_READ(token_id, in.arr<16>("token_id"));
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        ZV_VECTOR_READ(secret, in.fixed("token_secret", 32));
        token.emplace(token::TokenKeys::from_parts(proto::ids::TokenId(*token_id), proto::ids::VaultId(*vault_id),
                                                   secret->view()));
        params.actor = proto::sig::SigActor::token(token->token_id());
        params.vault = token->vault_id();
    }
    // The order is fixed: the actor and vault must be set before the text is made, the signature
    // is made over that text, and the header comes last because it carries the signature.
    const std::string text = proto::sig::signing_input(params.actor, params.vault, params.ts, params.nonce, parts);
    params.sig = owner ? owner->sign(crypto::as_bytes(text)) : token->sign_raw(crypto::as_bytes(text));
    json::Value out = object();
    out["signing_input"] = text;
    out["sig"] = hex(params.sig.view());
    out["header"] = params.to_header_value();
    return Outcome::success(std::move(out));
}

}  // namespace

Outcome signatures(std::string_view op, const Inputs& in) {
    if (op == "verify") {
        ZV_VECTOR_READ(public_key, in.arr<32>("public_key"));
        ZV_VECTOR_READ(message, in.hex("message"));
        ZV_VECTOR_READ(sig, in.arr<64>("sig"));
        // The message is checked exactly as given, with no framing added here, so this tests the
        // bare Ed25519 check.
        const auto ok = proto::integrity::verify_ed25519(proto::ids::Key32(*public_key), message->view(),
                                                         proto::ids::Sig64(*sig), "vector");
        if (!ok) return Outcome::failure(proto::vectors::integrity_failure(ok.error()));
        return Outcome::success(object());
    }
    if (op == "report") {
        ZV_VECTOR_READ(token_id, in.arr<16>("token_id"));
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        ZV_VECTOR_READ(secret, in.fixed("token_secret", 32));
        ZV_VECTOR_READ(ts, in.i64("ts"));
        const auto token =
            token::TokenKeys::from_parts(proto::ids::TokenId(*token_id), proto::ids::VaultId(*vault_id), secret->view());
        const crypto::Bytes input = proto::api::report_signing_input(token.token_id(), *ts);
        // The time is signed in the call above and unsigned in this one. The cast keeps the bits,
        // so -1 goes in as 18446744073709551615.
        return signed_outputs(input, token.sign_report(static_cast<std::uint64_t>(*ts)));
    }
    if (op == "bundle") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(token_id, in.arr<16>("token_id"));
        // The scope is a number here and does not pass through Scope::parse, unlike the scope word
        // in the "open_token" op.
        ZV_VECTOR_READ(scope_code, in.u8("scope_code"));
        ZV_VECTOR_READ(generation, in.u32("generation"));
        ZV_VECTOR_READ(sealed, in.hex("sealed"));
        const proto::ids::TokenId token(*token_id);
        // sign_bundle takes the parts and not these bytes, so both calls must be given the same
        // vault, token, scope code, generation and sealed bytes; otherwise the two outputs would
        // not belong together.
        const crypto::Bytes input =
            proto::api::bundle_signing_input(owner->vault(), token, *scope_code, *generation, sealed->view());
        return signed_outputs(input, owner->sign_bundle(token, *scope_code, *generation, sealed->view()));
    }
    if (op == "header") return header(in);
    if (op == "request") return request(in);
    // Reads the same inputs and gives the same outputs as the "sign" op in children.
    if (op == "children") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(version, in.u64("version"));
        ZV_VECTOR_READ(ct, in.hex("ct"));
        const crypto::Bytes input = proto::children::children_signing_input(owner->vault(), *version, ct->view());
        return signed_outputs(input, owner->sign(input));
    }
    if (op == "descriptor") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(bytes, in.hex("descriptor"));
        const auto d = proto::descriptor::Descriptor::decode(bytes->view());
        // Undecodable bytes are a runner error, while a descriptor the owner refuses to sign is a
        // failure, since that refusal is what a case can test.
        if (!d) return Outcome::runner_error(d.error().message());
        // The owner signs only its own vault's descriptors; another vault's is refused unsigned.
        const auto signed_d = owner->sign_descriptor(*d);
        if (!signed_d) return Outcome::failure(key_failure(signed_d.error()));
        return signed_outputs(d->signing_input(), signed_d->sig);
    }
    return proto::vectors::unknown_op("signatures", op);
}

}  // namespace zv::keys::vectors
