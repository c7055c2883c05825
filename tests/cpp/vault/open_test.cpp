// Opening a vault as owner and with a token against a server that lies in one place at a time.
#include <gtest/gtest.h>

#include <functional>

#include "tests/cpp/vault/fake_server.hpp"

namespace {

using namespace zv::vault::test;

// The reply is parsed, changed in place by f and serialised again, so a test lies about single
// fields while the rest of the answer stays as the server made it.
void edit(Response& r, const std::function<void(Json&)>& f) {
    Json j = Json::parse(body_text(r));
    f(j);
    const std::string text = j.dump();
    r.body.assign(text.begin(), text.end());
}

// Alters the JSON of the replies to one path.
void alter_path(FakeServer& server, std::string path, std::function<void(Json&)> f) {
    // The closure takes over path and f by move because it runs on later requests, after this
    // function has returned. Path equality is exact, so altering "/v1/vault" leaves
    // "/v1/vault/descriptors?after=2" alone, and replies other than 200 pass unchanged.
    server.alter = [path = std::move(path), f = std::move(f)](const Sent& s, Response& r) {
        if (s.path == path && r.status == 200) edit(r, f);
    };
}

// Flips the lowest bit of byte 10 and encodes again. The result still decodes as a signature of
// the right size, so what fails is the verification and not the parsing.
std::string flipped_sig(const std::string& b64) {
    auto sig = zv::proto::ids::Sig64::from_base64url(b64).value();
    auto bytes = sig.bytes();
    bytes[10] ^= 1;
    return zv::proto::ids::Sig64(bytes).to_base64url();
}

// A descriptor of another vault, signed by this vault's owner key all the same.
Json foreign_descriptor(const World& world, const World& other) {
    // The signature is a good one under world's owner key, so checking it finds nothing wrong.
    // Only comparing the vault id inside the descriptor with the pinned one can expose the swap.
    const auto& d = other.current().descriptor;
    const auto sig = world.owner.sign(d.signing_input());
    return Json{{"descriptor", zv::proto::ids::B64(zv::crypto::ByteView(d.encode())).to_base64url()},
                {"sig", sig.to_base64url()}};
}

// One lie and the exact error it must cause. The mutation gets the reply's JSON, the bench for
// signing with the right owner key, and a second world to borrow foreign but well-formed values
// from.
struct Case {
    std::string what;
    std::function<void(Json&, Bench&, const World& other)> mutate;
    std::string code;
    std::string message;
};

TEST(OpenOwner, HonestServer) {
    Bench b;
    // Forty days is far enough away that opening raises no expiry event, as checked below; three
    // days, used in ExpiryEventOnceAfterOpening, does raise one.
    b.server.expires_at = std::to_string(zv::vault::now_secs() + 40 * 86'400);
    auto h = zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev");
    ASSERT_TRUE(h.has_value()) << h.error().message();
    const auto view = h->view();
    EXPECT_EQ(view->bundle.kind(), zv::keys::bundle::BundleKind::Full);
    EXPECT_EQ(view->descriptor, b.world.current().descriptor);
    // An owner handle has a status and an owner key but no scope and no token expiry. The token
    // test further down checks the reverse of each.
    EXPECT_FALSE(h->scope().has_value());
    ASSERT_TRUE(h->status().has_value());
    EXPECT_EQ(h->status()->vault_id, b.world.vault());
    EXPECT_FALSE(h->token_expires_at().has_value());
    EXPECT_TRUE(h->owner().has_value());
    const auto pins = h->pins();
    // Opening by itself pins the descriptor it was served, here generation 1 with its hash. Record
    // pins stay empty because no record has been read yet.
    EXPECT_EQ(pins.descriptor, (zv::vault::DescriptorPin{1, b.world.current().descriptor.hash()}));
    EXPECT_TRUE(pins.secrets.empty() && pins.configs.empty());
    EXPECT_EQ(h->last_expiry(), std::stoll(*b.server.expires_at));
    EXPECT_TRUE(b.server.events->expiries().empty());
    // The owner's request was signed as the owner.
    const auto sent = b.server.sent();
    // The order matters: the protocol is settled by a request without authorization before
    // anything signed leaves the client. The size is asserted first because the next lines index
    // into the list.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/v1/capabilities");
    EXPECT_FALSE(sent[0].authorization.has_value());
    EXPECT_EQ(sent[1].path, "/v1/vault");
    EXPECT_NE(sent[1].authorization->find("actor=owner"), std::string::npos);
}

TEST(OpenOwner, EveryLieIsCaught) {
    const std::string pinned = "acme/dev: integrity check failed: the {} does not match the pinned vault";
    // Puts what in place of the two characters "{}", so "vault id" gives "the vault id does not
    // match the pinned vault". The pattern must contain "{}": without it find returns npos and
    // replace throws.
    const auto fill = [](std::string pattern, const std::string& what) { return pattern.replace(pattern.find("{}"), 2, what); };
    const std::vector<Case> cases = {
        {"vault id", [](Json& j, Bench&, const World& o) { j["vault_id"] = o.vault().to_hex(); }, "key_mismatch",
         fill(pinned, "vault id")},
        {"sign key", [](Json& j, Bench&, const World& o) { j["owner_sign_pub"] = o.owner.sign_pub().to_base64url(); },
         "key_mismatch", fill(pinned, "owner signing key")},
        {"box key", [](Json& j, Bench&, const World& o) { j["owner_box_pub"] = o.owner.box_pub().to_base64url(); },
         "key_mismatch", fill(pinned, "owner box key")},
        {"descriptor sig",
         [](Json& j, Bench&, const World&) { j["descriptor"]["sig"] = flipped_sig(j["descriptor"]["sig"]); },
         "bad_signature", "acme/dev: integrity check failed: the descriptor signature does not verify"},
        {"descriptor of another vault",
         [](Json& j, Bench& b, const World& o) { j["descriptor"] = foreign_descriptor(b.world, o); }, "key_mismatch",
         fill(pinned, "descriptor's vault id")},
        {"generation",
         [](Json& j, Bench&, const World&) { j["generation"] = 4; }, "binding_mismatch",
         "acme/dev: integrity check failed: the generation does not match what was signed"},
        {"no owner bundle", [](Json& j, Bench&, const World&) { j.erase("owner_bundle"); }, "error",
         "the server sent no owner bundle"},
        {"owner bundle sig",
         [](Json& j, Bench&, const World&) { j["owner_bundle"]["sig"] = flipped_sig(j["owner_bundle"]["sig"]); },
         "bad_signature", "acme/dev: the owner bundle: the bundle signature does not verify"},
        {"owner bundle of other keys",
         [](Json& j, Bench& b, const World&) {
             // The bundle is sealed by the real owner but holds freshly generated keys, also for
             // generation 1. Since the expected error is key_mismatch and not bad_signature, a
             // validly sealed bundle is not enough: its keys have to belong to the pinned vault.
             auto other = zv::keys::bundle::FullBundle::generate(1);
             j["owner_bundle"] = Json::parse(json_of(zv::keys::bundle::seal_owner_bundle(b.world.owner, other).value()));
         },
         "key_mismatch", fill(pinned, "owner bundle")},
    };
    const World other;
    for (const auto& c : cases) {
        // A new bench for each case keeps the recorded events and the alteration of one lie from
        // reaching the next.
        Bench b;
        // One minute ahead is well inside the range that raises an expiry event after a good
        // opening, so the empty event list below shows that the refusal held it back.
        b.server.expires_at = std::to_string(zv::vault::now_secs() + 60);
        // The lambda holds c, b and other by reference, which works because the altered request is
        // made within the same iteration.
        alter_path(b.server, "/v1/vault", [&](Json& j) { c.mutate(j, b, other); });
        auto h = zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev");
        ASSERT_FALSE(h.has_value()) << c.what;
        EXPECT_EQ(h.error().code(), c.code) << c.what;
        EXPECT_EQ(h.error().message(), c.message) << c.what;
        // Nothing of a refused answer is acted on.
        EXPECT_TRUE(b.server.events->expiries().empty()) << c.what;
    }
}

TEST(OpenOwner, Refusals) {
    {
        Bench b;
        // The server's plain not-found answer must become the typed VaultNotFound error, with a
        // message that lists the ways a vault can vanish.
        b.server.exists = false;
        auto h = zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev");
        ASSERT_FALSE(h.has_value());
        EXPECT_TRUE(h.error().is<zv::error::Error::VaultNotFound>());
        EXPECT_EQ(h.error().code(), "not_found");
        EXPECT_EQ(h.error().message(),
                  "acme/dev: the server does not know this vault (it expired, was deleted, or was re-rooted)");
    }
    {
        Bench b;
        // The list offers 2 and 3 but not 1, so opening has to stop after the capabilities
        // request.
        b.server.capabilities = "{\"protocols\":[\"2\",\"3\"]}";
        auto h = zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev");
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().code(), "unsupported_protocol");
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // rest of the message is left open.
        EXPECT_EQ(h.error().message().rfind("acme/dev: the server does not speak zemlar-vault protocol 1", 0), 0u);
        EXPECT_EQ(b.server.sent().size(), 1u);  // nothing signed was sent
    }
    {
        Bench b;
        // An intercept that returns a reply replaces the server's own answer, and nullopt lets the
        // request through. Capabilities therefore still succeed, and the refusal strikes at the
        // signed request.
        b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (s.path == "/v1/vault") return refusal(503, "unavailable", "down for maintenance");
            return std::nullopt;
        };
        auto h = zv::vault::Handle::open_owner(b.api(), b.world.node, "acme/dev");
        EXPECT_EQ(h.error().message(), "acme/dev: the server refused (unavailable): down for maintenance");
        EXPECT_EQ(h.error().code(), "unavailable");
    }
}

TEST(OpenToken, HonestServerEachScope) {
    for (auto scope : {Scope::Meta, Scope::Append, Scope::Read, Scope::Admin, Scope::Config, Scope::ConfigWrite}) {
        // With a new bench for each scope, tokens[0] below is the token of this iteration.
        Bench b;
        auto h = b.token(scope);
        EXPECT_EQ(h.scope(), scope);
        EXPECT_EQ(h.view()->bundle.kind(), zv::keys::bundle::kind_for_scope(scope));
        EXPECT_FALSE(h.status().has_value());
        // The value is above 2,147,483,647, so an expiry squeezed into a signed 32-bit integer
        // would fail here.
        EXPECT_EQ(h.token_expires_at(), 4'000'000'000);
        // Asking a token handle for the owner key is an error value and not a crash. Its message
        // starts with "the token's vault", where a handle opened by name says "acme/dev".
        auto owner = h.owner();
        ASSERT_FALSE(owner.has_value());
        EXPECT_EQ(owner.error().code(), "forbidden");
        EXPECT_EQ(owner.error().message(), "the token's vault: this needs the owner key, not a token");
        EXPECT_NE(b.server.sent().back().authorization->find("actor=token,token=" + b.server.tokens[0].self.token_id.to_hex()),
                  std::string::npos);
        // Every bundle of a generation shares the name key.
        EXPECT_EQ(h.hmac("db-password"), b.owner().hmac("db-password"));
    }
}

TEST(OpenToken, EveryLieIsCaught) {
    const std::string pinned = "the token's vault: integrity check failed: the {} does not match the pinned vault";
    const auto fill = [](std::string pattern, const std::string& what) { return pattern.replace(pattern.find("{}"), 2, what); };
    const std::vector<Case> cases = {
        {"vault id", [](Json& j, Bench&, const World& o) { j["vault_id"] = o.vault().to_hex(); }, "key_mismatch",
         fill(pinned, "vault id")},
        {"token id",
         [](Json& j, Bench&, const World&) { j["token_id"] = std::string(32, 'a'); }, "key_mismatch",
         fill(pinned, "token id")},
        {"vault id before scope",
         [](Json& j, Bench&, const World& o) {
             // Two lies at once fix the order of the checks: the vault id is compared first, so
             // the unknown scope is not what gets reported.
             j["vault_id"] = o.vault().to_hex();
             j["scope"] = "superuser";
         },
         "key_mismatch", fill(pinned, "vault id")},
        {"unknown scope before signatures",
         [](Json& j, Bench&, const World&) {
             // The scope is unknown and the descriptor signature is broken, and the scope must be
             // reported. A newer scope thus reads as a limit of this client and not as tampering.
             // The quote inside the word checks that the message escapes it.
             j["scope"] = "super\"user";
             j["descriptor"]["sig"] = flipped_sig(j["descriptor"]["sig"]);
         },
         "unsupported_by_client",
         "the token's vault: this token has scope \"super\\\"user\", which this client does not know"},
        {"owner key of another vault",
         [](Json& j, Bench&, const World& o) {
             // Key and descriptor are swapped together, so they agree with each other and the
             // descriptor would verify under the served key. The lie shows only against the owner
             // key the client already holds.
             j["owner_sign_pub"] = o.owner.sign_pub().to_base64url();
             j["descriptor"] = Json::parse(json_of(o.current().signed_descriptor));
         },
         "key_mismatch", fill(pinned, "owner signing key")},
        {"descriptor sig",
         [](Json& j, Bench&, const World&) { j["descriptor"]["sig"] = flipped_sig(j["descriptor"]["sig"]); },
         "bad_signature", "the token's vault: integrity check failed: the descriptor signature does not verify"},
        {"descriptor of another vault",
         [](Json& j, Bench& b, const World& o) { j["descriptor"] = foreign_descriptor(b.world, o); }, "key_mismatch",
         fill(pinned, "descriptor's vault id")},
        {"bundle of another scope",
         [](Json& j, Bench&, const World&) { j["scope"] = "read"; }, "bad_signature",
         "the token's vault: the token's bundle: the bundle signature does not verify"},
        {"bundle of other keys",
         [](Json& j, Bench& b, const World&) {
             // Everything about the sealing is right: owner, token box key, token id and scope.
             // Only the keys inside are foreign, so the refusal has to come from comparing them
             // with the vault's.
             const auto& t = b.server.tokens[0];
             auto other = zv::keys::bundle::FullBundle::generate(1);
             j["bundle"] = Json::parse(json_of(
                 zv::keys::bundle::seal_for_scope(b.world.owner, t.keys.box_pub(), t.self.token_id, Scope::Config, other)
                     .value()));
         },
         "key_mismatch", fill(pinned, "token bundle")},
    };
    const World other;
    for (const auto& c : cases) {
        Bench b;
        // The token is added here and opened later, instead of both through b.token, so that the
        // lie is in place before the first request. Its scope is Config, which makes the "read"
        // claimed in one case above false.
        const Token t = b.add_token(TolerantScope::known(Scope::Config));
        b.server.expires_at = std::to_string(zv::vault::now_secs() + 60);
        alter_path(b.server, "/v1/tokens/self", [&](Json& j) { c.mutate(j, b, other); });
        auto h = b.open(t);
        ASSERT_FALSE(h.has_value()) << c.what;
        EXPECT_EQ(h.error().code(), c.code) << c.what;
        EXPECT_EQ(h.error().message(), c.message) << c.what;
        EXPECT_TRUE(b.server.events->expiries().empty()) << c.what;
    }
}

TEST(OpenToken, Refusals) {
    // A server reply with the error it must turn into. The expected messages carry no "the token's
    // vault" prefix, unlike those for failed integrity checks.
    struct Refusal {
        Response reply;
        std::string code;
        std::string message;
    };
    const Refusal cases[] = {
        {refusal(401, "unauthorized"), "unauthorized",
         "the token was not accepted: it is unknown, revoked, or its vault has expired"},
        {refusal(401, "token_expired"), "token_expired", "the token has expired"},
        {refusal(500, "internal", "boom"), "internal", "the server refused (internal): boom"},
    };
    for (const auto& c : cases) {
        Bench b;
        const Token t = b.add_token(TolerantScope::known(Scope::Read));
        b.server.intercept = [&](const Sent& s, std::size_t) -> std::optional<Reply> {
            if (s.path == "/v1/tokens/self") return c.reply;
            return std::nullopt;
        };
        auto h = b.open(t);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().code(), c.code);
        EXPECT_EQ(h.error().message(), c.message);
    }
    // A transport failure is not reworded either.
    Bench b;
    const Token t = b.add_token(TolerantScope::known(Scope::Read));
    b.server.intercept = [](const Sent& s, std::size_t) -> std::optional<Reply> {
        // This returns the error side of Reply: no HTTP answer arrived at all, whereas refusal()
        // gives an answer with an error status.
        if (s.path == "/v1/tokens/self") return std::unexpected(TransportError{"https://vault.example", "connection reset", nullptr});
        return std::nullopt;
    };
    auto h = b.open(t);
    EXPECT_EQ(h.error().code(), "unreachable");
    EXPECT_EQ(h.error().message(), "could not reach https://vault.example: connection reset");
}

TEST(OpenToken, ExpiryEventOnceAfterOpening) {
    Bench b;
    // Three days ahead is near enough to raise the event while opening.
    b.server.expires_at = std::to_string(zv::vault::now_secs() + 3 * 86'400);
    auto h = b.token(Scope::Read);
    auto events = b.server.events->expiries();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::int64_t>{"the token's vault", std::stoll(*b.server.expires_at)}));
    // Later replies only update the time; a second handle warns on its own.
    b.put(zv::vault::RecordKind::Secret, "a", "1");
    // This reply carries the expiry header again, and the count must stay at one: a handle warns
    // once, not per reply.
    ASSERT_TRUE(h.list().has_value());
    EXPECT_EQ(b.server.events->expiries().size(), 1u);
    // The count rises from one to two although the expiry is unchanged, so having warned is
    // remembered by the handle and not shared between handles.
    b.token(Scope::Meta);
    EXPECT_EQ(b.server.events->expiries().size(), 2u);
    // Without the header nothing is known.
    b.server.expires_at.reset();
    EXPECT_FALSE(b.token(Scope::Read).last_expiry().has_value());
}

TEST(Expiry, FarThenNear) {
    Bench b;
    const auto now = static_cast<std::int64_t>(zv::vault::now_secs());
    b.server.expires_at = std::to_string(now + 30 * 86'400);
    auto h = b.owner();
    EXPECT_EQ(h.last_expiry(), now + 30 * 86'400);
    EXPECT_TRUE(b.server.events->expiries().empty());
    // The time jumps from 30 days ahead to 10 seconds ago. The handle has not warned yet, so the
    // first later reply that shows a near or past expiry must raise the event, not just the reply
    // to opening.
    b.server.expires_at = std::to_string(now - 10);
    ASSERT_TRUE(h.refresh_status().has_value());
    EXPECT_EQ(b.server.events->expiries().size(), 1u);
    // The last time served wins, even when it is earlier than the one known before.
    EXPECT_EQ(h.last_expiry(), now - 10);
}

}  // namespace
