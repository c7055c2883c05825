// Drives the key and sealing code for the Python oracle tests: hex in arguments, raw bytes on
// stdin and stdout, results as name=hex lines, one command per run. A refused operation prints
// error=<message> and exits with 1.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crypto/age.hpp"
#include "crypto/sodium.hpp"
#include "keys/bundle.hpp"
#include "keys/kdf.hpp"
#include "keys/name_key.hpp"
#include "keys/node.hpp"
#include "keys/token.hpp"
#include "proto/frame.hpp"
#include "seal/envelope.hpp"
#include "seal/record.hpp"

using namespace zv;
using crypto::Bytes;
using crypto::ByteView;

namespace {

using Args = std::vector<std::string>;

// Reads until end of input, so a command that calls this waits until the caller closes stdin. The
// stream buffer iterator passes every byte through, whitespace included, which binary ciphertext
// needs. The extra parentheses around the first iterator keep the line from being parsed as a
// function declaration.
Bytes read_stdin() {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return Bytes(all.begin(), all.end());
}

// Output is raw, with no name= prefix and no line break. An empty result writes nothing at all, so
// the exit code is what tells it from a failure.
void write_stdout(ByteView bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// Misuse by the caller exits with 2, apart from the 1 of a refused operation, and the text goes to
// stderr so that stdout holds results only. Being noreturn, it also lets helpers such as kind_of
// end without a return statement.
[[noreturn]] void usage(const std::string& what) {
    std::cerr << what << "\n";
    std::exit(2);
}

// Ends the process on bad input instead of returning an error, so the commands use the bytes
// without a check of their own.
Bytes hex(const std::string& text) {
    auto b = crypto::from_hex(text);
    if (!b) usage("not hex: " + text);
    return *b;
}

// For types with a fixed length: from_bytes yields nothing when the decoded length does not fit,
// and that counts as misuse (exit 2), not as a refusal by the code under test.
template <class T>
T id(const std::string& text) {
    auto v = T::from_bytes(hex(text));
    if (!v) usage("wrong length: " + text);
    return *v;
}

// Unlike hex and id, this reports bad text by throwing. It relies on the handlers in main, so call
// it only from code that runs inside a command.
std::uint64_t number(const std::string& text) { return std::stoull(text); }

void out(const char* name, ByteView value) { std::cout << name << "=" << crypto::to_hex(value) << "\n"; }

// Returns the exit code instead of exiting, so a command ends with "return refused(...)" and main
// passes the 1 on. The message goes to stdout in the same name=value shape as a result.
int refused(const std::string& message) {
    std::cout << "error=" << message << "\n";
    return 1;
}

proto::record::RecordKind kind_of(const std::string& text) {
    if (text == "secret") return proto::record::RecordKind::Secret;
    if (text == "config") return proto::record::RecordKind::Config;
    usage("kind: " + text);
}

proto::api::Scope scope_of(const std::string& text) {
    auto s = proto::api::Scope::parse(text);
    if (!s) usage("scope: " + text);
    return *s;
}

// A dash means that there is no format and gives an empty optional. That differs from an unknown
// format name, which ends the process.
std::optional<seal::envelope::ConfigFormat> format_of(const std::string& text) {
    if (text == "-") return std::nullopt;
    auto f = seal::envelope::ConfigFormat::parse(text);
    if (!f) usage("format: " + text);
    return f;
}

// Name key, secret key, config key, secret writer seed, config writer seed: 160 bytes.
keys::bundle::FullBundle full_of(const std::string& text, std::uint32_t generation) {
    Bytes b = hex(text);
    // Must come before the slicing below, because subspan past the end of a view is undefined.
    // Five fields of 32 bytes make 160, starting at offsets 0, 32, 64, 96 and 128.
    if (b.size() != 160) usage("a full bundle is 160 bytes");
    // The view borrows from b, so b has to stay alive until the bundle has been built from the
    // slices.
    ByteView v(b);
    // The generation is not part of the 160 bytes. It comes from an argument of its own, so one
    // key set can be tried under several generations.
    return keys::bundle::FullBundle{keys::name_key::NameKey::from_bytes(v.subspan(0, 32)),
                                    crypto::Secret(v.subspan(32, 32)), crypto::Secret(v.subspan(64, 32)),
                                    keys::writer::WriterKey::from_seed(v.subspan(96, 32)),
                                    keys::writer::WriterKey::from_seed(v.subspan(128, 32)), generation};
}

// Joins the keys in the order that keys() gives them, with no separators. The kind line is printed
// as well, so a reader knows which keys the joined string holds.
void out_keys(const keys::bundle::Bundle& b) {
    Bytes all;
    for (ByteView k : b.keys()) all.insert(all.end(), k.begin(), k.end());
    std::cout << "kind=" << keys::bundle::kind_name(b.kind()) << "\n";
    out("keys", all);
}

void out_signed(const proto::api::SignedBundle& b) {
    out("sealed", b.sealed.view());
    out("sig", b.sig.view());
}

// Arguments are the input key, the frame label as plain text, then any number of hex parts. For
// example, "K L 01 0203" frames the two parts 01 and 0203 under label L, and with "K L" alone the
// list of parts is empty.
int derive32(const Args& a) {
    std::vector<Bytes> parts;
    for (std::size_t i = 2; i < a.size(); ++i) parts.push_back(hex(a[i]));
    // The views point into the buffers held by parts, so parts must outlive the derive32 call.
    std::vector<ByteView> views(parts.begin(), parts.end());
    out("key", keys::kdf::derive32(hex(a.at(0)), proto::frame::frame(a.at(1), views)).view());
    return 0;
}

// The first argument is the node key in hex and the rest are path segments as plain text, applied
// in order. With no segments, descend gets an empty list. Secret and public halves are both
// printed, so a test can see which derivation step differs.
int node(const Args& a) {
    std::vector<proto::path::Segment> segs;
    for (std::size_t i = 1; i < a.size(); ++i) segs.push_back(*proto::path::Segment::make(a[i]));
    auto k = keys::node::NodeKey::from_bytes(hex(a.at(0))).descend(segs);
    auto o = k.owner();
    out("node", k.view());
    out("sign_seed", o.signing_key().seed().view());
    out("sign_pub", o.sign_pub().view());
    out("box", o.box().view());
    out("box_pub", o.box_pub().view());
    out("vault", o.vault().view());
    std::cout << "text=" << k.to_text().str() << "\n";
    return 0;
}

// Uses up arguments 0 to 2 (token id, vault id, key material). The commands that call it therefore
// start their own arguments at index 3.
keys::token::TokenKeys token_of(const Args& a) {
    return keys::token::TokenKeys::from_parts(id<proto::ids::TokenId>(a.at(0)), id<proto::ids::VaultId>(a.at(1)),
                                              hex(a.at(2)));
}

int token(const Args& a) {
    auto t = token_of(a);
    out("auth_seed", t.auth().seed().view());
    out("auth_pub", t.auth_pub().view());
    out("box", t.box().view());
    out("box_pub", t.box_pub().view());
    std::cout << "text=" << t.token_string().str() << "\n";
    out("report", t.sign_report(number(a.at(3))).view());
    return 0;
}

int x25519(const Args& a) {
    out("pub", keys::x25519_public(crypto::Secret(hex(a.at(0)))).view());
    return 0;
}

// Arguments are node key, recipient key, token id, scope, generation and full bundle. The complete
// bundle is passed in whatever the scope, and seal_for_scope receives the scope next to it.
int seal_scope(const Args& a) {
    auto owner = keys::node::NodeKey::from_bytes(hex(a.at(0))).owner();
    auto full = full_of(a.at(5), static_cast<std::uint32_t>(number(a.at(4))));
    auto b = keys::bundle::seal_for_scope(owner, id<proto::ids::Key32>(a.at(1)), id<proto::ids::TokenId>(a.at(2)),
                                          scope_of(a.at(3)), full);
    if (!b) return refused(b.error().message());
    out_signed(*b);
    return 0;
}

int seal_owner(const Args& a) {
    auto owner = keys::node::NodeKey::from_bytes(hex(a.at(0))).owner();
    auto b = keys::bundle::seal_owner_bundle(owner, full_of(a.at(2), static_cast<std::uint32_t>(number(a.at(1)))));
    if (!b) return refused(b.error().message());
    out_signed(*b);
    return 0;
}

// The sealed part may have any length, but a signature of the wrong length is misuse and exits
// with 2. A wrong signature of the right length gets through to the opening call, which is where a
// test for refusal should aim.
proto::api::SignedBundle signed_of(const std::string& sealed, const std::string& sig) {
    return {proto::ids::B64(hex(sealed)), id<proto::ids::Sig64>(sig)};
}

int open_token(const Args& a) {
    auto t = token_of(a);
    // Scope and generation are what the caller expects, taken from the command line and not read
    // out of the sealed data. A test can thus pass values other than those used for sealing.
    auto b = t.open_bundle(signed_of(a.at(6), a.at(7)), id<proto::ids::Key32>(a.at(3)), scope_of(a.at(4)),
                           static_cast<std::uint32_t>(number(a.at(5))));
    if (!b) return refused(b.error().message());
    out_keys(*b);
    return 0;
}

int open_owner(const Args& a) {
    auto owner = keys::node::NodeKey::from_bytes(hex(a.at(0))).owner();
    auto b = owner.open_own_bundle(signed_of(a.at(2), a.at(3)), static_cast<std::uint32_t>(number(a.at(1))));
    if (!b) return refused(b.error().message());
    // Wrapped in the general Bundle type so that out_keys prints the same two lines as open-token
    // does.
    out_keys(keys::bundle::Bundle(std::move(*b)));
    return 0;
}

int seal_child(const Args& a) {
    auto sealed = keys::bundle::seal_child_key(id<proto::ids::Key32>(a.at(0)), id<proto::ids::VaultId>(a.at(1)),
                                               keys::node::NodeKey::from_bytes(hex(a.at(2))));
    if (!sealed) return refused(sealed.error().message());
    out("sealed", *sealed);
    return 0;
}

int open_child(const Args& a) {
    // The command line keeps the vault id second, as in seal-child, while open_child_key takes it
    // last. That is why indexes 2 and 1 appear swapped here.
    auto k = keys::bundle::open_child_key(crypto::Secret(hex(a.at(0))), hex(a.at(2)), id<proto::ids::VaultId>(a.at(1)));
    if (!k) return refused(k.error().message());
    out("key", k->view());
    return 0;
}

int seal_children(const Args& a) {
    auto owner = keys::node::NodeKey::from_bytes(hex(a.at(0))).owner();
    Bytes json = hex(a.at(2));
    // What gets sealed is the parsed record, not the raw input. JSON that does not parse is a
    // refusal (exit 1), whereas bad hex around it is misuse (exit 2).
    auto record = proto::children::ChildrenRecord::parse(json);
    if (!record) return refused(record.error().message());
    auto blob = owner.seal_children(number(a.at(1)), *record);
    if (!blob) return refused(blob.error().message());
    out("ct", blob->ct.view());
    out("sig", blob->sig.view());
    return 0;
}

int open_children(const Args& a) {
    auto owner = keys::node::NodeKey::from_bytes(hex(a.at(0))).owner();
    proto::children::ChildrenBlob blob{number(a.at(1)), proto::ids::B64(hex(a.at(2))), id<proto::ids::Sig64>(a.at(3))};
    auto record = owner.open_children(blob);
    if (!record) return refused(record.error().message());
    // Prints the opened record serialised again by to_bytes.
    out("json", record->to_bytes()->view());
    return 0;
}

// Reads three arguments in a row from position at: vault id, a 32-bit number and the kind. Both
// callers pass 1, which takes up 1 to 3 and leaves 4 for the name or the ciphertext.
keys::name_key::NameContext name_context(const Args& a, std::size_t at) {
    return {id<proto::ids::VaultId>(a.at(at)), static_cast<std::uint32_t>(number(a.at(at + 1))), kind_of(a.at(at + 2))};
}

int name_index(const Args& a) {
    // The index takes only the kind and the name besides the key. The vault id is not an input,
    // unlike in name encryption.
    out("index", keys::name_key::NameKey::from_bytes(hex(a.at(0))).index(kind_of(a.at(1)), hex(a.at(2))).view());
    return 0;
}

int name_encrypt(const Args& a) {
    // Names travel as hex, so a test can pass bytes that would not survive as a plain command
    // argument.
    Bytes name = hex(a.at(4));
    auto ct = keys::name_key::NameKey::from_bytes(hex(a.at(0)))
                  .encrypt_name(name_context(a, 1), std::string(name.begin(), name.end()));
    if (!ct) return refused(ct.error().message());
    out("ct", *ct);
    return 0;
}

int name_decrypt(const Args& a) {
    auto name = keys::name_key::NameKey::from_bytes(hex(a.at(0))).decrypt_name(name_context(a, 1), hex(a.at(4)));
    if (!name) return refused(name.error().message());
    out("name", crypto::as_bytes(*name));
    return 0;
}

// Arguments are full bundle, vault id, generation, kind, format, name, version and time of
// writing, then optionally the word tombstone. The value itself comes on stdin.
int record_write(const Args& a) {
    auto gen = static_cast<std::uint32_t>(number(a.at(2)));
    auto full = full_of(a.at(0), gen);
    auto d = full.descriptor(id<proto::ids::VaultId>(a.at(1)), proto::ids::Hash32(), 0);
    auto kind = kind_of(a.at(3));
    auto format = format_of(a.at(4));
    Bytes name = hex(a.at(5));
    std::string name_text(name.begin(), name.end());
    auto version = number(a.at(6)), written_at = number(a.at(7));
    // Stdin is read for a tombstone too, though its content is then unused, so the caller has to
    // close it in either case.
    Bytes value = read_stdin();
    bool secret = kind == proto::record::RecordKind::Secret;
    // The signing key must match the kind of record: secrets and configs have separate writer keys
    // in the bundle.
    seal::record::Writer w{d, full.name_key, secret ? full.secret_writer : full.config_writer};
    // The tombstone test comes first because it applies to both kinds; it passes nullopt in place
    // of a value. The size check guards a[8], which is optional. Only a record with a value goes
    // on to the split by kind.
    auto r = a.size() > 8 && a[8] == "tombstone" ? w.finish(kind, name_text, std::nullopt, version, written_at)
             : secret                            ? w.secret(name_text, value, version, written_at)
                                                 : w.config(name_text, *format, value, version, written_at);
    if (!r) return refused(r.error().message());
    out("name_hmac", r->name_hmac.view());
    out("name_ct", r->name_ct);
    // The line is left out when there is no value, so a deletion looks different from a record
    // whose value is empty.
    if (r->value_ct) out("value_ct", *r->value_ct);
    out("sig", r->sig.view());
    return 0;
}

int envelope_encode(const Args& a) {
    // The context sits at arguments 2 to 5 here and in envelope-open, so a test can hand the same
    // four values to both commands.
    seal::envelope::EnvelopeContext c{id<proto::ids::VaultId>(a.at(2)), static_cast<std::uint32_t>(number(a.at(3))),
                                      number(a.at(4)), number(a.at(5))};
    auto p = seal::envelope::encode_envelope(kind_of(a.at(0)), format_of(a.at(1)), c, hex(a.at(6)), hex(a.at(7)));
    if (!p) return refused(p.error().message());
    out("plain", p->view());
    return 0;
}

int envelope_open(const Args& a) {
    seal::envelope::EnvelopeContext c{id<proto::ids::VaultId>(a.at(2)), static_cast<std::uint32_t>(number(a.at(3))),
                                      number(a.at(4)), number(a.at(5))};
    Bytes name = hex(a.at(6));
    std::string name_text(name.begin(), name.end());
    Bytes ct = read_stdin();
    Bytes key = hex(a.at(1));
    // Both branches write the opened content raw to stdout, while a refusal prints its error= line
    // to the same stream. A caller must check the exit code before it takes the output as content.
    if (a.at(0) == "secret") {
        auto v = seal::envelope::open_value(key, c, name_text, ct);
        if (!v) return refused(v.error().message());
        write_stdout(v->value.view());
    } else {
        auto v = seal::envelope::open_config(key, c, name_text, ct);
        if (!v) return refused(v.error().message());
        write_stdout(v->body.view());
    }
    return 0;
}

int age_identity(const Args& a) {
    Bytes secret = hex(a.at(0));
    auto ident = crypto::age::identity_from_secret(secret);
    // Two bare lines without names: the identity first, then the recipient.
    std::cout << crypto::age::identity_text(secret).str() << "\n" << crypto::age::recipient_text(ident.public_key) << "\n";
    return 0;
}

int age_encrypt(const Args& a) {
    auto r = crypto::age::parse_recipient(a.at(0));
    // A recipient that does not parse is misuse (exit 2). A failure of the encryption itself is a
    // refusal (exit 1).
    if (!r) usage("bad recipient");
    Bytes plain = read_stdin();
    auto file = crypto::age::encrypt(*r, plain);
    if (!file) return refused(std::string(crypto::age::message(file.error())));
    write_stdout(*file);
    return 0;
}

int age_decrypt(const Args& a) {
    auto ident = crypto::age::parse_identity(a.at(0));
    if (!ident) usage("bad identity");
    Bytes file = read_stdin();
    auto plain = crypto::age::decrypt(*ident, file);
    // Here the message goes to stderr without the error= prefix, unlike in the other commands. The
    // comma operator prints first and then yields 1 as the return value.
    if (!plain) return std::cerr << crypto::age::message(plain.error()) << "\n", 1;
    write_stdout(plain->view());
    return 0;
}

// The table is built on the first call and then shared, so the lookup and the dispatch in main see
// the same entries. A new command needs an entry here to be reachable.
const std::map<std::string, std::function<int(const Args&)>>& commands() {
    static const std::map<std::string, std::function<int(const Args&)>> table = {
        {"derive32", derive32},
        {"node", node},
        {"token", token},
        {"x25519", x25519},
        {"seal-scope", seal_scope},
        {"seal-owner", seal_owner},
        {"open-token", open_token},
        {"open-owner", open_owner},
        {"seal-child", seal_child},
        {"open-child", open_child},
        {"seal-children", seal_children},
        {"open-children", open_children},
        {"name-index", name_index},
        {"name-encrypt", name_encrypt},
        {"name-decrypt", name_decrypt},
        {"record-write", record_write},
        {"envelope-encode", envelope_encode},
        {"envelope-open", envelope_open},
        {"age-identity", age_identity},
        {"age-encrypt", age_encrypt},
        {"age-decrypt", age_decrypt},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    // The argc test must come first, since argv[1] is read only when it exists. Unknown names stop
    // here, so the at() on the table below finds its entry.
    if (argc < 2 || !commands().count(argv[1])) usage("usage: keys_tool <command> [args...]");
    // Skips the program and the command name, so a.at(0) in a command is the first real argument.
    Args args(argv + 2, argv + argc);
    try {
        return commands().at(argv[1])(args);
    } catch (const std::out_of_range&) {
        // Commands read their arguments with at(), whose exception on a short list ends up here.
        // That spares each command a count check.
        usage("missing argument");
    } catch (const std::invalid_argument&) {
        usage("not a number");
    }
}
