/*
 * Runs one conformance case and answers it as JSON. The case is unpacked into an operation name
 * and an inputs value, the construct's name picks a runner, and the Outcome that comes back is
 * turned into JSON. Kits are parsed here, while the other constructs are handed to their own
 * runners. The routing keeps nothing between calls but a constant null.
 */
#include "keys/node.hpp"
#include "vectors/vectors.hpp"

#include "keys/vectors.hpp"
#include "owner/kit.hpp"
#include "proto/codec.hpp"
#include "proto/path.hpp"
#include "seal/vectors.hpp"

namespace zv::vectors {

using proto::vectors::Inputs;
using proto::vectors::Outcome;

json::Value run(std::string_view construct, const json::Value& case_value) {
    std::string op;
    const json::Value* inputs = nullptr;
    if (case_value.is_object()) {
        const auto& members = case_value.get_ref<const json::Value::object_t&>();
        // The type test comes first because get would throw on a value that is not a string; such
        // a case goes on with an empty op.
        if (const auto it = members.find("op"); it != members.end() && it->second.is_string())
            op = it->second.get<std::string>();
        if (const auto it = members.find("inputs"); it != members.end()) inputs = &it->second;
    }
    static const json::Value k_null;
    return run_op(construct, op, inputs != nullptr ? *inputs : k_null).to_json();
}

Outcome run_op(std::string_view construct, std::string_view op, const json::Value& inputs) {
    if (construct == "pow" || construct == "paths" || construct == "audit" || construct == "strings")
        return protocol(construct, op, inputs);
    if (construct == "keys" || construct == "names" || construct == "records" || construct == "bundles" ||
        construct == "children" || construct == "signatures" || construct == "descriptors")
        return keys::vectors::run(construct, op, inputs);
    if (construct == "envelopes") return seal::vectors::run(construct, op, inputs);
    if (construct == "kits") return kits(op, inputs);
    return Outcome::runner_error("no construct " + proto::path::quote(construct));
}

Outcome kits(std::string_view op, const json::Value& inputs) {
    if (op != "parse") return proto::vectors::unknown_op("kits", op);
    const Inputs in(inputs);
    ZV_VECTOR_READ(text, in.str("text"));
    auto kit = owner::kit::Kit::check(*text);
    if (!kit) {
        using F = owner::kit::KitFault;
        const F& fault = kit.error();
        // A fault that none of these tests matches ends as kind_mismatch, so a new kind of
        // KitFault needs its own line before that last return.
        if (fault.get_if<F::Malformed>()) return Outcome::failure("bad_encoding");
        if (fault.get_if<F::Version>()) return Outcome::failure("unknown_version");
        if (fault.get_if<F::Server>()) return Outcome::failure("bad_server");
        if (const auto* k = fault.get_if<F::Key>()) return Outcome::failure(proto::vectors::format_failure(k->error));
        return Outcome::failure("kind_mismatch");
    }
    const auto key = kit->key();
    // The text has already passed its check, so a key that cannot be had now is a runner error,
    // not a failure outcome.
    if (!key) return Outcome::runner_error(key.error().message());
    // The key goes out the way a kit would write it and comes back through the kit's reader.
    const crypto::Secret key_text = proto::codec::encode_checked(proto::codec::k_key_prefix, key->view());
    const auto read_back = keys::node::decode_node_key(key_text.str());
    if (!read_back) return Outcome::runner_error(read_back.error().message());
    json::Value out = proto::vectors::object();
    out["kind"] = std::string(owner::kit::word(kit->kind));
    out["path"] = kit->path.to_string();
    out["server"] = kit->server;
    // Taken from read_back, so a writer and a reader that disagree would show in the answer.
    out["key"] = proto::vectors::hex(read_back->view());
    return Outcome::success(std::move(out));
}

// The -1 gives a single line without indentation, and false leaves non-ASCII characters unescaped.
std::string to_text(const json::Value& answer) {
    // Every text the runner writes is UTF-8; should one not be, it is mended rather than thrown.
    return answer.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace zv::vectors
