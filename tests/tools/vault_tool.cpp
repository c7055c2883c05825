// Runs a script of vault-handle operations against a real server for the Python tests.
//
//   vault_tool SERVER < script.json
//
// The script is a JSON array of steps, each an object with "op" and its arguments; handles are
// kept by the name given in "as" and used by the name given in "h". One JSON line is printed per
// step: {"ok": result} or {"error": {"code", "kind", "message"}}. The run goes on after an error.
#include <nlohmann/json.hpp>

#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vault/audit_report.hpp"
#include "client/http.hpp"
#include "crypto/sodium.hpp"
#include "keys/bundle.hpp"
#include "keys/node.hpp"
#include "owner/env.hpp"
#include "proto/api.hpp"
#include "token/token.hpp"
#include "vault/handle.hpp"

namespace zv::token {

// The tool drives the handle's owner operations under a vault it also uses as a token vault.
struct HandleAccess {
    // The two overloads pass on whether the vault is constant, so a constant vault gives only a
    // constant handle.
    static const vault::Handle& of(const Vault& v) { return *v.handle_; }
    static vault::Handle& of(Vault& v) { return *v.handle_; }
};

}  // namespace zv::token

namespace {

using namespace zv;
using Json = nlohmann::json;
using proto::record::RecordKind;

// Carries a refusal out of a step as an exception. main catches only this type, so a mistake in
// the script, such as a missing argument, ends the run and is not printed as a result.
struct Failure {
    error::Error error;
};

// Turns a result into a plain value or a Failure, so each operation can be written as one
// expression without its own error branch.
template <class T>
T take(std::expected<T, error::Error> r) {
    if (!r) throw Failure{std::move(r.error())};
    return std::move(*r);
}

// Needed beside the template because a void result has no value to move out.
void take(std::expected<void, error::Error> r) {
    if (!r) throw Failure{std::move(r.error())};
}

// Reads two digits per byte, so "0aff" gives 0x0a and 0xff. The text should have an even number of
// digits.
crypto::Bytes unhex(const std::string& text) {
    crypto::Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string hex(crypto::ByteView bytes) { return proto::ids::detail::hex(bytes); }

// Keeps the opened vaults by name and runs one step at a time against them. Steps share state only
// through handles_ and the server, so a step can use a handle only after an earlier step has
// stored it.
class Runner {
public:
    explicit Runner(client::api::Api api) : api_(std::move(api)) {}

    // Returns the value that main prints under "ok"; refusals leave as a Failure through take. The
    // operations above the handle lookup need no "h", so they have to stay above it.
    Json step(const Json& s) {
        const std::string op = s.at("op");
        // Creating a vault stores no handle. The script opens it with a later step before it can
        // use it.
        if (op == "create") return take(vault::Handle::create(api_, node(s), s.value("label", "acme/dev")));
        if (op == "open_owner") {
            auto h = take(vault::Handle::open_owner(api_, node(s), s.value("label", "acme/dev")));
            // The owner's handle is wrapped in the same type a token gives, so the operations
            // below serve both.
            return keep(s, token::Vault::over(std::move(h)));
        }
        if (op == "open_token") return keep(s, take(token::Vault::with_api(s.at("token").get<std::string>(), api_)));
        if (op == "report") {
            // Needs only the token's text, so a leaked token can be reported without opening a
            // vault.
            auto r = take(token::report_leaked_token(api_, s.at("token").get<std::string>()));
            return {{"token_id", r.token_id}, {"revoked", r.revoked}};
        }
        // From here on a step must name a stored handle. v is the front that tokens and owners
        // share, h the handle beneath it for operations that bypass the front.
        auto& v = vault(s);
        const vault::Handle& h = token::HandleAccess::of(v);
        if (op == "mint") return mint(h, s);
        // The temporary string lives until the whole expression ends, so the bytes viewed by
        // as_bytes stay valid during the call.
        if (op == "set") return take(v.set_secret(s.at("name").get<std::string>(), crypto::as_bytes(s.at("value").get<std::string>())));
        // With no expected version the secret must not exist yet; with a number, that version is
        // expected.
        if (op == "set_expecting")
            return take(v.set_secret(s.at("name").get<std::string>(), crypto::as_bytes(s.at("value").get<std::string>()),
                                     expect_or(optional_u64(s, "expected"), vault::Expect::fresh())));
        // The handle's own write, past the front's name checks: what any holder of the keys can send.
        if (op == "put_raw")
            return take(h.put(s.at("name").get<std::string>(), crypto::as_bytes(s.at("value").get<std::string>()),
                              take(h.current(s.at("name").get<std::string>()))));
        if (op == "rm_raw") {
            // Asks for the current state first, because the delete has to name the version it
            // replaces. If there is no live version, 0 is sent.
            const auto pre = take(h.current(s.at("name").get<std::string>()));
            const auto* live = std::get_if<client::api::Pre::Live>(&pre.value);
            return take(h.delete_secret(s.at("name").get<std::string>(), live != nullptr ? live->version : 0));
        }
        if (op == "get_raw") {
            auto r = take(h.get(s.at("name").get<std::string>(), optional_u64(s, "version")));
            return {{"value", std::string(r.value.str())}, {"version", r.version}};
        }
        if (op == "get") {
            auto r = take(v.read(s.at("name").get<std::string>(), optional_u64(s, "version")));
            return {{"name", r.name}, {"value", std::string(r.value.str())}, {"version", r.version}};
        }
        // Without a version the delete accepts whichever one is there. config_rm follows the same
        // rule.
        if (op == "rm") return take(v.delete_secret(s.at("name").get<std::string>(), expect_or(optional_u64(s, "version"), vault::Expect::any())));
        if (op == "ls") {
            const bool configs = s.value("configs", false), all = s.value("all", false);
            // The two flags pick one of four lists: "configs" alone gives list_configs, both
            // together list_configs_all, and neither gives list.
            auto entries = take(configs ? (all ? v.list_configs_all() : v.list_configs()) : (all ? v.list_all() : v.list()));
            Json out = Json::array();
            for (const auto& e : entries)
                out.push_back({{"name", e.name}, {"version", e.version}, {"deleted", e.deleted}, {"size", e.size}});
            return out;
        }
        if (op == "readable") {
            // A missing "names" stays unset, which is not the same as an empty list of names.
            std::optional<std::vector<std::string>> names;
            if (s.contains("names")) names = s.at("names").get<std::vector<std::string>>();
            Json out = Json::array();
            for (const auto& r : take(v.readable(names))) out.push_back({{"name", r.name}, {"value", std::string(r.value.str())}});
            return out;
        }
        if (op == "config_set") {
            vault::NewConfig c;
            c.body = crypto::Secret::from_string(s.at("body").get<std::string>());
            // The format has to be one that parse knows, since its result is dereferenced
            // directly; "toml" is used when the step gives none.
            c.format = *seal::envelope::ConfigFormat::parse(s.value("format", "toml"));
            c.allow_literals = s.value("allow_literals", false);
            // A number asks for exactly that version and "new" for a config that does not exist
            // yet. Other values mean any version, which is also the default.
            const Json expect = s.value("expect", Json("any"));
            c.expect = expect.is_number() ? vault::Expect::version(expect.get<std::uint64_t>())
                       : expect == "new"  ? vault::Expect::fresh()
                                          : vault::Expect::any();
            return take(v.set_config(s.at("name").get<std::string>(), std::move(c)));
        }
        if (op == "config_get") {
            auto r = take(v.read_config(s.at("name").get<std::string>(), optional_u64(s, "version")));
            return {{"name", r.name}, {"body", std::string(r.body.str())}, {"version", r.version}, {"format", r.format.text()}};
        }
        if (op == "config_rm") return take(v.delete_config(s.at("name").get<std::string>(), expect_or(optional_u64(s, "version"), vault::Expect::any())));
        if (op == "history") {
            const auto kind = s.value("configs", false) ? RecordKind::Config : RecordKind::Secret;
            Json out = Json::array();
            for (const auto& m : take(h.versions(kind, s.at("name").get<std::string>())))
                out.push_back({{"version", m.version}, {"tombstone", m.tombstone}, {"generation", m.generation}});
            return out;
        }
        if (op == "tokens") {
            Json out = Json::array();
            for (const auto& t : take(v.tokens())) {
                Json item{{"token_id", t.token_id.to_hex()}, {"scope", t.scope.to_string()}};
                // null stands for a token without a list, so that it can be told from one whose
                // list is empty.
                item["allow_list"] = t.allow_list ? Json(*t.allow_list) : Json(nullptr);
                out.push_back(item);
            }
            return out;
        }
        if (op == "revoke") {
            auto r = take(v.revoke(*proto::ids::TokenId::from_hex(s.at("token_id").get<std::string>())));
            return {{"scope", r.scope.to_string()}, {"held", r.held_keys()}};
        }
        if (op == "rotate") {
            std::vector<proto::ids::TokenId> revoke;
            // Without "revoke" the list stays empty and the rotation is asked to revoke no tokens.
            for (const auto& id : s.value("revoke", std::vector<std::string>{})) revoke.push_back(*proto::ids::TokenId::from_hex(id));
            return take(h.rotate(revoke));
        }
        if (op == "copy")
            return take(h.copy_from(token::HandleAccess::of(*handles_.at(s.at("from").get<std::string>())))).versions;
        if (op == "add_child") {
            const auto seg = *proto::path::Segment::make(s.at("seg").get<std::string>());
            // The change is passed as a function that edits the record; whatever error it returns
            // comes back through update_children and take.
            take(h.update_children([&](proto::children::ChildrenRecord& r) -> std::expected<void, error::Error> {
                // A child that is already there is left as it is and counts as success, so the
                // step can be repeated.
                if (r.get(seg) != nullptr) return {};
                // The creation time is fixed at 42, so the test knows what the children step will
                // print. An insert error has its own type and is converted to the common one that
                // Failure carries.
                if (auto ok = r.insert({seg, 42, proto::children::ChildMode::derived()}); !ok)
                    return std::unexpected(owner::children_error(ok.error()));
                return {};
            }));
            return nullptr;
        }
        if (op == "seal_child") {
            // The child's key comes from the script, in hexadecimal, and is not derived here.
            take(h.seal_child(*proto::path::Segment::make(s.at("seg").get<std::string>()),
                              keys::node::NodeKey::from_bytes(unhex(s.at("key").get<std::string>()))));
            return nullptr;
        }
        if (op == "children") {
            auto [record, pre] = take(h.children());
            Json out = Json::array();
            for (const auto& c : record.children)
                out.push_back({{"seg", c.seg.text()}, {"created_at", c.created_at}, {"sealed", !c.mode.is_derived()}});
            // Null unless the record is live on the server; the version is then printed as null
            // beside the list.
            const auto* live = std::get_if<client::api::Pre::Live>(&pre.value);
            return {{"children", out}, {"version", live ? Json(live->version) : Json(nullptr)}};
        }
        if (op == "delete_vault") {
            // The handle stays stored under its name, so a script can go on to test what a handle
            // does once its vault is deleted.
            take(h.delete_vault());
            return nullptr;
        }
        if (op == "audit") {
            // Without "head" the check gets no earlier point of the chain to compare with.
            std::optional<proto::audit::ChainHead> head;
            if (s.contains("head"))
                head = proto::audit::ChainHead{s["head"]["seq"], *proto::ids::Hash32::from_hex(s["head"]["hash"].get<std::string>())};
            auto r = take(vault::audit::verify(h, head, s.value("context", 0)));
            Json entries = Json::array();
            for (const auto& e : r.entries)
                entries.push_back({{"seq", e.seq}, {"action", e.action}, {"name", e.name ? Json(*e.name) : Json(nullptr)},
                                   {"actor", e.actor.to_string()}, {"result", e.result.word()}});
            Json out{{"entries", entries}, {"new_rows", r.new_rows}};
            out["head"] = r.head ? Json{{"seq", r.head->seq}, {"hash", r.head->hash.to_hex()}} : Json(nullptr);
            // Printed as a pair, the row number or null and then the format, such as [null, 3];
            // null alone means nothing newer was met.
            out["newer"] = r.newer ? Json{r.newer->seq ? Json(*r.newer->seq) : Json(nullptr), r.newer->format} : Json(nullptr);
            return out;
        }
        if (op == "pins") return pins_json(h.pins());
        if (op == "set_pins") {
            // Fetches the handle again because h is a constant reference and this call goes
            // through the changeable one.
            take(token::HandleAccess::of(v).set_pins(pins_of(s.at("pins"))));
            return nullptr;
        }
        if (op == "dump") return dump(h);
        if (op == "expiry") {
            // The token and the vault each have their own expiry, and either may be missing.
            auto [token, vault_expiry] = v.expiry();
            return {{"token", token ? Json(*token) : Json(nullptr)}, {"vault", vault_expiry ? Json(*vault_expiry) : Json(nullptr)}};
        }
        throw std::runtime_error("unknown op " + op);
    }

private:
    static keys::node::NodeKey node(const Json& s) { return keys::node::NodeKey::from_bytes(unhex(s.at("node").get<std::string>())); }

    // A null value counts as missing, so a test can always pass the key and let its value decide.
    static std::optional<std::uint64_t> optional_u64(const Json& s, const char* key) {
        if (!s.contains(key) || s.at(key).is_null()) return std::nullopt;
        return s.at(key).get<std::uint64_t>();
    }

    static vault::Expect expect_or(std::optional<std::uint64_t> version, vault::Expect otherwise) {
        return version ? vault::Expect::version(*version) : otherwise;
    }

    // An unknown name throws out_of_range, which is not a Failure, so it ends the run.
    token::Vault& vault(const Json& s) { return *handles_.at(s.at("h").get<std::string>()); }

    // Takes over the vault and stores it under the name in "as". A name used twice replaces the
    // earlier vault, which is destroyed.
    Json keep(const Json& s, token::Vault v) {
        // Filled before the move below, since the vault must not be read after that.
        Json out{{"vault_id", v.vault_id().to_hex()}, {"scope", std::string(v.scope().word())},
                 {"generation", token::HandleAccess::of(v).view()->descriptor.generation}};
        handles_[s.at("as").get<std::string>()] = std::make_unique<token::Vault>(std::move(v));
        return out;
    }

    // What the owner engine does when it mints: a fresh token registered with its scope's bundle.
    Json mint(const vault::Handle& h, const Json& s) {
        // A handle that has no owner keys is refused here, before anything is built or sent.
        const auto& owner = take(h.owner()).get();
        // Held in a local for the whole function because full points into its bundle, and because
        // the generation and the bundle in the request then come from the same view.
        const auto view = h.view();
        const auto* full = view->bundle.get_if<keys::bundle::FullBundle>();
        const auto scope = *proto::api::Scope::parse(s.at("scope").get<std::string>());
        const auto id = proto::ids::TokenId(crypto::random_array<16>());
        proto::api::RegisterTokenRequest request;
        if (s.contains("allow")) {
            std::vector<proto::ids::NameHmac> allow;
            // The request carries the names as keyed hashes, not as text. An empty "allow" array
            // still sets a list, while a missing one leaves the token without a list.
            for (const auto& name : s["allow"]) allow.push_back(h.hmac(name.get<std::string>()));
            request.allow_list = allow;
        }
        // The secret depends on the id, the scope and the allow list, so the list has to be
        // complete by this point.
        const auto secret = owner.token_secret(id, scope.bundle_code(), request.allow_list);
        auto keys = keys::token::TokenKeys::from_parts(id, h.vault_id(), secret.view());
        request.token_id = id;
        request.auth_pub = keys.auth_pub();
        request.box_pub = keys.box_pub();
        request.scope = scope;
        // Lasts one day, 86,400 seconds, unless the script says otherwise.
        request.ttl_secs = s.value("ttl", 86'400);
        request.generation = view->descriptor.generation;
        // Sealed to the new token's own box key and cut to its scope. This takes the full bundle,
        // which is why the view must hold one.
        request.bundle = *keys::bundle::seal_for_scope(owner, keys.box_pub(), id, scope, *full);
        auto reply = h.api().register_token_as(client::api::Auth::owner(owner), request);
        // The client's error has another type than the one take expects, so it is converted here
        // and thrown by hand, with the vault's label added.
        if (!reply) throw Failure{client::api::to_error(reply.error(), h.label())};
        // The text under "token" is what an open_token step takes to use the new token.
        return {{"token", std::string(keys.token_string().str())}, {"token_id", id.to_hex()}};
    }

    // Writes the form that pins_of reads, so a test can save the pins of one handle and set them
    // on another, or put old ones back.
    static Json pins_json(const vault::Pins& p) {
        Json out{{"secrets", Json::object()}, {"configs", Json::object()}};
        out["descriptor"] = p.descriptor ? Json{{"generation", p.descriptor->generation}, {"hash", p.descriptor->hash.to_hex()}} : Json(nullptr);
        for (const auto& [k, v] : p.secrets) out["secrets"][k.to_hex()] = v;
        for (const auto& [k, v] : p.configs) out["configs"][k.to_hex()] = v;
        return out;
    }

    // Expects all three keys to be present, as pins_json writes them; only "descriptor" may be
    // null.
    static vault::Pins pins_of(const Json& j) {
        vault::Pins p;
        if (!j["descriptor"].is_null())
            p.descriptor = vault::DescriptorPin{j["descriptor"]["generation"], *proto::ids::Hash32::from_hex(j["descriptor"]["hash"].get<std::string>())};
        for (const auto& [k, v] : j["secrets"].items()) p.secrets[*proto::ids::NameHmac::from_hex(k)] = v;
        for (const auto& [k, v] : j["configs"].items()) p.configs[*proto::ids::NameHmac::from_hex(k)] = v;
        return p;
    }

    // The view's keys, for the test's own cryptography to check what the handle wrote.
    static Json dump(const vault::Handle& h) {
        const auto view = h.view();
        const auto& d = view->descriptor;
        Json out{{"vault_id", d.vault_id.to_hex()},
                 {"generation", d.generation},
                 {"descriptor", hex(d.encode())},
                 {"owner_sign_pub", hex(h.owner_sign_pub().view())},
                 {"name_key", hex(view->bundle.name_key().bytes().view())}};
        // The two content keys are written only if the bundle holds them, so a missing key in the
        // output shows what the handle's scope leaves out.
        if (const auto* k = view->bundle.secret_key()) out["secret_key"] = hex(k->view());
        if (const auto* k = view->bundle.config_key()) out["config_key"] = hex(k->view());
        return out;
    }

    client::api::Api api_;
    // Each vault is owned here and addressed by its script name; all of them are released when the
    // runner goes.
    std::map<std::string, std::unique_ptr<token::Vault>> handles_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vault_tool SERVER < script.json\n";
        return 2;
    }
    // The client is built before the script is read, so a bad server argument ends the tool with
    // status 2 and no step is run.
    auto api = client::http::ClientBuilder(argv[1]).build();
    if (!api) {
        std::cerr << api.error().to_string() << "\n";
        return 2;
    }
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    // Parsed as a whole and outside the try below, so a script that is not valid JSON ends the
    // tool before its first step.
    const Json script = Json::parse(input);
    Runner runner(*api);
    for (const auto& s : script) {
        Json line;
        try {
            // The assignment happens only if the step returns; after a refusal the handler below
            // fills the line instead.
            line = {{"ok", runner.step(s)}};
        } catch (const Failure& f) {
            line = {{"error", {{"code", f.error.code()}, {"kind", error::word(f.error.kind())}, {"message", f.error.message()}}}};
        }
        // Flushes after each step, so the results so far have reached the reader even if a later
        // step ends the run.
        std::cout << line.dump() << std::endl;
    }
    // Refused steps do not change the exit status; the test has to look at the printed lines.
    return 0;
}
