// Drives the server client for the Python tests: one request per run (or several, to watch
// connection reuse and concurrency), the outcome printed as one JSON object per request.
//
//   client_tool send SERVER METHOD PATH [options]
//     --body TEXT | --body-file FILE   request body (absent when neither is given)
//     --if-match V --if-none-match V --auth V
//     --user-agent UA --proxy URL --extra-root DERFILE (repeatable) --platform-roots
//     --timeout-ms N --repeat N --threads N
//   client_tool roots      the built-in trusted roots, hex-encoded
//   client_tool api SERVER OP [options]   one endpoint operation through a built client
//     --owner NODEKEYHEX | --token SECRETHEX --token-id HEX --vault HEX   the credential
//     --request JSON --kind secret|config --name HEX --after N|HEX --version N
//     --pre absent|deleted:N|live:N --revoke HEX --repeat N (same client, a fresh clone each time)
//     OP "call" takes METHOD PATH and --body TEXT
//   client_tool scenario SERVER --owner NODEKEY   every endpoint against a real server
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/api.hpp"
#include "client/http.hpp"
#include "keys/bundle.hpp"
#include "keys/node.hpp"
#include "keys/owner.hpp"
#include "keys/token.hpp"
#include "proto/api.hpp"
#include "proto/pow.hpp"
#include "seal/record.hpp"
#include "seal/rotation.hpp"
#include "crypto/sodium.hpp"
#include "zv_assets/web_roots.hpp"

using namespace zv;
using Json = nlohmann::json;

namespace {

// Ends the process with status 2, for bad arguments and also for files or records that cannot be
// used. Because it never returns, callers may use the value they checked straight afterwards, and
// functions such as method_of can end in it without a return.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "client_tool: " << why << "\n";
    std::exit(2);
}

// Reads in binary mode so that DER certificates and request bodies arrive byte for byte. An empty
// file gives empty bytes, not an error.
crypto::Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command line after the command word. Values in "one" are keyed by option name without the
// dashes, and a repeated option keeps its last value; only --extra-root collects them all.
struct Options {
    std::vector<std::string> positional;
    std::map<std::string, std::string> one;
    std::vector<std::string> extra_roots;
    bool platform_roots = false;
};

Options parse(int argc, char** argv) {
    Options o;
    // Starts at 2 because argv[1] is the command, so positional[0] is the first word after it.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--platform-roots") {
            o.platform_roots = true;
        } else if (a.starts_with("--")) {
            // Every option but --platform-roots takes the next argument as its value, whatever it
            // looks like: "--body --x" sets body to "--x". Names are not checked here, so an
            // option that a command does not use is simply ignored.
            if (i + 1 >= argc) usage("missing value for " + a);
            if (a == "--extra-root") o.extra_roots.push_back(argv[++i]);
            else o.one[a.substr(2)] = argv[++i];
        } else {
            o.positional.push_back(a);
        }
    }
    return o;
}

// Sets only what was given on the command line, so the builder's own defaults stay in force for
// the rest. The exception is platform_roots, which is always assigned and is off unless asked for.
client::http::ClientBuilder builder(const Options& o, const std::string& server) {
    client::http::ClientBuilder b(server);
    if (o.one.contains("user-agent")) b.user_agent = o.one.at("user-agent");
    if (o.one.contains("proxy")) b.proxy = o.one.at("proxy");
    if (o.one.contains("timeout-ms")) b.timeout = std::chrono::milliseconds(std::stol(o.one.at("timeout-ms")));
    if (!o.extra_roots.empty()) {
        // The list exists only when a root was named, which keeps "no extra roots" distinct from
        // an empty list.
        b.extra_roots.emplace();
        for (const auto& path : o.extra_roots) b.extra_roots->push_back(read_file(path));
    }
    b.platform_roots = o.platform_roots;
    return b;
}

// Turns a client that could not be built into a normal outcome line. Every error other than a bad
// proxy is reported as invalid_server; the message keeps the detail.
Json build_error(const client::http::BuildError& e) {
    bool proxy = e.is<client::http::BuildError::InvalidProxy>();
    return {{"build_error", proxy ? "invalid_proxy" : "invalid_server"}, {"message", e.to_string()}};
}

// Keeps an absent header (null) apart from one that is present but empty ("").
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Words are matched exactly and in upper case; "get" is a usage error.
client::transport::Method method_of(const std::string& word) {
    using client::transport::Method;
    if (word == "GET") return Method::Get;
    if (word == "PUT") return Method::Put;
    if (word == "POST") return Method::Post;
    if (word == "DELETE") return Method::Delete;
    usage("unknown method " + word);
}

// Sends one prepared request repeat times from each of several threads over a single transport.
// Failing to build the transport or to get a response is an outcome to print, so the exit status
// is 0 in both cases and tests must read the JSON.
int cmd_send(const Options& o) {
    if (o.positional.size() != 3) usage("send SERVER METHOD PATH");
    auto b = builder(o, o.positional[0]);
    auto transport = b.build_transport();
    if (!transport) {
        std::cout << build_error(transport.error()).dump() << "\n";
        return 0;
    }
    // Stays empty when neither option is given, so that no body and a body of zero length are
    // different requests. When both are given, --body-file replaces --body.
    std::optional<crypto::Bytes> body;
    if (o.one.contains("body")) body = crypto::Bytes(o.one.at("body").begin(), o.one.at("body").end());
    if (o.one.contains("body-file")) body = read_file(o.one.at("body-file"));
    client::transport::Request req;
    req.path = o.positional[2];
    req.method = method_of(o.positional[1]);
    if (o.one.contains("if-match")) req.if_match = o.one.at("if-match");
    if (o.one.contains("if-none-match")) req.if_none_match = o.one.at("if-none-match");
    if (o.one.contains("auth")) req.authorization = o.one.at("auth");
    // The request only views these bytes, so body has to outlive every send; it does, because all
    // threads are joined before the function returns.
    if (body) req.body = crypto::ByteView(*body);

    int repeat = o.one.contains("repeat") ? std::stoi(o.one.at("repeat")) : 1;
    int threads = o.one.contains("threads") ? std::stoi(o.one.at("threads")) : 1;
    std::mutex out;
    // Each thread runs this whole loop, so --repeat 3 --threads 2 sends six requests and prints
    // six lines. The transport and the request are shared by reference, and nothing changes them
    // once the threads start.
    auto run = [&] {
        for (int i = 0; i < repeat; ++i) {
            auto r = transport->send(req);
            Json j;
            if (r) {
                j = {{"status", r->status},
                     {"etag", opt(r->etag)},
                     {"expires_at", opt(r->expires_at)},
                     {"body_len", r->body.size()},
                     {"body_sha256", crypto::to_hex(crypto::sha256(r->body))}};
                // Larger bodies are told apart by their length and hash alone, which keeps the
                // lines short: 65536 bytes already take 131072 hex digits.
                if (r->body.size() <= 65536) j["body_hex"] = crypto::to_hex(r->body);
            } else {
                j = {{"error", r.error().to_string()},
                     {"server", r.error().server},
                     {"message", r.error().message},
                     {"has_source", r.error().source != nullptr}};
            }
            // Taken only after the send, so requests still overlap while each line is written
            // whole. Lines from different threads come in no fixed order.
            std::lock_guard lock(out);
            std::cout << j.dump() << "\n";
        }
    };
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread does a share itself: --threads 4 starts three more,
    // and --threads 1 starts none.
    for (int t = 1; t < threads; ++t) pool.emplace_back(run);
    run();
    // Needed before returning: the threads use this function's locals, and destroying a
    // std::thread that is still joinable terminates the process.
    for (auto& t : pool) t.join();
    return 0;
}

// Decodes first and lets the id type judge the bytes second, so bad digits and a wrong length give
// different messages.
template <class T>
T hex_id(const std::string& text) {
    auto bytes = crypto::from_hex(text);
    if (!bytes) usage("not hexadecimal: " + text);
    auto id = T::from_bytes(*bytes);
    if (!id) usage("wrong length: " + text);
    return *id;
}

// Reads --request with the protocol's own record reader, so a record it refuses ends the run with
// status 2 before the operation is sent.
template <class R>
R request_of(const Options& o) {
    if (!o.one.contains("request")) usage("--request is required");
    auto r = proto::api::read<R>(o.one.at("request"));
    if (!r) usage("bad request record: " + r.error().message);
    return *r;
}

// A "status" field appears only when the error carries a server's answer. Tests can use its
// absence to tell that no such answer was recorded.
Json api_error(const client::api::ApiError& e) {
    Json j = {{"ok", false}, {"error", e.to_string()}, {"code", e.stable_code()}};
    if (const auto* s = e.server()) j["status"] = s->status;
    return j;
}

// Writes the typed record back to JSON instead of echoing the reply, so tests see what the client
// understood. A record that cannot be written shows as the string "unwritable", with ok still
// true.
template <class T>
Json answer(const std::expected<client::api::Answer<T>, client::api::ApiError>& r) {
    if (!r) return api_error(r.error());
    auto body = proto::api::write(r->value);
    return {{"ok", true},
            {"value", body ? Json::parse(*body) : Json("unwritable")},
            {"expires_at", r->expires_at ? Json(*r->expires_at) : Json(nullptr)}};
}

// Runs one operation through the typed client. Arguments are fetched inside the branch that uses
// them, so each operation requires only its own options. API errors are printed as outcomes and
// leave the exit status at 0.
int cmd_api(const Options& o) {
    if (o.positional.size() < 2) usage("api SERVER OP");
    auto built = builder(o, o.positional[0]).build();
    if (!built) {
        std::cout << build_error(built.error()).dump() << "\n";
        return 0;
    }
    const std::string& op = o.positional[1];
    // The owner by a node key, or a token by its id, vault and secret.
    std::optional<keys::owner::OwnerKeys> owner;
    std::optional<keys::token::TokenKeys> token;
    // Without a credential option, calls go out as "none", which lets tests see how a server
    // answers them.
    auto auth = client::api::Auth::none();
    // --owner wins when both credentials are given. --token also needs --token-id and --vault,
    // since a token's keys are built from all three.
    if (o.one.contains("owner")) {
        auto bytes = crypto::from_hex(o.one.at("owner"));
        if (!bytes || bytes->size() != 32) usage("a node key is 32 bytes of hex");
        owner = keys::node::NodeKey::from_bytes(*bytes).owner();
        auth = client::api::Auth::owner(*owner);
    } else if (o.one.contains("token")) {
        auto secret = crypto::from_hex(o.one.at("token"));
        if (!secret || secret->size() != 32) usage("a token secret is 32 bytes of hex");
        token = keys::token::TokenKeys::from_parts(hex_id<proto::ids::TokenId>(o.one.at("token-id")),
                                                   hex_id<proto::ids::VaultId>(o.one.at("vault")), *secret);
        auth = client::api::Auth::token(*token);
    }
    // Checked at the point of use, so operations that accept any credential do not demand an
    // owner. It returns a reference into the optional above, which stays alive for the whole loop.
    auto need_owner = [&]() -> const keys::owner::OwnerKeys& {
        if (!owner) usage(op + " needs --owner");
        return *owner;
    };
    // Anything but "config", a missing --kind included, means secrets.
    auto kind = o.one.contains("kind") && o.one.at("kind") == "config" ? proto::record::RecordKind::Config
                                                                      : proto::record::RecordKind::Secret;
    // The state a write expects to find. The number follows the colon: "live:12" skips five
    // characters and gives live version 12. Put, delete and children_put take pre.value() and so
    // require it, while "call" passes it on even when empty.
    std::optional<client::api::Pre> pre;
    if (o.one.contains("pre")) {
        const std::string& p = o.one.at("pre");
        if (p == "absent") pre = client::api::Pre::absent();
        else if (p.starts_with("deleted:")) pre = client::api::Pre::deleted(std::stoull(p.substr(8)));
        else if (p.starts_with("live:")) pre = client::api::Pre::live(std::stoull(p.substr(5)));
        else usage("bad --pre");
    }
    // Lambdas, so that --name and --version are looked up only by operations that use them.
    auto name = [&] { return hex_id<proto::ids::NameHmac>(o.one.at("name")); };
    auto version = [&]() -> std::optional<std::uint64_t> {
        if (!o.one.contains("version")) return std::nullopt;
        return std::stoull(o.one.at("version"));
    };

    int repeat = o.one.contains("repeat") ? std::stoi(o.one.at("repeat")) : 1;
    for (int i = 0; i < repeat; ++i) {
        // The object is fresh in each round but its shared parts are not, so --repeat can show
        // what a later clone gains from an earlier one.
        client::api::Api api = *built;  // a clone: it shares the transport and the capabilities
        Json out;
        // Answered from the keys alone, with no request. It needs one of the two credentials, and
        // for a token sign_pub is its authentication key.
        if (op == "whoami") {
            if (owner) out = {{"vault", owner->vault().to_hex()}, {"sign_pub", crypto::to_base64url(owner->sign_pub().view())}};
            else out = {{"vault", token->vault_id().to_hex()}, {"sign_pub", crypto::to_base64url(token->auth_pub().view())}};
        } else if (op == "capabilities") {
            auto r = api.capabilities();
            // Three outcomes: a failure, a success without any capabilities record (value null),
            // and a success with one.
            if (!r) out = api_error(r.error());
            else if (!*r) out = {{"ok", true}, {"value", nullptr}};
            else out = {{"ok", true}, {"value", Json::parse(*proto::api::write(**r))}};
        } else if (op == "require_protocol") {
            auto r = api.require_protocol();
            out = r ? Json{{"ok", true}} : api_error(r.error());
        } else if (op == "token_self") {
            // With a token the call gets the token's keys; otherwise it goes out under whatever
            // credential there is, so tests can also ask as an owner or as nobody.
            out = token ? answer(api.token_self(*token)) : answer(api.token_self_as(auth));
        } else if (op == "status") {
            out = answer(api.status(auth));
        } else if (op == "descriptors") {
            // What --after means depends on the operation: a number here and for audit, a name in
            // hex for list.
            out = answer(api.descriptors(auth, static_cast<std::uint32_t>(std::stoul(o.one.at("after")))));
        } else if (op == "children_get") {
            out = answer(api.children_get(need_owner()));
        } else if (op == "children_put") {
            // A successful write returns no record, only an optional expiry, so answer() does not
            // fit and the line is built by hand.
            auto r = api.children_put(need_owner(), request_of<proto::children::ChildrenBlob>(o), pre.value());
            if (!r) out = api_error(r.error());
            else out = {{"ok", true}, {"expires_at", *r ? Json(**r) : Json(nullptr)}};
        } else if (op == "challenge") {
            out = answer(api.challenge());
        } else if (op == "create_vault") {
            out = answer(api.create_vault(need_owner(), request_of<proto::api::CreateVaultRequest>(o)));
        } else if (op == "register_token") {
            out = answer(api.register_token(need_owner(), request_of<proto::api::RegisterTokenRequest>(o)));
        } else if (op == "report_token") {
            // Takes no credential, because the report carries its own signature.
            out = answer(api.report_token(request_of<proto::api::ReportTokenRequest>(o)));
        } else if (op == "revoke") {
            out = answer(api.revoke(auth, hex_id<proto::ids::TokenId>(o.one.at("revoke"))));
        } else if (op == "list") {
            std::optional<proto::ids::NameHmac> after;
            if (o.one.contains("after")) after = hex_id<proto::ids::NameHmac>(o.one.at("after"));
            out = answer(api.list(auth, kind, after));
        } else if (op == "versions") {
            out = answer(api.versions(auth, kind, name()));
        } else if (op == "record") {
            out = answer(api.record(auth, kind, name(), version()));
        } else if (op == "put") {
            out = answer(api.put(auth, kind, name(), request_of<proto::api::PutSecretRequest>(o), pre.value()));
        } else if (op == "delete") {
            out = answer(api.delete_secret(auth, kind, name(), request_of<proto::api::DeleteRecordRequest>(o), pre.value()));
        } else if (op == "rotate") {
            out = answer(api.rotate(need_owner(), request_of<proto::api::RotationRequest>(o)));
        } else if (op == "audit") {
            out = answer(api.audit(auth, std::stoull(o.one.at("after"))));
        } else if (op == "call") {
            // The count includes SERVER and the word "call" itself, which puts METHOD at index 2
            // and PATH at 3.
            if (o.positional.size() != 4) usage("api SERVER call METHOD PATH");
            std::optional<std::string> body;
            if (o.one.contains("body")) body = o.one.at("body");
            std::optional<crypto::ByteView> view;
            if (body) view = crypto::as_bytes(*body);
            // Returns the reply unread, status and body as they came. The body is printed as a
            // JSON string, and dump() throws on text that is not UTF-8, so this suits text
            // replies; "send" prints hex for the rest.
            auto r = api.call(method_of(o.positional[2]), o.positional[3], view, auth, pre);
            if (!r) out = api_error(r.error());
            else
                out = {{"ok", true},
                       {"status", r->status},
                       {"body", std::string(r->body.begin(), r->body.end())},
                       {"expires_at", r->expires_at ? Json(*r->expires_at) : Json(nullptr)}};
        } else {
            usage("unknown operation " + op);
        }
        std::cout << out.dump() << "\n";
    }
    return 0;
}

// The whole endpoint table against a real server, through one client: a vault is created, used by
// its owner and by tokens, rotated, audited and deleted. One JSON line per step.
int cmd_scenario(const Options& o) {
    if (o.positional.size() != 1) usage("scenario SERVER --owner NODEKEY");
    auto built = builder(o, o.positional[0]).build();
    // Here a client that cannot be built ends the run with status 2, unlike in the other commands,
    // since no step could follow.
    if (!built) usage(built.error().to_string());
    const client::api::Api api = *built;
    auto node_bytes = crypto::from_hex(o.one.at("owner"));
    if (!node_bytes || node_bytes->size() != 32) usage("a node key is 32 bytes of hex");
    auto owner = keys::node::NodeKey::from_bytes(*node_bytes).owner();
    auto as_owner = client::api::Auth::owner(owner);
    // Read once, so the descriptor, the records, the rotation and the token's report all carry the
    // same time.
    const auto now = client::now();
    using proto::record::RecordKind;

    // Prints an outcome and carries on, whatever it was. Flushing lets a reader on a pipe follow
    // the progress and keeps the finished steps if the process dies.
    auto step = [](const std::string& name, Json out) {
        out["step"] = name;
        std::cout << out.dump() << "\n";
        std::cout.flush();
        return out;
    };
    // For steps that later ones build on: the outcome is printed first, so a failure is visible,
    // and then the run stops with status 1. On success the typed value is handed back for the next
    // steps.
    auto must = [&](const std::string& name, const auto& r) {
        step(name, answer(r));
        if (!r) std::exit(1);
        return r->value;
    };

    // Creation, with a proof of work when the server asks for one.
    auto caps = api.capabilities();
    // The comma operator prints the line and then makes 1 the exit status.
    if (!caps) return step("capabilities", api_error(caps.error())), 1;
    step("capabilities", {{"ok", true}, {"value", *caps ? Json::parse(*proto::api::write(**caps)) : Json(nullptr)}});
    auto spoken = api.require_protocol();
    // Only reported: a refusal here does not stop the run.
    step("require_protocol", spoken ? Json{{"ok", true}} : api_error(spoken.error()));
    // Generation 1 of the vault's keys. The tokens registered below state the same generation, and
    // the rotation later replaces this bundle.
    auto full = keys::bundle::FullBundle::generate(1);
    auto descriptor = full.descriptor(owner.vault(), proto::ids::Hash32{}, now);
    proto::api::CreateVaultRequest create;
    // A server without a capabilities record, or whose record does not ask for work, gets the
    // challenge and nonce fields at their defaults.
    if (*caps && (*caps)->proof_of_work) {
        auto challenge = must("challenge", api.challenge());
        auto nonce = proto::pow::solve(challenge.challenge, challenge.difficulty);
        // The solver can give up without a nonce, and without one the vault cannot be created
        // here.
        if (!nonce) usage("proof of work failed");
        create.challenge = challenge.challenge;
        create.nonce = *nonce;
    }
    // The vault's id and public keys all derive from the owner's node key, so the same --owner
    // always names the same vault.
    create.vault_id = owner.vault();
    create.owner_sign_pub = owner.sign_pub();
    create.owner_box_pub = owner.box_pub();
    create.descriptor = *owner.sign_descriptor(descriptor);
    create.owner_bundle = *keys::bundle::seal_owner_bundle(owner, full);
    must("create_vault", api.create_vault(owner, create));
    auto status = must("status", api.status(as_owner));
    must("descriptors", api.descriptors(as_owner, 0));

    // The child list: none yet, then a first version.
    step("children_get", answer(api.children_get(owner)));
    // The list carries its own version number, 1 for the first, and the precondition "absent" says
    // that none is expected to exist.
    auto blob = owner.seal_children(1, proto::children::ChildrenRecord::empty());
    auto put_children = api.children_put(owner, *blob, client::api::Pre::absent());
    step("children_put", put_children ? Json{{"ok", true}} : api_error(put_children.error()));
    must("children_get", api.children_get(owner));

    // Records: a secret written twice, a config, then the secret deleted.
    seal::record::Writer secrets{descriptor, full.name_key, full.secret_writer};
    // Both writers share the descriptor and the name key but hold different writer keys, so each
    // one can only serve its own kind.
    seal::record::Writer configs{descriptor, full.name_key, full.config_writer};
    auto v1 = *secrets.secret("API_KEY", crypto::as_bytes(std::string_view("one")), 1, now);
    must("put", api.put(as_owner, RecordKind::Secret, v1.name_hmac, *v1.put_request(), client::api::Pre::absent()));
    auto v2 = *secrets.secret("API_KEY", crypto::as_bytes(std::string_view("two")), 2, now);
    // The caller numbers the versions, and the precondition names the one being replaced. The
    // chain for API_KEY is absent then 1, live 1 then 2, live 2 then the deletion as 3; skipping
    // or reordering a write breaks it.
    must("put", api.put(as_owner, RecordKind::Secret, v2.name_hmac, *v2.put_request(), client::api::Pre::live(1)));
    auto c1 = *configs.config("app", seal::envelope::ConfigFormat::parse("toml").value(),
                              crypto::as_bytes(std::string_view("a = 1\n")), 1, now);
    must("put", api.put(as_owner, RecordKind::Config, c1.name_hmac, *c1.put_request(), client::api::Pre::absent()));
    must("list", api.list(as_owner, RecordKind::Secret, std::nullopt));
    must("list", api.list(as_owner, RecordKind::Config, std::nullopt));
    must("versions", api.versions(as_owner, RecordKind::Secret, v1.name_hmac));
    // Read once without a version and, for the config just below, once with an explicit one, to
    // cover both forms of the request.
    must("record", api.record(as_owner, RecordKind::Secret, v1.name_hmac, std::nullopt));
    must("record", api.record(as_owner, RecordKind::Config, c1.name_hmac, 1));
    // A deletion is a signed version of its own: finish() is given no value, and its encrypted
    // name, generation, version, time and signature become the tombstone. All of these must come
    // from the same v3 for the signature to match.
    auto v3 = *secrets.finish(RecordKind::Secret, "API_KEY", std::nullopt, 3, now);
    proto::api::DeleteRecordRequest tombstone{proto::ids::B64(v3.name_ct), v3.generation, v3.version,
                                              static_cast<std::int64_t>(v3.written_at), v3.sig};
    must("delete", api.delete_secret(as_owner, RecordKind::Secret, v3.name_hmac, tombstone, client::api::Pre::live(2)));

    // Tokens: one that reads, one revoked by the owner, and the reader reporting itself.
    auto make_token = [&](proto::api::Scope scope) {
        // The id is random, so each call registers a distinct token. It is also an input to the
        // secret below and must be settled first.
        auto id = *proto::ids::TokenId::from_bytes(crypto::random_secret(16).view());
        // As the owner mints: the secret derived from its keys, so a rotation reseals to it.
        auto token = keys::token::TokenKeys::from_parts(id, owner.vault(),
                                                        owner.token_secret(id, scope.bundle_code(), std::nullopt).view());
        proto::api::RegisterTokenRequest r;
        r.token_id = id;
        // Only public keys are registered; the token's secret stays in this process.
        r.auth_pub = token.auth_pub();
        r.box_pub = token.box_pub();
        r.scope = scope;
        r.ttl_secs = 3600;
        r.generation = 1;
        // Sealed to this token's box key and for its scope. The generation stated above has to be
        // that of the bundle sealed here, which is 1.
        r.bundle = *keys::bundle::seal_for_scope(owner, token.box_pub(), id, scope, full);
        must("register_token", api.register_token(owner, r));
        return token;
    };
    auto reader = make_token(proto::api::Scope::Read);
    // Gives whoever runs the scenario the token's public identity, which no other step prints.
    step("token", {{"token_id", reader.token_id().to_hex()},
                   {"auth_pub", crypto::to_base64url(reader.auth_pub().view())}});
    auto as_reader = client::api::Auth::token(reader);
    must("token_self", api.token_self(reader));
    must("status", api.status(as_reader));
    must("list", api.list(as_reader, RecordKind::Secret, std::nullopt));
    // Asks for version 2 by number because the newest version, 3, is the deletion.
    must("record", api.record(as_reader, RecordKind::Secret, v1.name_hmac, 2));
    // Registered only to be revoked, so that the reader stays usable for the steps that follow.
    auto meta = make_token(proto::api::Scope::Meta);
    must("revoke", api.revoke(as_owner, meta.token_id()));

    // Rotation with every stored version.
    std::vector<proto::api::SecretVersion> all_secrets;
    std::vector<proto::api::SecretVersion> all_configs;
    for (auto kind : {RecordKind::Secret, RecordKind::Config}) {
        // One page per kind is enough because the scenario stores a single name of each.
        auto page = must("list", api.list(as_owner, kind, std::nullopt));
        for (const auto& item : page.items) {
            auto history = must("versions", api.versions(as_owner, kind, item.name_hmac));
            for (const auto& meta_version : history.versions) {
                // The history lists versions without everything the rotation needs, so each one is
                // fetched as a full record. All are collected before the rotation is built, since
                // it takes the complete lists.
                auto one = must("record", api.record(as_owner, kind, item.name_hmac, meta_version.version));
                (kind == RecordKind::Secret ? all_secrets : all_configs).push_back(one);
            }
        }
    }
    // Fetched again because records, tokens and a revocation have come since the first status, and
    // the rotation is built from this one.
    status = must("status", api.status(as_owner));
    auto rotation = seal::rotation::build_rotation(owner, status, descriptor, full, all_secrets, all_configs, {}, now);
    if (!rotation) usage("building the rotation failed");
    must("rotate", api.rotate(owner, rotation->request));
    must("descriptors", api.descriptors(as_owner, 1));

    // The reader reports itself as leaked; the audit log; the vault deleted.
    proto::api::ReportTokenRequest report{reader.token_id(), static_cast<std::int64_t>(now),
                                          reader.sign_report(now)};
    // The report states the time and its signature is made over that same value, so the two must
    // not be read from the clock separately. It has to precede the vault's deletion.
    must("report_token", api.report_token(report));
    must("audit", api.audit(as_owner, 0));
    auto gone = api.call(client::transport::Method::Delete, "/v1/vault", std::nullopt, as_owner, std::nullopt);
    // From here outcomes are only printed. The last status asks for a vault that has just been
    // deleted, so an error there does not fail the run, and tests must judge these two lines
    // themselves.
    step("delete_vault", gone ? Json{{"ok", true}, {"status", gone->status}} : api_error(gone.error()));
    step("status", answer(api.status(as_owner)));
    return 0;
}

}  // namespace

// Options are parsed before the command is looked at, so a missing option value ends in status 2
// whatever the command. Status 1 comes only from a scenario step that failed.
int main(int argc, char** argv) {
    if (argc < 2) usage("no command");
    std::string cmd = argv[1];
    Options o = parse(argc, argv);
    if (cmd == "send") return cmd_send(o);
    if (cmd == "api") return cmd_api(o);
    if (cmd == "scenario") return cmd_scenario(o);
    // Needs no server: prints the built-in roots as a single line of hex.
    if (cmd == "roots") {
        std::cout << crypto::to_hex(assets::web_roots()) << "\n";
        return 0;
    }
    usage("unknown command " + cmd);
}
