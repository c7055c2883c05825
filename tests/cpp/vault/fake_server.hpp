/*
 * Keeps a vault's owner, its keys and its signed records in World, and serves them from FakeServer
 * as HTTP-like replies built in memory. A client call reaches the server through the script
 * transport, which hands each request to answer: the test's hooks run around route, and route
 * picks a handler by path and method. World makes records that are correctly signed, and the
 * server stores them by kind and name index, so a test spoils exactly the one thing it is about.
 * Bench ties one World to one FakeServer and opens handles on them; the World has to outlive the
 * server, which holds it by reference.
 */
#pragma once
// A storage server in memory, behind the transport seam, built from the owner's own keys. It
// keeps what clients send and serves it back without checking signatures, so a test can alter
// any reply, answer any request itself or fail request k: the integrity checks exist for a
// hostile server.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/api.hpp"
#include "client/transport.hpp"
#include "crypto/sodium.hpp"
#include "tests/cpp/client/fake.hpp"
#include "tests/cpp/seal/served.hpp"
#include "tests/cpp/support/recorder.hpp"
#include "keys/bundle.hpp"
#include "keys/node.hpp"
#include "keys/owner.hpp"
#include "keys/token.hpp"
#include "proto/api.hpp"
#include "proto/codec.hpp"
#include "seal/record.hpp"
#include "vault/handle.hpp"

namespace zv::vault {

// The tests' one way to the steps behind a handle's operations.
struct HandleSteps {
    // A handle over a view the test built itself, skipping the checks of opening.
    static Handle make(const client::api::Api& api, Credential credential, std::string label, View view,
                       const proto::ids::Key32& owner_sign_pub) {
        return Handle::make(api, std::move(credential), std::move(label), std::move(view), owner_sign_pub);
    }
    // Tests use this to raise what a handle has seen: after version 5 is accepted here, a listing
    // that shows version 2 of the same name fails with version_rollback.
    static std::expected<void, error::Error> check_version(const Handle& h, RecordKind kind,
                                                           const proto::ids::NameHmac& index, std::uint64_t version) {
        return h.check_version(kind, index, version);
    }
    // The same step with the already known version given by the caller.
    static std::expected<void, error::Error> check_version(const Handle& h, RecordKind kind,
                                                           const proto::ids::NameHmac& index, std::uint64_t version,
                                                           std::uint64_t known) {
        return h.check_version(kind, index, version, known);
    }
    static std::uint64_t pinned(const Handle& h, RecordKind kind, const proto::ids::NameHmac& index) {
        return h.pinned(kind, index);
    }
    // Runs under the view the handle holds at the moment of the call, as open_record and
    // all_versions below do, so a test need not carry a view of its own.
    static std::expected<proto::api::SecretVersion, error::Error> fetch(const Handle& h, RecordKind kind,
                                                                        std::string_view name, std::uint64_t version) {
        return h.fetch(h.view(), kind, name, version);
    }
    static std::expected<seal::record::OpenedRecord, error::Error> open_record(const Handle& h, RecordKind kind,
                                                                               const proto::api::SecretVersion& record) {
        return h.open_record(h.view(), kind, record);
    }
    static std::expected<std::vector<proto::api::SecretVersion>, error::Error> all_versions(const Handle& h,
                                                                                            RecordKind kind) {
        return h.all_versions(h.view(), kind);
    }
};

}  // namespace zv::vault

namespace zv::vault::test {

using client::transport::Method;
using client::transport::Response;
using client::transport::TransportError;
using proto::record::RecordKind;
using Reply = std::expected<Response, TransportError>;

// The recording transport of the client tests serves here too.
using client::test::response;
using client::test::Script;
using client::test::Sent;
using ScriptTransport = client::test::FakeTransport;

// The JSON is joined by hand without escaping, so code and message must not contain quotes,
// backslashes or control characters.
inline Response refusal(std::uint16_t status, std::string_view code, std::string_view message = "refused") {
    return response(status, "{\"error\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}");
}

inline std::string body_text(const Response& r) { return {r.body.begin(), r.body.end()}; }

// Throws instead of returning an error, because a record that cannot be written means the test
// itself is broken.
template <class R>
std::string json_of(const R& record) {
    auto text = proto::api::write(record);
    if (!text) throw std::runtime_error("cannot write a test record");
    return *text;
}

// The server also reads request bodies with this, so a malformed body from the client ends in an
// exception that quotes it, not in a 400 reply.
template <class R>
R record_of(std::string_view body) {
    auto r = proto::api::read<R>(body);
    if (!r) throw std::runtime_error("cannot read a test record: " + std::string(body));
    return std::move(*r);
}

// A client over a script.
struct Transcript {
    // Null until api() is called, and sent() dereferences it, so api() has to come first. A second
    // api() call starts a new transport with its own list of requests.
    std::shared_ptr<ScriptTransport> transport;
    client::api::Api api(Script script) {
        transport = std::make_shared<ScriptTransport>(std::move(script));
        return client::api::Api::shared(transport);
    }
    std::vector<Sent> sent() const { return transport->sent(); }
};

using zv::test::Recorder;
using Json = nlohmann::json;

// A name index of 32 equal bytes.
inline proto::ids::NameHmac filled_index(std::uint8_t b) {
    std::array<std::uint8_t, 32> a{};
    a.fill(b);
    return proto::ids::NameHmac(a);
}

// A server alteration: the JSON replies to the requests `applies` picks, changed by `change`.
inline std::function<void(const Sent&, Response&)> alter_json(std::function<bool(const Sent&)> applies,
                                                              std::function<void(Json&)> change) {
    // The returned function owns both callbacks and can outlive the caller's scope. A reply that
    // is not picked keeps its exact bytes; a picked one is parsed and written again, so its key
    // order and spacing may change too. Parsing throws on an empty body, so the filter must not
    // pick a 204.
    return [applies = std::move(applies), change = std::move(change)](const Sent& s, Response& r) {
        if (!applies(s)) return;
        Json j = Json::parse(body_text(r));
        change(j);
        const std::string t = j.dump();
        r.body.assign(t.begin(), t.end());
    };
}

// One generation of a vault as its owner made it.
struct Generation {
    // Holds the secret keys of this generation: the name key that computes indexes and the writer
    // keys that sign records.
    keys::bundle::FullBundle bundle;
    proto::descriptor::Descriptor descriptor;
    // The form that status, token and descriptor replies carry; the plain descriptor above it is
    // kept for hashing and for building records.
    proto::descriptor::SignedDescriptor signed_descriptor;
};

// Both ends of one token: the keys its holder has, and the record the server returns when the
// token asks about itself.
struct Token {
    keys::token::TokenKeys keys;
    proto::api::TokenSelf self;
    std::string text;
    // Filled by position, in the field order of TokenSummary. Scope, expiry and allow list come
    // from self, so the owner's list and the token's own record agree.
    proto::api::TokenSummary summary() const {
        return {self.token_id, self.scope, 1000, self.expires_at, keys.box_pub(), self.allow_list, std::nullopt};
    }
};

// The owner's side: keys, generations, tokens and well-made records.
class World {
public:
    keys::node::NodeKey node = keys::node::NodeKey::generate();
    // Derived from node, so it must stay declared after it: members are initialised in declaration
    // order.
    keys::owner::OwnerKeys owner = node.owner();
    // Generation g sits at position g - 1. The constructor adds the first, so current() has an
    // element to return.
    std::vector<Generation> gens;
    // What the status reports, and what a delete's if-match must name.
    std::uint64_t revision = 7;

    World() { add_generation(); }

    // The reference points into gens and may dangle after add_generation, which can move the
    // elements.
    const Generation& current() const { return gens.back(); }
    std::uint32_t generation() const { return current().descriptor.generation; }
    const proto::ids::VaultId& vault() const { return owner.vault(); }

    // Numbers run from 1 without gaps, because each new one is the current size plus one. The
    // caller's keys for the earlier generation are then stale: a write that still names it gets
    // 409 from the server.
    const Generation& add_generation() {
        const auto g = static_cast<std::uint32_t>(gens.size() + 1);
        auto bundle = keys::bundle::FullBundle::generate(g);
        // Links each descriptor to the hash of the one before; the first has no predecessor and
        // carries a default hash.
        const proto::ids::Hash32 prev = gens.empty() ? proto::ids::Hash32{} : gens.back().descriptor.hash();
        // Creation times follow the number, so generation 2 is dated 1'700'000'002, later than
        // generation 1. This must run before the bundle is moved into gens.
        auto descriptor = bundle.descriptor(owner.vault(), prev, 1'700'000'000 + g);
        auto signed_descriptor = owner.sign_descriptor(descriptor).value();
        gens.push_back(Generation{std::move(bundle), descriptor, std::move(signed_descriptor)});
        return gens.back();
    }

    // The tokens are an argument because the server holds them, not the World. Everything that
    // depends on the generation is taken from the newest one.
    proto::api::VaultStatus status(const std::vector<Token>& tokens = {}) const {
        proto::api::VaultStatus s;
        s.vault_id = owner.vault();
        s.generation = generation();
        s.revision = revision;
        s.owner_sign_pub = owner.sign_pub();
        s.owner_box_pub = owner.box_pub();
        s.descriptor = current().signed_descriptor;
        s.created_at = 1'700'000'000;
        s.last_active_at = 1'700'000'100;
        // The field is optional, so it is set to an empty list first; a vault without tokens then
        // reports an empty list and not a missing one.
        s.tokens = std::vector<proto::api::TokenSummary>{};
        for (const auto& t : tokens) s.tokens->push_back(t.summary());
        s.owner_bundle = keys::bundle::seal_owner_bundle(owner, current().bundle).value();
        return s;
    }

    // Only makes the token. The server does not know it until it is added to FakeServer::tokens,
    // which Bench::add_token does.
    Token token(proto::api::TolerantScope scope,
                std::optional<std::vector<proto::ids::NameHmac>> allow = std::nullopt) const {
        const auto id = proto::ids::TokenId(crypto::random_array<16>());
        // Minted as the owner mints: the secret derived from the owner's keys.
        const std::uint8_t code = scope.get() ? scope.get()->bundle_code() : 0;
        // The allow list goes into the secret, so it must be the same list that self reports. It
        // is read here and moved into self only further down; moving it earlier would derive the
        // secret from an emptied list.
        const auto secret = owner.token_secret(id, code, allow);
        auto keys = keys::token::TokenKeys::from_parts(id, owner.vault(), secret.view());
        proto::api::TokenSelf self;
        self.token_id = id;
        self.vault_id = owner.vault();
        self.scope = scope;
        self.expires_at = 4'000'000'000;
        self.allow_list = std::move(allow);
        self.owner_sign_pub = owner.sign_pub();
        self.descriptor = current().signed_descriptor;
        // A scope this client does not know gets a bundle of some kind; it is never opened.
        const proto::api::Scope sealed_as = scope.get() ? *scope.get() : proto::api::Scope(proto::api::Scope::Meta);
        self.bundle = keys::bundle::seal_for_scope(owner, keys.box_pub(), id, sealed_as, current().bundle).value();
        // Taken while keys is still whole, since the return statement moves it away.
        std::string text(keys.token_string().str());
        return Token{std::move(keys), std::move(self), std::move(text)};
    }

    // With gen 0 the current generation is used, otherwise generation gen, which must exist: gen 1
    // reads gens[0]. The kind is an input to the index beside the name.
    proto::ids::NameHmac index(RecordKind kind, std::string_view name, std::size_t gen = 0) const {
        const auto& g = gen ? gens[gen - 1] : current();
        return g.bundle.name_key.index(kind, crypto::as_bytes(name));
    }

    // A record as an honest writer makes it: a value, or a tombstone without one.
    proto::api::SecretVersion record(RecordKind kind, std::string_view name, std::optional<std::string> value,
                                     std::uint64_t version, std::uint64_t written_at = 1'700'000'500,
                                     std::size_t gen = 0) const {
        const auto& g = gen ? gens[gen - 1] : current();
        // Secrets and configs are signed by different keys, so a record made for one kind does not
        // verify as the other.
        const auto& writer = kind == RecordKind::Secret ? g.bundle.secret_writer : g.bundle.config_writer;
        const seal::record::Writer w{g.descriptor, g.bundle.name_key, writer};
        // A missing value is tested first, so both kinds share the tombstone path. An empty string
        // is still a value and does not delete. Configs are written as TOML here.
        auto written = !value ? w.finish(kind, name, std::nullopt, version, written_at)
                       : kind == RecordKind::Secret
                           ? w.secret(name, crypto::as_bytes(*value), version, written_at)
                           : w.config(name, seal::envelope::ConfigFormat::Toml, crypto::as_bytes(*value), version,
                                      written_at);
        return ::zv::test::served(written.value());
    }

    // The listing form of a record: the value is replaced by its size and hash, while the
    // encrypted name and the signature are copied unchanged. A test that edits a record without
    // signing it again therefore also gets a listed item with a signature that fails.
    static proto::api::SecretListItem listed(const proto::api::SecretVersion& v) {
        proto::api::SecretListItem item;
        item.name_hmac = v.name_hmac;
        item.name_ct = v.name_ct;
        item.version = v.version;
        item.written_at = v.written_at;
        // Counts encrypted bytes, not the length of the plain value; a tombstone has size 0.
        item.size = v.value_ct ? static_cast<std::uint32_t>(v.value_ct->size()) : 0;
        item.tombstone = v.tombstone;
        item.generation = v.generation;
        // A tombstone has no value, so the hash is that of empty input and the field is still
        // filled.
        item.value_ct_hash = proto::ids::Hash32(crypto::sha256(v.value_ct ? v.value_ct->view() : crypto::ByteView{}));
        item.sig = v.sig;
        return item;
    }

    // The history form of a record. Size and value hash come from listed, so both views of one
    // version agree, and the encrypted name is reduced to its hash because a history is asked for
    // by name.
    static proto::api::VersionMeta meta(const proto::api::SecretVersion& v) {
        const auto item = listed(v);
        proto::api::VersionMeta m;
        m.version = v.version;
        m.written_at = v.written_at;
        m.written_by = v.written_by;
        m.size = item.size;
        m.tombstone = v.tombstone;
        m.generation = v.generation;
        m.value_ct_hash = item.value_ct_hash;
        m.name_ct_hash = proto::ids::Hash32(crypto::sha256(v.name_ct.view()));
        m.sig = v.sig;
        return m;
    }
};

// Serves one vault of a World. Public members are the server's state; tests change them freely.
class FakeServer {
public:
    explicit FakeServer(World& world) : world_(world) {}

    // nullopt: no capabilities document (404).
    std::optional<std::string> capabilities = std::string("{\"protocols\":[\"1\"]}");
    // Looked up by token id when a request carries an authorization. A token that is not here is
    // answered with 401 when it asks for its own record.
    std::vector<Token> tokens;
    // Each history runs oldest to newest and its last element is the current state. An empty
    // history can occur, because a lookup with operator[] creates one, and it means the same as no
    // entry.
    std::map<std::pair<RecordKind, proto::ids::NameHmac>, std::vector<proto::api::SecretVersion>> records;
    // Without a value, a read gets 404 and the stored version counts as 0; revoked works the same
    // way.
    std::optional<proto::children::ChildrenBlob> children;
    std::optional<proto::revoked::RevokedTokens> revoked;
    std::optional<std::string> expires_at;  // sent with every successful reply
    // Decides the page length alone: the limit in the request is ignored. It must be at least 1,
    // because a full page takes its cursor from its last item.
    std::size_t page_size = 500;
    // The most versions kept of one name, the oldest pruned first as the server does; 0 keeps all.
    std::size_t max_versions = 0;
    std::vector<proto::audit::AuditRow> audit;
    // While false, requests get 401, except for capabilities, creating the vault, challenges and
    // token reports.
    bool exists = true;
    std::uint8_t difficulty = 0;
    // As a request arrives, before it waits its turn: the test may hold it back here.
    std::function<void(const Sent&)> arrive;
    // Before the server's own answer: an answer of the test's, or none.
    std::function<std::optional<Reply>(const Sent&, std::size_t index)> intercept;
    // After the server's answer: change it in place.
    std::function<void(const Sent&, Response&)> alter;

    // One client per server: every call shares its transport, so `sent` sees everything.
    client::api::Api api() {
        // The transport is made on first use and its callback holds this server, so the server
        // must outlive every client taken from it. The events recorder is handed over at that
        // moment; replacing the member later does not reach the client.
        if (!api_) {
            transport_ = std::make_shared<ScriptTransport>([this](const Sent& s) { return answer(s); });
            api_ = client::api::Api::shared(transport_);
            api_->events = events;
        }
        return *api_;
    }
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    // Empty, not an error, when no client was ever made.
    std::vector<Sent> sent() const { return transport_ ? transport_->sent() : std::vector<Sent>{}; }
    // Matches by prefix, so "/v1/secrets" counts listings, single records and histories alike.
    // Requests answered by intercept count too.
    std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& s : sent()) n += s.path.starts_with(prefix);
        return n;
    }

    // Puts a record in as the newest version without the checks a client's write passes: neither
    // the version number nor the generation or signature is looked at. It is filed under the index
    // the record itself carries, which lets a test plant one under a foreign name.
    void store(RecordKind kind, const proto::api::SecretVersion& v) {
        auto& versions = records[{kind, v.name_hmac}];
        versions.push_back(v);
        prune(versions);
    }

    // Appends an audit row with a well-made hash chain.
    void log(proto::audit::AuditAction action, std::optional<proto::ids::NameHmac> name = std::nullopt) {
        proto::audit::AuditRow row;
        // Sequence numbers start at 1, and the time follows them: row 3 is dated 1'700'000'003.
        row.seq = audit.size() + 1;
        row.ts = 1'700'000'000 + static_cast<std::int64_t>(row.seq);
        row.action = action;
        row.name_hmac = name;
        row.prev = audit.empty() ? proto::ids::Hash32{} : audit.back().hash;
        // Computed last, from the finished row, and the next row copies it as prev. A field set
        // after this line would break the chain.
        row.hash = *row.expected_hash();
        audit.push_back(row);
    }

private:
    // The path of every request: arrive, the lock, intercept, route, expiry, alter. An answer from
    // intercept is returned as it is and skips the expiry and alter. Both intercept and alter run
    // with the lock held, so they must not send a request to this server themselves, which would
    // deadlock.
    Reply answer(const Sent& s) {
        // Outside the lock on purpose: a test can block one request here while others are still
        // served.
        if (arrive) arrive(s);
        // One request at a time: handles may be used from several threads at once.
        std::lock_guard lock(serving_);
        // Counts from 0 in the order requests are served, which may differ from the order they
        // arrived in. Intercepted requests use up an index as well, so failing request k means
        // comparing with k.
        const std::size_t index = seen_++;
        if (intercept)
            if (auto r = intercept(s, index)) return *r;
        Response r = route(s);
        if (r.status / 100 == 2 && expires_at) r.expires_at = expires_at;
        if (alter) alter(s, r);
        return r;
    }

    // The whole text has to be a decimal number: "12" gives 12, while "", "12a", "-1" and a value
    // above 64 bits give nothing. Callers compare the result with a version, and nothing equals no
    // version, so a malformed condition is refused.
    static std::optional<std::uint64_t> number(std::string_view text) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
        return v;
    }

    // Returns the first match as it stands, without percent-decoding. In
    // "/v1/secrets?limit=500&after=ab" the key "after" skips the first part and gives "ab". A
    // missing key and an empty value both give an empty string.
    static std::string query(const std::string& path, std::string_view key) {
        const auto q = path.find('?');
        if (q == std::string::npos) return {};
        std::string_view rest(path);
        rest.remove_prefix(q + 1);
        while (!rest.empty()) {
            auto amp = rest.find('&');
            auto part = rest.substr(0, amp);
            if (part.starts_with(std::string(key) + "=")) return std::string(part.substr(key.size() + 1));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
        return {};
    }

    // Finds the caller by the token id alone: 16 bytes, so 32 hex digits after "token=". Null
    // covers a missing authorization, one without a token and an unknown id; record_route then
    // books the write as the owner's.
    const Token* token_of(const Sent& s) const {
        if (!s.authorization) return nullptr;
        const auto at = s.authorization->find("token=");
        if (at == std::string::npos) return nullptr;
        const auto hex = s.authorization->substr(at + 6, 32);
        for (const auto& t : tokens)
            if (t.self.token_id.to_hex() == hex) return &t;
        return nullptr;
    }

    // The order of the tests matters. Paths that work without a vault come before the check of
    // exists, and the fixed paths under /v1/tokens/ come before the general DELETE on that prefix.
    Response route(const Sent& s) {
        const std::string path = s.path.substr(0, s.path.find('?'));
        if (path == "/v1/capabilities") return capabilities ? response(200, *capabilities) : refusal(404, "not_found");
        if (path == "/v1/vaults" && s.method == Method::Post) {
            if (exists) return refusal(409, "conflict");
            // The request body is not read: the vault is the World's, whatever the client sent.
            exists = true;
            return response(201, "{\"vault_id\":\"" + world_.vault().to_hex() + "\",\"generation\":1}");
        }
        if (path == "/v1/challenges")
            return response(200, "{\"challenge\":\"test-challenge\",\"difficulty\":" + std::to_string(difficulty) +
                                     ",\"expires_at\":4000000000}");
        if (path == "/v1/tokens/report") {
            auto r = record_of<proto::api::ReportTokenRequest>(*s.body);
            return response(200, "{\"revoked\":[\"" + r.token_id.to_hex() + "\"]}");
        }
        if (!exists) return refusal(401, "unauthorized");
        if (path == "/v1/vault" && s.method == Method::Get) return response(200, json_of(world_.status(tokens)));
        if (path == "/v1/vault" && s.method == Method::Delete) {
            // Without a condition the delete goes through. With one it must name the revision, 7
            // unless the test changed it.
            if (s.if_match && number(*s.if_match) != world_.revision) return refusal(412, "precondition_failed");
            // Only this flag changes. Records, tokens and the rest stay in memory and are visible
            // again once a client creates the vault anew.
            exists = false;
            return response(204, "");
        }
        if (path == "/v1/vault/descriptors") {
            // A missing or malformed value counts as 0 and returns the whole chain, since
            // generations start at 1. With after=1 the list starts at generation 2.
            const auto after = number(query(s.path, "after")).value_or(0);
            proto::api::DescriptorList list;
            for (const auto& g : world_.gens)
                if (g.descriptor.generation > after) list.descriptors.push_back(g.signed_descriptor);
            return response(200, json_of(list));
        }
        if (path == "/v1/tokens/self") {
            const Token* t = token_of(s);
            return t ? response(200, json_of(t->self)) : refusal(401, "unauthorized");
        }
        // Echoes the id, the text behind the 11 characters of the prefix, as revoked. The token
        // stays in tokens, so a test that wants it refused removes it there.
        if (path.starts_with("/v1/tokens/") && s.method == Method::Delete)
            return response(200, "{\"revoked\":[\"" + path.substr(11) + "\"]}");
        if (path == "/v1/vault/children") return children_route(s);
        if (path == "/v1/vault/revoked") return revoked_route(s);
        // Every rotation is refused here; a test that needs another outcome answers through
        // intercept.
        if (path == "/v1/vault/rotations") return refusal(409, "conflict");
        if (path == "/v1/audit") return audit_route(s);
        for (const auto kind : {RecordKind::Secret, RecordKind::Config}) {
            // A path equal to the base is a listing, and one with a slash after it names a record,
            // so a longer word with the same start falls through to the 404.
            const std::string base = kind == RecordKind::Secret ? "/v1/secrets" : "/v1/configs";
            if (path == base) return list_route(kind, s);
            if (path.starts_with(base + "/")) return record_route(kind, s, path.substr(base.size() + 1));
        }
        return refusal(404, "not_found", "no such route");
    }

    Response children_route(const Sent& s) {
        if (s.method == Method::Get) return children ? response(200, json_of(*children)) : refusal(404, "not_found");
        const std::uint64_t current = children ? children->version : 0;
        // If-none-match means create and fails when a blob exists. Otherwise if-match is required
        // and must name the stored version: with version 3 stored, "3" passes and "2" or no
        // condition gets 412. With nothing stored the version counts as 0, so "0" passes too. A
        // refused write leaves the blob untouched.
        if (s.if_none_match ? children.has_value() : (!s.if_match || number(*s.if_match) != current))
            return refusal(412, "precondition_failed");
        children = record_of<proto::children::ChildrenBlob>(*s.body);
        return response(200, "{\"version\":" + std::to_string(children->version) + "}");
    }

    Response revoked_route(const Sent& s) {
        if (s.method == Method::Get) return revoked ? response(200, json_of(*revoked)) : refusal(404, "not_found");
        const std::uint64_t current = revoked ? revoked->version : 0;
        // The same rule as for the children blob, applied to the list of revoked tokens.
        if (s.if_none_match ? revoked.has_value() : (!s.if_match || number(*s.if_match) != current))
            return refusal(412, "precondition_failed");
        revoked = record_of<proto::revoked::RevokedTokens>(*s.body);
        return response(200, "{\"version\":" + std::to_string(revoked->version) + "}");
    }

    Response audit_route(const Sent& s) {
        const auto after = number(query(s.path, "after")).value_or(0);
        // Made as an array from the start, so a page without rows is written as [] and not as
        // null.
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : audit)
            if (row.seq > after && rows.size() < 1000) rows.push_back(nlohmann::json::parse(json_of(row)));
        nlohmann::json page{{"rows", rows}};
        // The head is that of the whole log, not of the page. With 1500 rows and after=0 the page
        // ends at row 1000 while the head names 1500, which tells the client to ask again. An
        // empty log sends no head.
        if (!audit.empty()) page["head"] = {{"seq", audit.back().seq}, {"hash", audit.back().hash.to_hex()}};
        return response(200, page.dump());
    }

    Response list_route(RecordKind kind, const Sent& s) {
        const std::string after = query(s.path, "after");
        proto::api::SecretList list;
        for (const auto& [key, versions] : records) {
            // Skips the empty histories that earlier lookups of unknown names left behind.
            if (key.first != kind || versions.empty()) continue;
            // The cursor is the last index already sent, so only greater ones follow. The
            // comparison is between hex texts of equal length.
            if (!after.empty() && key.second.to_hex() <= after) continue;
            // Tested before adding, so a cursor is sent only if one more record exists. Six
            // records with a page size of 2 make three full pages, and the third has no cursor.
            if (list.items.size() == page_size) {
                list.next_cursor = list.items.back().name_hmac;
                break;
            }
            list.items.push_back(World::listed(versions.back()));
        }
        return response(200, json_of(list));
    }

    // The rest of the path is a 64-digit index, then nothing, "/versions" or "/versions/" with a
    // number.
    Response record_route(RecordKind kind, const Sent& s, std::string rest) {
        const std::string hex = rest.substr(0, 64);
        auto index = proto::ids::NameHmac::from_hex(hex);
        if (!index) return refusal(400, "invalid_request");
        // Creates an empty history for an unknown name, which the code below treats as absent.
        // References to map entries stay valid, so the name can be used to the end.
        auto& versions = records[{kind, *index}];
        rest = rest.substr(std::min<std::size_t>(64, rest.size()));
        if (s.method == Method::Get) {
            if (versions.empty()) return refusal(404, "not_found");
            // A tombstone is returned like any other record; 404 means the name has no version at
            // all.
            if (rest.empty()) return response(200, json_of(versions.back()));
            if (rest == "/versions") {
                proto::api::VersionList list;
                for (const auto& v : versions) list.versions.push_back(World::meta(v));
                return response(200, json_of(list));
            }
            if (rest.starts_with("/versions/")) {
                // A number that does not parse, or one that was pruned, ends in the same 404 as a
                // version that never existed.
                const auto v = number(rest.substr(10));
                for (const auto& r : versions)
                    if (v && r.version == *v) return response(200, json_of(r));
                return refusal(404, "not_found");
            }
            return refusal(404, "not_found");
        }
        // A write: the precondition against the latest version, then the version itself.
        const proto::api::SecretVersion* latest = versions.empty() ? nullptr : &versions.back();
        const bool live = latest != nullptr && !latest->tombstone;
        // A deleted record counts as absent: if-none-match may write over a tombstone, and
        // if-match can never succeed against one. With version 3 live, if-match "3" passes; with a
        // tombstone at 6, only if-none-match does.
        if (s.if_none_match ? live : (!s.if_match || !live || number(*s.if_match) != latest->version))
            return refusal(412, "precondition_failed");
        proto::api::SecretVersion v;
        const Token* writer = token_of(s);
        const auto by = proto::api::TolerantActor::known(writer ? proto::audit::Actor::token(writer->self.token_id)
                                                                : proto::audit::Actor::owner());
        // Any method other than GET and PUT is taken as a delete, which builds a tombstone without
        // a value.
        if (s.method == Method::Put) {
            auto put = record_of<proto::api::PutSecretRequest>(*s.body);
            v = proto::api::SecretVersion{*index, put.version, put.name_ct, put.value_ct, put.generation,
                                          put.written_at, by, false, put.sig};
        } else {
            auto del = record_of<proto::api::DeleteRecordRequest>(*s.body);
            v = proto::api::SecretVersion{*index, del.version, del.name_ct, std::nullopt, del.generation,
                                          del.written_at, by, true, del.sig};
        }
        // Numbering has no gaps and goes on through deletions: a new name starts at 1, and after a
        // tombstone at 6 the next version is 7. The checks stand before the append, so a refused
        // write leaves the history as it was.
        if (v.version != (latest ? latest->version : 0) + 1) return refusal(409, "version_mismatch");
        if (v.generation != world_.generation()) return refusal(409, "stale_generation");
        versions.push_back(v);
        prune(versions);
        return response(200, "{\"version\":" + std::to_string(v.version) + "}");
    }

    // With a limit of 3 and 5 versions, the 2 at the front go. The newest always stays, because a
    // limit of 0 switches pruning off.
    void prune(std::vector<proto::api::SecretVersion>& versions) const {
        if (max_versions > 0 && versions.size() > max_versions)
            versions.erase(versions.begin(), versions.end() - static_cast<std::ptrdiff_t>(max_versions));
    }

    World& world_;
    std::shared_ptr<ScriptTransport> transport_;
    std::optional<client::api::Api> api_;
    // Guarded by serving_, as is the state that the routes read and change.
    std::size_t seen_ = 0;
    std::mutex serving_;
};

}  // namespace zv::vault::test

#include "vault/handle.hpp"

namespace zv::vault::test {

// Names most vault tests use.
using proto::api::Scope;
using proto::api::TolerantScope;
using proto::children::ChildEntry;
using proto::children::ChildMode;
using proto::children::ChildrenRecord;
using Pre = Handle::Pre;

// Error messages from the owner's handles begin with this label, so tests compare against it
// literally.
inline constexpr std::string_view k_label = "acme/dev";
inline constexpr std::string_view k_token_label = "the token's vault";

// A world, its server, and handles opened on it.
struct Bench {
    // Declared before the server, which keeps a reference to it: built first, destroyed last.
    World world;
    FakeServer server{world};

    client::api::Api api() { return server.api(); }
    // Opens a new handle on each call, over the one shared client. A failed opening throws through
    // value() and ends the test.
    Handle owner() { return Handle::open_owner(api(), world.node, std::string(k_label)).value(); }
    // Registers the token before returning a copy, so the server recognises it when a handle is
    // opened with it.
    Token add_token(proto::api::TolerantScope scope, std::optional<std::vector<proto::ids::NameHmac>> allow = {}) {
        server.tokens.push_back(world.token(std::move(scope), std::move(allow)));
        return server.tokens.back();
    }
    Handle token(proto::api::Scope scope, std::optional<std::vector<proto::ids::NameHmac>> allow = {}) {
        const Token t = add_token(proto::api::TolerantScope::known(scope), std::move(allow));
        return open(t).value();
    }
    // Returns the error for tests about failing openings, where token() would throw. The keys are
    // built afresh from their parts, so t stays whole and can be opened again.
    std::expected<Handle, error::Error> open(const Token& t) {
        auto keys = keys::token::TokenKeys::from_parts(t.keys.token_id(), t.keys.vault_id(), t.keys.secret().view());
        return Handle::open_token(api(), std::move(keys), std::string(k_token_label));
    }
    // Stores a well-made version of a secret or config, one above what is there.
    proto::api::SecretVersion put(RecordKind kind, std::string_view name, std::optional<std::string> value) {
        auto& versions = server.records[{kind, world.index(kind, name)}];
        // Continues after a tombstone too, because the last version is read whether or not it is
        // deleted.
        const std::uint64_t version = versions.empty() ? 1 : versions.back().version + 1;
        // The time follows the version, so version 6 is dated 1'700'000'006. The history is not
        // pruned here; max_versions acts on store and on clients' writes.
        versions.push_back(world.record(kind, name, std::move(value), version, 1'700'000'000 + version));
        return versions.back();
    }
    // Secrets written in this order; nullopt deletes.
    void put_secrets(std::initializer_list<std::pair<std::string_view, std::optional<std::string>>> writes) {
        for (const auto& [name, value] : writes) put(RecordKind::Secret, name, value);
    }
};

}  // namespace zv::vault::test
