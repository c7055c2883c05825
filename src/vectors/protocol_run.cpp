// The protocol's own constructs: proof of work, paths, audit rows and chains, and texts.
#include <iterator>
#include <span>

#include "keys/node.hpp"
#include "proto/api_audit.hpp"
#include "proto/api_fields.hpp"
#include "proto/audit.hpp"
#include "proto/audit_chain.hpp"
#include "proto/codec.hpp"
#include "proto/path.hpp"
#include "proto/pow.hpp"
#include "proto/vectors.hpp"

namespace zv::vectors {

using namespace proto;
using namespace proto::vectors;

namespace {

// Runs protocol test vectors and reports each result as an Outcome. The entry point at the end
// picks a handler by construct; the handler picks a branch by op, reads its inputs by name, calls
// the protocol code and packs the result into a JSON object. Rejected input becomes a failure with
// a fixed code, an audit page that stops at a row it cannot verify becomes a partial result, and a
// construct that is not handled here becomes a runner error. The handlers keep no state between
// calls.
Outcome pow_op(std::string_view op, const Inputs& in) {
    if (op == "verify") {
        ZV_VECTOR_READ(challenge, in.str("challenge"));
        ZV_VECTOR_READ(difficulty, in.u8("difficulty"));
        ZV_VECTOR_READ(nonce, in.u64("nonce"));
        // A wrong proof is a result the vectors can expect, so it has its own code; a right one
        // has nothing to return but an empty object.
        if (!pow::verify(*challenge, *difficulty, *nonce)) return Outcome::failure("bad_proof");
        return Outcome::success(object());
    }
    if (op == "issue") {
        ZV_VECTOR_READ(id, in.arr<16>("id"));
        ZV_VECTOR_READ(expires_at, in.i64("expires_at"));
        ZV_VECTOR_READ(difficulty, in.u8("difficulty"));
        ZV_VECTOR_READ(key, in.fixed("server_key", 32));
        const pow::Challenge c{*id, *expires_at, *difficulty};
        json::Value out = object();
        // The length given to ServerKey must match the 32 bytes asked of in.fixed above, since the
        // key is built from a bare pointer.
        out["challenge"] = c.issue(pow::ServerKey(key->data(), 32));
        return Outcome::success(std::move(out));
    }
    if (op == "hash") {
        ZV_VECTOR_READ(challenge, in.str("challenge"));
        ZV_VECTOR_READ(nonce, in.u64("nonce"));
        const auto h = pow::pow_hash(std::string_view(*challenge), *nonce);
        json::Value out = object();
        out["hash"] = hex(h);
        out["zero_bits"] = pow::leading_zero_bits(h);
        return Outcome::success(std::move(out));
    }
    if (op == "open") {
        ZV_VECTOR_READ(challenge, in.str("challenge"));
        ZV_VECTOR_READ(key, in.fixed("server_key", 32));
        ZV_VECTOR_READ(now, in.i64("now"));
        const auto c = pow::Challenge::open(*challenge, pow::ServerKey(key->data(), 32), *now);
        if (!c) {
            // Every error kind has to return from this switch, because the lines below read c as a
            // value. A new kind in PowError needs its own case here.
            switch (c.error().kind()) {
                case pow::PowError::Malformed: return Outcome::failure("bad_encoding");
                case pow::PowError::NotIssued: return Outcome::failure("bad_signature");
                case pow::PowError::Expired: return Outcome::failure("expired");
            }
        }
        json::Value out = object();
        out["id"] = hex(c->id);
        out["expires_at"] = c->expires_at;
        out["difficulty"] = c->difficulty;
        return Outcome::success(std::move(out));
    }
    return unknown_op("pow", op);
}

Outcome paths_op(std::string_view op, const Inputs& in) {
    if (op != "parse") return unknown_op("paths", op);
    ZV_VECTOR_READ(text, in.str("path"));
    const auto p = path::EnvPath::parse(*text);
    if (!p) return Outcome::failure("bad_path");
    json::Value segments = json::Value::array();
    for (const auto& s : p->segments()) segments.push_back(s.text());
    json::Value out = object();
    out["segments"] = std::move(segments);
    out["depth"] = p->depth();
    // Taking front() depends on a parsed path having at least one segment.
    out["project"] = p->segments().front().text();
    return Outcome::success(std::move(out));
}

// A record given as an object, or as an array of its members in declared order.
json::Value as_object(const json::Value& v, std::span<const std::string_view> keys) {
    // An array with too many elements comes back unchanged, which keeps the key iterator below
    // from running past its end. A shorter one gives an object with only the leading members, and
    // the record's reader decides whether the rest may be missing.
    if (!v.is_array() || v.size() > keys.size()) return v;
    json::Value out = object();
    auto key = keys.begin();
    // Pairs values with names by position: [5, "ab"] with the head keys becomes {"seq": 5, "hash":
    // "ab"}.
    for (const auto& e : v) out[std::string(*key++)] = e;
    return out;
}

// The order is that of the array form, so reordering these names would file values under the wrong
// members.
constexpr std::string_view k_head_keys[] = {"seq", "hash"};
// The element limits in the messages of read_head and read_row are written out as 2 and 12, and
// must be changed together with these lists.
constexpr std::string_view k_row_keys[] = {"v",      "seq",     "ts",      "actor", "action", "name_hmac",
                                           "subject", "result", "version", "ct_hash", "prev", "hash"};

// Refuses an overlong array itself, because as_object would pass it on as an array and the
// reader's error would not state the limit.
json::Result<audit::ChainHead> read_head(const json::Value& v, const std::string& name) {
    if (v.is_array() && v.size() > std::size(k_head_keys))
        return api::fields::bad(name, "expected an array of at most 2 elements");
    return api::fields::read_record<audit::ChainHead>(as_object(v, k_head_keys), name);
}

json::Result<audit::AuditRow> read_row(const json::Value& v) {
    if (v.is_array() && v.size() > std::size(k_row_keys))
        return api::fields::bad("row", "expected an array of at most 12 elements");
    return audit::AuditRow::read_json(as_object(v, k_row_keys), "row");
}

// AuditPage::read takes text, so the parsed value is written out again first. An exception from
// dump becomes a syntax error, which leaves the caller one kind of failure to handle.
json::Result<api::AuditPage> read_page(const json::Value& v) {
    std::string body;
    try {
        body = v.dump();
    } catch (const json::Value::exception& e) {
        return json::fail(json::Code::syntax, e.what());
    }
    return api::AuditPage::read(body);
}

Outcome audit_op(std::string_view op, const Inputs& in) {
    if (op == "verify") {
        ZV_VECTOR_READ(known_value, in.get("known"));
        std::optional<audit::ChainHead> known;
        // A null "known" starts the check with no earlier head. One that cannot be read is a
        // mistake in the vector and so a runner error, while an unreadable page below is a failure
        // the vector may expect.
        if (!(*known_value)->is_null()) {
            auto head = read_head(**known_value, "known");
            if (!head) return Outcome::runner_error(head.error().message);
            known = *head;
        }
        ZV_VECTOR_READ(page_value, in.get("page"));
        const auto page = read_page(**page_value);
        if (!page) return Outcome::failure("bad_encoding");
        const auto verified = audit::verify_rows(known, page->rows, page->head, page->stop);
        if (!verified) return Outcome::failure(chain_failure(verified.error()));
        json::Value out = object();
        out["head"] = head_json(verified->head);
        out["verified"] = verified->rows;
        // Set to null up front so that the member is present in both outcomes. It changes only
        // when the stop is a NewerFormat that names its row: a stop at seq 4 gives 4, and one
        // without a seq leaves null.
        out["unverifiable_from"] = nullptr;
        if (verified->stop) {
            if (const auto* s = std::get_if<audit::RowStop::NewerFormat>(&verified->stop->v); s && s->seq)
                out["unverifiable_from"] = *s->seq;
            // Partial instead of failure, because the head and the row count reached before the
            // stop still hold.
            return Outcome::partial("unverifiable_newer_format", std::move(out));
        }
        return Outcome::success(std::move(out));
    }
    if (op == "row_hash") {
        ZV_VECTOR_READ(value, in.get("row"));
        if (!(*value)->is_object() && !(*value)->is_array()) return Outcome::failure("bad_encoding");
        const auto row = read_row(**value);
        if (!row) return Outcome::failure("bad_encoding");
        const auto input = row->hash_input();
        const auto hash = row->expected_hash();
        // A row can parse and still have no hash input or expected hash; that is reported as a
        // newer format, not as bad encoding.
        if (!input || !hash) return Outcome::failure("unverifiable_newer_format");
        json::Value out = object();
        // The hashed bytes are returned beside the hash, so a mismatch can be traced to the
        // encoding or to the hashing.
        out["encoding"] = hex(*input);
        out["hash"] = hash->to_hex();
        return Outcome::success(std::move(out));
    }
    return unknown_op("audit", op);
}

Outcome strings_op(std::string_view op, const Inputs& in) {
    if (op == "base62") {
        ZV_VECTOR_READ(bytes, in.hex("bytes"));
        json::Value out = object();
        out["string"] = codec::encode_fixed(bytes->view());
        return Outcome::success(std::move(out));
    }
    if (op == "base62_decode") {
        // The byte count is a separate input because decode_fixed is told how many bytes to
        // produce.
        ZV_VECTOR_READ(length, in.u64("length"));
        ZV_VECTOR_READ(text, in.str("string"));
        // Every byte takes more than one character, so a longer byte count than the text has
        // characters is short of them, however large (and too large to size a buffer for).
        if (*length > text->size()) return Outcome::failure("truncated");
        // The cast cannot lose bits, as length is by now no larger than text->size(). A length of
        // 40 with a 10-character text has already returned "truncated".
        const auto bytes = codec::decode_fixed(*text, static_cast<std::size_t>(*length));
        if (!bytes) return Outcome::failure(format_failure(bytes.error()));
        json::Value out = object();
        out["bytes"] = hex(bytes->view());
        return Outcome::success(std::move(out));
    }
    if (op == "checksum") {
        ZV_VECTOR_READ(prefix, in.str("prefix"));
        ZV_VECTOR_READ(body, in.str("body"));
        json::Value out = object();
        out["checksum"] = codec::checksum(*prefix, *body);
        return Outcome::success(std::move(out));
    }
    if (op == "encode_key") {
        ZV_VECTOR_READ(key, in.fixed("key", 32));
        const crypto::Secret text = codec::encode_checked(codec::k_key_prefix, key->view());
        json::Value out = object();
        // The encoded key leaves its Secret buffer here, copied into an ordinary string for the
        // JSON result.
        out["string"] = std::string(text.str());
        return Outcome::success(std::move(out));
    }
    if (op == "decode_key") {
        ZV_VECTOR_READ(text, in.str("string"));
        // Uses the node key decoder and not codec directly, so these vectors exercise that decoder
        // and its errors.
        const auto key = keys::node::decode_node_key(*text);
        if (!key) return Outcome::failure(format_failure(key.error()));
        json::Value out = object();
        out["key"] = hex(key->view());
        return Outcome::success(std::move(out));
    }
    if (op == "encode_token") {
        ZV_VECTOR_READ(token_id, in.arr<16>("token_id"));
        ZV_VECTOR_READ(vault_id, in.arr<16>("vault_id"));
        ZV_VECTOR_READ(secret, in.fixed("secret", 32));
        // Both ids arrive as plain 16-byte arrays, so the TokenId and VaultId wrappers are what
        // tells them apart; swapping the inputs would produce a different token without any error
        // here.
        const crypto::Secret text =
            codec::TokenString::encode(ids::TokenId(*token_id), ids::VaultId(*vault_id), *secret);
        json::Value out = object();
        out["string"] = std::string(text.str());
        return Outcome::success(std::move(out));
    }
    if (op == "decode_token") {
        ZV_VECTOR_READ(text, in.str("string"));
        // Parsing gives all three parts or an error, so output is built only from a complete
        // token.
        const auto token = codec::TokenString::parse(*text);
        if (!token) return Outcome::failure(format_failure(token.error()));
        json::Value out = object();
        out["token_id"] = token->token_id.to_hex();
        out["vault_id"] = token->vault_id.to_hex();
        out["secret"] = hex(token->secret.view());
        return Outcome::success(std::move(out));
    }
    return unknown_op("strings", op);
}

}  // namespace

// Names are matched exactly. An unknown construct is a runner error and not a failure, so a vector
// that was never run cannot pass for one whose input was rejected.
Outcome protocol(std::string_view construct, std::string_view op, const json::Value& inputs) {
    const Inputs in(inputs);
    if (construct == "pow") return pow_op(op, in);
    if (construct == "paths") return paths_op(op, in);
    if (construct == "audit") return audit_op(op, in);
    if (construct == "strings") return strings_op(op, in);
    return Outcome::runner_error("zemlar-vault-proto does not run " + std::string(construct));
}

}  // namespace zv::vectors
