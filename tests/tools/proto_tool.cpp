// Drives the protocol's byte layouts and text forms for the Python oracle tests.
// Reads one command per line on stdin, fields separated by tabs, bytes in hexadecimal; writes
// one answer line per command: "ok" and tab-separated fields, or "err" and the message.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "keys/node.hpp"
#include "crypto/sodium.hpp"
#include "proto/codec.hpp"
#include "proto/descriptor.hpp"
#include "proto/record.hpp"
#include "proto/sig.hpp"
#include "proto/time.hpp"

using namespace zv;

namespace {

// Returns at least one field, so the command name can always be read: an empty line gives one
// empty field. Empty fields are kept in place, so "a", tab, tab, "b" gives "a", "" and "b", and
// the positions of later arguments do not shift.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// Bad hexadecimal throws instead of returning an error, because it is a mistake in the command and
// not an answer of the protocol code; main prints it as a "fail" line.
crypto::Bytes unhex(const std::string& s) {
    auto b = crypto::from_hex(s);
    if (!b) throw std::runtime_error("bad hex in the command: " + s);
    return *b;
}

// Works for the types that offer a static from_bytes whose result can be empty. The size check is
// the type's own, and a refusal throws, so callers get a plain value.
template <class T>
T fixed(const std::string& s) {
    auto v = T::from_bytes(unhex(s));
    if (!v) throw std::runtime_error("wrong size in the command: " + s);
    return *v;
}

// Texts travel as hexadecimal too, so that any byte (tab, line feed) can be sent.
std::string text_of(const std::string& s) {
    const auto b = unhex(s);
    return std::string(b.begin(), b.end());
}

std::string hex(crypto::ByteView b) { return crypto::to_hex(b); }

// A lone "-" means the field is absent, while an empty field is a present but empty text. The
// signing code can so be tested with both.
std::optional<std::string> opt(const std::string& s) {
    if (s == "-") return std::nullopt;
    return s;
}

// Reads eight consecutive fields starting at i. With i = 1, right after the command name, the line
// needs nine fields in all.
proto::descriptor::Descriptor descriptor_of(const std::vector<std::string>& a, std::size_t i) {
    proto::descriptor::Descriptor d;
    d.vault_id = fixed<proto::ids::VaultId>(a[i]);
    d.generation = static_cast<std::uint32_t>(std::stoul(a[i + 1]));
    d.vault_pub = fixed<proto::ids::Key32>(a[i + 2]);
    d.config_pub = fixed<proto::ids::Key32>(a[i + 3]);
    d.secret_writer_pub = fixed<proto::ids::Key32>(a[i + 4]);
    d.config_writer_pub = fixed<proto::ids::Key32>(a[i + 5]);
    d.prev_hash = fixed<proto::ids::Hash32>(a[i + 6]);
    d.created_at = std::stoull(a[i + 7]);
    return d;
}

// Reads the eight fields from i to i + 7. A kind other than "secret" counts as a config, and "-"
// in the last field builds a record without a value.
proto::record::RecordContext record_of(const std::vector<std::string>& a, std::size_t i) {
    const auto name_ct = unhex(a[i + 6]);
    const auto value = opt(a[i + 7]);
    // Declared outside the if because the optional view passed to make points at these bytes,
    // which have to outlive the branch that fills them.
    crypto::Bytes value_ct;
    if (value) value_ct = unhex(*value);
    return proto::record::RecordContext::make(
        fixed<proto::ids::VaultId>(a[i]), static_cast<std::uint32_t>(std::stoul(a[i + 1])),
        a[i + 2] == "secret" ? proto::record::RecordKind::Secret : proto::record::RecordKind::Config,
        fixed<proto::ids::NameHmac>(a[i + 3]), std::stoull(a[i + 4]), std::stoll(a[i + 5]), name_ct,
        value ? std::optional<crypto::ByteView>(value_ct) : std::nullopt);
}

// Field 0 is the command, so arguments count from 1. A refusal by the code under test is returned
// as "err"; a malformed command throws, as a.at does for a missing field, and reaches main.
std::string run(const std::vector<std::string>& a) {
    const std::string& cmd = a.at(0);
    if (cmd == "vault-id") {
        return "ok\t" + proto::ids::VaultId::from_owner_sign_pub(fixed<proto::ids::Key32>(a.at(1)).bytes()).to_hex();
    }
    if (cmd == "descriptor") {
        // vault generation vault_pub config_pub secret_writer config_writer prev_hash created_at
        const auto d = descriptor_of(a, 1);
        return "ok\t" + hex(d.encode()) + "\t" + d.hash().to_hex() + "\t" + hex(d.signing_input());
    }
    if (cmd == "descriptor-verify") {
        // descriptor_bytes sig owner_pub [expected_vault]
        proto::descriptor::SignedDescriptor sd{proto::ids::B64(unhex(a.at(1))), fixed<proto::ids::Sig64>(a.at(2))};
        const auto owner = fixed<proto::ids::Key32>(a.at(3));
        // The fifth field is optional: with it the check also takes the vault the caller expects,
        // without it only the owner key.
        auto d = a.size() > 4 ? sd.verify_for(fixed<proto::ids::VaultId>(a[4]), owner) : sd.verify(owner);
        if (!d) return "err\t" + d.error().message();
        return "ok\t" + std::to_string(d->generation) + "\t" + d->vault_id.to_hex();
    }
    if (cmd == "record") {
        // vault generation kind name_hmac version written_at name_ct value_ct|-
        return "ok\t" + hex(record_of(a, 1).signing_input());
    }
    if (cmd == "record-verify") {
        // the record fields, then writer_pub sig
        const auto ok = record_of(a, 1).verify(fixed<proto::ids::Key32>(a.at(9)), fixed<proto::ids::Sig64>(a.at(10)));
        return ok ? std::string("ok") : "err\t" + ok.error().message();
    }
    if (cmd == "request") {
        // actor(owner|token id) vault ts nonce method(hex) path(hex) body if_match|- if_none_match|- sig
        const auto actor = a.at(1) == "owner" ? proto::sig::SigActor::owner()
                                              : proto::sig::SigActor::token(fixed<proto::ids::TokenId>(a[1]));
        const auto body = unhex(a.at(7));
        proto::sig::RequestParts parts{text_of(a.at(5)), text_of(a.at(6)), body, opt(a.at(8)), opt(a.at(9))};
        const auto nonce = unhex(a.at(4));
        // The copy below writes as many bytes as the nonce has and does not look at the size of
        // its target, so the length has to be settled first.
        if (nonce.size() != 16) throw std::runtime_error("a nonce is 16 bytes");
        // The signature goes into the header value only. The signing input is built without it, so
        // a test can send a filler signature first, sign the returned text, and then ask again for
        // the real header.
        proto::sig::SigParams p{actor, fixed<proto::ids::VaultId>(a.at(2)), std::stoll(a.at(3)), {},
                                fixed<proto::ids::Sig64>(a.at(10))};
        std::copy(nonce.begin(), nonce.end(), p.nonce.begin());
        const std::string text = proto::sig::signing_input(actor, p.vault, p.ts, p.nonce, parts);
        return "ok\t" + hex(crypto::as_bytes(text)) + "\t" + p.to_header_value();
    }
    if (cmd == "encode-fixed") return "ok\t" + proto::codec::encode_fixed(unhex(a.at(1)));
    if (cmd == "decode-fixed") {
        // The encoded text arrives in hexadecimal, so malformed text can be tested as well; the
        // last field is the decoded size to expect.
        auto r = proto::codec::decode_fixed(text_of(a.at(1)), std::stoul(a.at(2)));
        return r ? "ok\t" + hex(r->view()) : "err\t" + r.error().message();
    }
    // The first argument is taken as plain text and only the second as hexadecimal. decode-checked
    // below also reads its first argument plain.
    if (cmd == "encode-checked") return "ok\t" + std::string(proto::codec::encode_checked(a.at(1), unhex(a.at(2))).str());
    if (cmd == "decode-checked") {
        auto r = proto::codec::decode_checked(a.at(1), text_of(a.at(2)), std::stoul(a.at(3)));
        return r ? "ok\t" + hex(r->view()) : "err\t" + r.error().message();
    }
    if (cmd == "token-encode") {
        const auto secret = crypto::Secret(unhex(a.at(3)));
        return "ok\t" + std::string(proto::codec::TokenString::encode(fixed<proto::ids::TokenId>(a.at(1)),
                                                                      fixed<proto::ids::VaultId>(a.at(2)), secret)
                                        .str());
    }
    if (cmd == "token-parse") {
        auto t = proto::codec::TokenString::parse(text_of(a.at(1)));
        if (!t) return "err\t" + t.error().message();
        // The parsed parts come back in hexadecimal, the same form token-encode takes them in, so
        // a round trip can be compared field by field.
        return "ok\t" + t->token_id.to_hex() + "\t" + t->vault_id.to_hex() + "\t" + hex(t->secret.view());
    }
    if (cmd == "node-key") {
        auto k = keys::node::decode_node_key(text_of(a.at(1)));
        return k ? "ok\t" + hex(k->view()) : "err\t" + k.error().message();
    }
    if (cmd == "utc") {
        // stoll accepts a minus sign, so negative times can be asked for too.
        const auto c = proto::time::utc(std::stoll(a.at(1)));
        std::ostringstream out;
        out << "ok\t" << c.year << "\t" << c.month << "\t" << c.day << "\t" << c.hour << "\t" << c.minute << "\t"
            << c.second;
        return out.str();
    }
    throw std::runtime_error("unknown command " + cmd);
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            // No explicit flush is needed: cin is tied to cout, so the next getline flushes this
            // answer before it waits for input.
            std::cout << run(split(line)) << "\n";
        } catch (const std::exception& e) {
            // The word "fail" keeps a broken command apart from an "err" answer, and the loop goes
            // on with the next line.
            std::cout << "fail\t" << e.what() << "\n";
        }
    }
    return 0;
}
