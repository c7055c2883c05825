/*
 * Runs envelope vectors: an operation word and JSON inputs go in, and either output fields or a
 * short failure word comes out. run picks the operation, context gathers the record fields that
 * encode and open share, and seal_failure turns errors into words. A runner error is kept apart
 * from a failure: it means the vector could not be run, not that the envelope code refused it.
 */
#include "seal/vectors.hpp"

#include <optional>
#include <variant>

#include "base/overload.hpp"
#include "keys/vectors.hpp"

namespace zv::seal::vectors {

namespace {

using proto::vectors::hex;
using proto::vectors::object;

// Reports the case alone and drops the byte or length, so unknown versions 2 and 9 give the same
// word. There is no catch-all, so a new fault needs a word before this compiles.
std::string_view fault_failure(const envelope::EnvelopeFault& fault) {
    using F = envelope::EnvelopeFault;
    return std::visit(base::Overload{
                          [](const F::VersionNotKnown&) { return std::string_view("unknown_version"); },
                          [](const F::KindNotKnown&) { return std::string_view("unknown_kind"); },
                          [](const F::FormatNotKnown&) { return std::string_view("unknown_format"); },
                          [](const F::Truncated&) { return std::string_view("truncated"); },
                          [](const F::NameLength&) { return std::string_view("bad_length"); },
                          [](const F::NameNotUtf8&) { return std::string_view("bad_encoding"); },
                      },
                      fault.variant());
}

// A missing format goes to encode_envelope as nullopt; whether it suits the kind is not checked
// here.
Outcome encode(const Inputs& in) {
    std::optional<envelope::ConfigFormat> format;
    ZV_VECTOR_READ(format_word, in.opt_str("format"));
    // Two layers: the first dereference reaches the read value, the second the word itself, which
    // the inputs may omit.
    if (*format_word) {
        format = envelope::ConfigFormat::parse(**format_word);
        // A bad word is a mistake in the vector, so it must not look like a refusal by the
        // encoder.
        if (!format) return Outcome::runner_error("an unknown format in the inputs");
    }
    ZV_VECTOR_READ(kind, keys::vectors::kind(in));
    ZV_VECTOR_READ(ctx, context(in));
    ZV_VECTOR_READ(name, in.str("name"));
    ZV_VECTOR_READ(body, in.hex("body"));
    const auto plaintext = envelope::encode_envelope(*kind, format, *ctx, crypto::as_bytes(*name), body->view());
    if (!plaintext) return Outcome::failure(seal_failure(plaintext.error()));
    json::Value out = object();
    out["plaintext"] = hex(plaintext->view());
    return Outcome::success(std::move(out));
}

// Takes no key and no context: it reports the fields found in the plaintext and compares none of
// them with a record.
Outcome decode(const Inputs& in) {
    ZV_VECTOR_READ(plaintext, in.hex("plaintext"));
    const auto d = envelope::decode_envelope(plaintext->view());
    if (!d) return Outcome::failure(seal_failure(d.error()));
    json::Value out = object();
    out["kind"] = std::string(proto::record::to_string(d->kind));
    // Both branches are json::Value so that the conditional has one type; without a format the
    // field is null.
    out["format"] = d->format ? json::Value(d->format->to_string()) : json::Value();
    out["vault_id"] = d->vault_id.to_hex();
    out["generation"] = d->generation;
    out["version"] = d->version;
    // Kept as the two's complement bits of a signed time.
    out["written_at"] = static_cast<std::int64_t>(d->written_at);
    out["name"] = d->name;
    out["body"] = hex(d->value.view());
    return Outcome::success(std::move(out));
}

// The key is read from "secret_key" for configs as well; open_as alone decides how the value is
// opened.
Outcome open(const Inputs& in) {
    ZV_VECTOR_READ(key, in.fixed("secret_key", 32));
    ZV_VECTOR_READ(ctx, context(in));
    ZV_VECTOR_READ(name, in.str("name"));
    ZV_VECTOR_READ(value_ct, in.hex("value_ct"));
    ZV_VECTOR_READ(open_as, in.str("open_as"));
    json::Value out = object();
    if (*open_as == "secret") {
        const auto opened = envelope::open_value(key->view(), *ctx, *name, value_ct->view());
        if (!opened) return Outcome::failure(seal_failure(opened.error()));
        out["body"] = hex(opened->value.view());
        // Set to null so that both branches give an output with the same two fields.
        out["format"] = nullptr;
    } else {
        // Any other word opens the value as a config.
        const auto opened = envelope::open_config(key->view(), *ctx, *name, value_ct->view());
        if (!opened) return Outcome::failure(seal_failure(opened.error()));
        out["body"] = hex(opened->body.view());
        out["format"] = opened->format.to_string();
    }
    return Outcome::success(std::move(out));
}

}  // namespace

Outcome run(std::string_view construct, std::string_view op, const json::Value& inputs) {
    // Checked before the operation, so a foreign construct gives a runner error even when its
    // operation word is known here.
    if (construct != "envelopes")
        return Outcome::runner_error("zemlar-vault-seal does not run " + std::string(construct));
    const Inputs in(inputs);
    if (op == "encode") return encode(in);
    if (op == "decode") return decode(in);
    if (op == "open") return open(in);
    return proto::vectors::unknown_op("envelopes", op);
}

// Visible outside this file's unnamed namespace, unlike the operations. Returns a Read, so a
// missing or ill-typed field reaches the caller as a failed read.
Read<envelope::EnvelopeContext> context(const Inputs& in) {
    ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
    ZV_VECTOR_READ(generation, in.u32("generation"));
    ZV_VECTOR_READ(version, in.u64("version"));
    ZV_VECTOR_READ(written_at, in.i64("written_at"));
    // The signed time is carried as its unsigned bits: -1 becomes 2^64 - 1, and the cast in decode
    // turns it back into -1.
    return envelope::EnvelopeContext{proto::ids::VaultId(*vault_id), *generation, *version,
                                     static_cast<std::uint64_t>(*written_at)};
}

// The words do not tell layers apart: NotAge shares "unknown_version" with an envelope's unknown
// version byte, and NameTooLong shares "bad_length" with a bad name length. The generic handler is
// chosen only where no exact one exists, so a new error case compiles and reports as unmapped.
std::string_view seal_failure(const SealError& error) {
    using E = SealError;
    return std::visit(base::Overload{
                          [](const E::NotAge&) { return std::string_view("unknown_version"); },
                          [](const E::Decrypt&) { return std::string_view("decrypt_failed"); },
                          [](const E::Envelope& e) { return fault_failure(e.fault); },
                          [](const E::NameSwapped&) { return std::string_view("name_mismatch"); },
                          [](const E::EnvelopeMismatch& e) {
                              using F = envelope::EnvelopeField;
                              if (e.field == F::Version) return std::string_view("version_mismatch");
                              if (e.field == F::VaultId) return std::string_view("vault_mismatch");
                              if (e.field == F::Generation) return std::string_view("generation_mismatch");
                              // Stands for WriteTime, but a field added to the enum would also end
                              // here unless it gets its own test above.
                              return std::string_view("written_at_mismatch");
                          },
                          [](const E::NameTooLong&) { return std::string_view("bad_length"); },
                          [](const E::KindSwapped&) { return std::string_view("kind_mismatch"); },
                          [](const E::Key& e) { return keys::vectors::key_failure(e.error); },
                          [](const E::Integrity& e) { return proto::vectors::integrity_failure(e.error); },
                          // A bad recipient key, age failing to encrypt, another generation, a
                          // rotation without the token list, a foreign token, an unsupported operation.
                          [](const auto&) { return std::string_view("unmapped seal error"); },
                      },
                      error.variant());
}

}  // namespace zv::seal::vectors
