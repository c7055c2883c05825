// A node's child list: its canonical plaintext, the owner's signature and the opening of a blob.
#include "keys/owner.hpp"
#include "keys/vectors.hpp"
#include "proto/children.hpp"

namespace zv::keys::vectors {

namespace {

using proto::children::ChildrenError;
using proto::children::ChildrenRecord;

// The record as its writer puts it, as the single output "plaintext".
Outcome canonical(const ChildrenRecord& record) {
    // The record is written afresh and the input text is not echoed, so parse, encode and open all
    // end in the writer's own form.
    const auto bytes = record.to_bytes();
    if (!bytes) return Outcome::runner_error(bytes.error().message());
    json::Value out = proto::vectors::object();
    out["plaintext"] = std::string(bytes->str());
    return Outcome::success(std::move(out));
}

// Only an unsupported version keeps a name of its own; every other parse error is reported as
// "bad_encoding".
std::string_view parse_failure(const ChildrenError& e) {
    return e.get_if<ChildrenError::UnsupportedVersion>() ? "unknown_version" : "bad_encoding";
}

}  // namespace

Outcome children(std::string_view op, const Inputs& in) {
    if (op == "parse") {
        ZV_VECTOR_READ(text, in.str("plaintext"));
        const auto record = ChildrenRecord::parse(crypto::as_bytes(*text));
        if (!record) return Outcome::failure(parse_failure(record.error()));
        return canonical(*record);
    }
    if (op == "encode") {
        ZV_VECTOR_READ(entries, in.get("children"));
        // The given list is wrapped as a version 1 document and sent through the same parser as
        // the "parse" op, so it meets the same rules as text that was read.
        json::Value document = proto::vectors::object();
        document["v"] = 1;
        document["children"] = **entries;
        std::string text;
        // dump throws when a value cannot be written as text. Catching it here ends this one case
        // with a runner error and does not unwind the whole run.
        try {
            text = document.dump();
        } catch (const json::Value::exception& e) {
            return Outcome::runner_error(e.what());
        }
        const auto record = ChildrenRecord::parse(crypto::as_bytes(text));
        // The parser's refusal is a failure under "parse", where it is the result being tested,
        // but a runner error here, where it means the case gave an unusable list.
        if (!record) return Outcome::runner_error(record.error().message());
        return canonical(*record);
    }
    if (op == "sign") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(version, in.u64("version"));
        ZV_VECTOR_READ(ct, in.hex("ct"));
        // The vault id comes from the owner keys and is not an input. The same buffer is signed
        // and put out, so the two outputs cannot drift apart.
        const crypto::Bytes input = proto::children::children_signing_input(owner->vault(), *version, ct->view());
        return signed_outputs(input, owner->sign(input));
    }
    if (op == "open") {
        ZV_VECTOR_READ(owner, owner_keys(in));
        ZV_VECTOR_READ(version, in.u64("version"));
        ZV_VECTOR_READ(ct, in.hex("ct"));
        ZV_VECTOR_READ(sig, in.arr<64>("sig"));
        const proto::children::ChildrenBlob blob{*version, proto::ids::B64(ct->view()), proto::ids::Sig64(*sig)};
        // The version and signature go in with the ciphertext as one blob. Errors come back as key
        // errors, so key_failure names them and not parse_failure.
        const auto record = owner->open_children(blob);
        if (!record) return Outcome::failure(key_failure(record.error()));
        return canonical(*record);
    }
    return proto::vectors::unknown_op("children", op);
}

}  // namespace zv::keys::vectors
