// Record names (their index, associated data and opening) and record signatures.
#include <optional>

#include "keys/name_key.hpp"
#include "keys/vectors.hpp"
#include "keys/writer.hpp"
#include "proto/record.hpp"

namespace zv::keys::vectors {

namespace {

using proto::vectors::hex;
using proto::vectors::object;

// The record a signature covers, from its eight inputs in order.
Read<proto::record::RecordContext> record_context(const Inputs& in) {
    ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
    ZV_VECTOR_READ(generation, in.u32("generation"));
    ZV_VECTOR_READ(record_kind, kind(in));
    ZV_VECTOR_READ(name_index, in.arr<32>("name_index"));
    ZV_VECTOR_READ(version, in.u64("version"));
    ZV_VECTOR_READ(written_at, in.i64("written_at"));
    ZV_VECTOR_READ(name_ct, in.hex("name_ct"));
    ZV_VECTOR_READ(value_ct, in.opt_hex("value_ct"));
    // An absent value stays an empty optional and does not become zero bytes, so make can tell a
    // record without a value from one whose value has no length. The view borrows from value_ct,
    // which lives until this function returns.
    std::optional<crypto::ByteView> value;
    if (*value_ct) value = (*value_ct)->view();
    return proto::record::RecordContext::make(proto::ids::VaultId(*vault_id), *generation, *record_kind,
                                              proto::ids::NameHmac(*name_index), *version, *written_at,
                                              name_ct->view(), value);
}

}  // namespace

Outcome names(std::string_view op, const Inputs& in) {
    if (op == "aad") {
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        ZV_VECTOR_READ(generation, in.u32("generation"));
        ZV_VECTOR_READ(record_kind, kind(in));
        // This is the same context, built from the same three inputs, that the "open" op passes to
        // open_name, so a case can check the associated data on its own.
        const name_key::NameContext context{proto::ids::VaultId(*vault_id), *generation, *record_kind};
        json::Value out = object();
        out["aad"] = hex(context.aad());
        return Outcome::success(std::move(out));
    }
    if (op == "index") {
        ZV_VECTOR_READ(key, in.fixed("name_key", 32));
        ZV_VECTOR_READ(record_kind, kind(in));
        ZV_VECTOR_READ(name, in.str("name"));
        // Only the key, the kind and the bytes of the name go into the index. No vault id or
        // generation is read, unlike for "aad" and "open", and the name is used as given, with no
        // change of case or form here.
        const auto index = name_key::NameKey::from_bytes(key->view()).index(*record_kind, crypto::as_bytes(*name));
        json::Value out = object();
        out["index"] = index.to_hex();
        return Outcome::success(std::move(out));
    }
    if (op == "open") {
        ZV_VECTOR_READ(key, in.fixed("name_key", 32));
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        ZV_VECTOR_READ(generation, in.u32("generation"));
        ZV_VECTOR_READ(record_kind, kind(in));
        ZV_VECTOR_READ(index, in.arr<32>("index"));
        ZV_VECTOR_READ(name_ct, in.hex("name_ct"));
        const name_key::NameContext context{proto::ids::VaultId(*vault_id), *generation, *record_kind};
        // The index is passed beside the ciphertext and comes from the case; it is not computed
        // here from the opened name.
        const auto name = name_key::NameKey::from_bytes(key->view())
                              .open_name(context, proto::ids::NameHmac(*index), name_ct->view());
        if (!name) return Outcome::failure(key_failure(name.error()));
        json::Value out = object();
        out["name"] = *name;
        return Outcome::success(std::move(out));
    }
    return proto::vectors::unknown_op("names", op);
}

Outcome records(std::string_view op, const Inputs& in) {
    if (op == "verify") {
        // The record's own inputs are read first, so a fault in them is reported before one in the
        // public key or signature.
        ZV_VECTOR_READ(context, record_context(in));
        ZV_VECTOR_READ(writer_pub, in.arr<32>("writer_pub"));
        ZV_VECTOR_READ(sig, in.arr<64>("sig"));
        const auto ok = context->verify(proto::ids::Key32(*writer_pub), proto::ids::Sig64(*sig));
        // Verifying a record gives an integrity error, while opening a name gives a key error, so
        // the two ops take their failure names from different functions.
        if (!ok) return Outcome::failure(proto::vectors::integrity_failure(ok.error()));
        return Outcome::success(object());
    }
    if (op == "sign") {
        ZV_VECTOR_READ(seed, in.fixed("writer_seed", 32));
        // The writer key is built before the record is read, so an unusable seed ends the case
        // first.
        const auto writer = writer::WriterKey::from_seed(seed->view());
        ZV_VECTOR_READ(context, record_context(in));
        json::Value out = object();
        out["writer_pub"] = hex(writer.public_key().view());
        // The flag and both hashes are read back from the context and not worked out from the
        // inputs, so the case sees what RecordContext::make decided about a missing value.
        out["tombstone"] = context->deleted;
        out["value_ct_hash"] = hex(context->value_hash);
        out["name_ct_hash"] = hex(context->name_hash);
        // WriterKey::sign calls signing_input on this same context, so the bytes shown here are
        // the ones the signature below covers.
        out["signing_input"] = hex(context->signing_input());
        out["sig"] = hex(writer.sign(*context).view());
        return Outcome::success(std::move(out));
    }
    return proto::vectors::unknown_op("records", op);
}

}  // namespace zv::keys::vectors
