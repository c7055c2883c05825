/*
 * Carries out the token commands. Minting, listing and revoking share one path: select a target,
 * open it, do the work, then move the opened object back into the target through done or
 * done_owner before anything is printed. Anything a later message needs is therefore copied out
 * before that move. Listing and revoking work with or without the owner, and a null environment()
 * means without. Reporting selects no target: it reads and parses the token text, settles on a
 * server and sends the text there.
 */
#include "cli/tokens.hpp"

#include <iterator>

#include "cli/secrets.hpp"
#include "cli/display.hpp"
#include "owner/owner.hpp"
#include "platform/files.hpp"
#include "proto/api_scope.hpp"
#include "proto/ids.hpp"
#include "proto/codec.hpp"
#include "util/text.hpp"
#include "token/token.hpp"

namespace zv::cli::tokens {

namespace {

using Result = std::expected<void, util::ErrorChain>;

// The whole file, whatever its mode: a leaked token may sit anywhere.
[[nodiscard]] std::expected<crypto::Secret, util::ErrorChain> read_all(const std::filesystem::path& path) {
    auto bytes = platform::files::read_file(path);
    if (!bytes) return std::unexpected(util::ErrorChain::io(bytes.error()).context("reading " + path.string()));
    return std::move(*bytes);
}

// The separator goes in once there is text before it, so "a" and "b" with "," give "a,b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += sep;
        out += n;
    }
    return out;
}

}  // namespace

// All arguments are checked before a target is selected, so a bad scope, a misplaced --only or an
// unreadable lifetime fails with nothing opened.
Result mint(const context::Context& ctx, const std::optional<std::string>& env,
            const command_line::TokenCommand::Mint& args) {
    const auto scope = proto::api::Scope::parse(args.scope);
    if (!scope) return std::unexpected(util::ErrorChain("--scope must be meta, append, read, admin, config or config-write"));
    if (!args.only.empty() && *scope != proto::api::Scope::Read)
        return std::unexpected(util::ErrorChain("--only applies to read tokens"));
    // Stays zero when no lifetime was given, and that zero is passed to the environment's mint as
    // it stands.
    std::uint64_t ttl = 0;
    if (args.ttl) {
        auto parsed = display::parse_token_ttl(*args.ttl);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        ttl = *parsed;
    }

    auto target = secrets::Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    // Both checks come before open_owner, so a refusal by either ends the command before the
    // environment is opened.
    if (auto owner = target->owner_only(ctx, "minting a token"); !owner) return owner;
    if (auto ok = target->changes(ctx); !ok) return ok;
    auto environment = target->open_owner();
    if (!environment) return std::unexpected(std::move(environment.error()));
    auto minted = environment->mint(*scope, ttl, args.only);
    if (!minted) return std::unexpected(util::lib(std::move(minted.error())));
    // Taken now because the environment is moved away on the next line, while the message still
    // needs its path.
    const std::string label = environment->path.to_string();
    // The token is shown after this succeeds; if it fails, the command returns the error and the
    // token text is not printed.
    if (auto done = target->done_owner(std::move(*environment)); !done) return done;
    // The notice goes through say and the token through out, so what out receives is the token and
    // a newline with no wording around it.
    ctx.say(util::text::fill("minted {} token {} for {}, expiring {}.\nthis is the only time it is shown; store it now.",
                       {scope->to_string(), minted->token_id.to_hex(), label, display::fmt_time(minted->expires_at)}));
    // Two writes, so the token text is never copied into a buffer that is not wiped.
    if (auto written = ctx.out(minted->token.str()); !written) return written;
    return ctx.out("\n");
}

Result ls(const context::Context& ctx, const std::optional<std::string>& env) {
    auto target = secrets::Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto* environment = opened->environment();
    // With an environment the owner's list is used, otherwise the one the vault gives. Both have
    // the same type, so the printing below need not know which it was.
    auto listed = environment != nullptr ? environment->tokens() : opened->vault().tokens();
    if (!listed) return std::unexpected(util::lib(std::move(listed.error())));
    // Finished before the first line is printed, so a failure here yields an error and no partial
    // list.
    if (auto done = target->done(std::move(*opened)); !done) return done;
    for (const auto& t : *listed) {
        // An absent allow list adds nothing to the line, while one holding A and B adds "  only
        // A,B". A list that is present but empty still prints the word "only".
        const std::string limit = t.allow_list ? "  only " + joined(*t.allow_list, ",") : std::string();
        const std::string line = util::text::fill("{}  {}  created {}  expires {}{}",
                                            {t.token_id.to_hex(), display::pad_right(t.scope.to_string(), 6),
                                             display::fmt_time(t.created_at), display::fmt_time(t.expires_at), limit});
        if (auto ok = ctx.out_line(line); !ok) return ok;
    }
    return {};
}

Result revoke(const context::Context& ctx, const std::optional<std::string>& env,
              const command_line::TokenCommand::Revoke& args) {
    auto id = proto::ids::TokenId::from_hex(args.id);
    if (!id)
        return std::unexpected(
            util::ErrorChain(util::text::fill("a token id is 32 hexadecimal characters (see {} token ls)", {ctx.brand.name})));
    // Messages show the parsed id written back as hex, not the text that was typed.
    const std::string id_text = id->to_hex();

    auto target = secrets::Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = target->changes(ctx); !ok) return ok;
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    // These three are read before the opened object is moved into done, because the messages after
    // it depend on them.
    const std::string label = opened->label();
    const bool owner_mode = opened->environment() != nullptr;
    const std::string vault_id = opened->vault().vault_id().to_hex();
    // A placeholder, since there is no result yet: the two branches that go on overwrite it, and
    // the remaining one returns.
    std::expected<owner::env::Revocation, error::Error> revoked = std::unexpected(error::Error::other(""));
    if (auto* environment = opened->environment()) {
        // Revoking and the optional rotation are one call for the owner, so a single result covers
        // both and rotated_to tells whether a rotation took place.
        revoked = environment->revoke(*id, args.rotate);
    } else if (args.rotate) {
        // Returns before the vault is asked to revoke, so refusing --rotate leaves the token
        // unrevoked instead of doing half of what was asked.
        return std::unexpected(util::ErrorChain(util::text::fill(
            "--rotate needs the environment's owner key: rotation re-encrypts every record and reseals every bundle, "
            "which only the owner can do. An admin token may revoke without it (unset {} to act as the owner).",
            {std::string(ctx.brand.env_prefix) + "TOKEN"})));
    } else {
        revoked = opened->vault().revoke(*id);
    }
    // Saved whatever the outcome: the owner's record of the revocation must outlive a failed rotation.
    if (auto done = target->done(std::move(*opened)); !done) return done;
    // Checked after done, so if both failed, the error from done is the one the user sees.
    if (!revoked) return std::unexpected(util::lib(std::move(revoked.error())));

    // After a rotation the advice is to change the values already read. The warnings below, which
    // tell the user to rotate, would be out of place, hence the early return.
    if (revoked->rotated_to) {
        ctx.say(util::text::fill("revoked token {} and rotated {} to generation {}.\nvalues the token could already read "
                           "are still known to its holder; change them.",
                           {id_text, label, std::to_string(*revoked->rotated_to)}));
        return {};
    }
    ctx.say(util::text::fill("revoked token {} in {}.", {id_text, label}));
    if (revoked->earlier) {
        // An earlier run's revocation went through; the scope it knew is not kept here.
        ctx.say(util::text::fill(
            "warning: revocation is forward-only. The token's holder can still decrypt any ciphertext of {}\nits "
            "scope let them copy. Run `{} rotate --env {}` to move to fresh keys, and change any\nsecret you "
            "believe was exposed.",
            {label, ctx.brand.name, label}));
        return {};
    }
    // A token known to have the Meta scope gets no warning about copied ciphertext. A null pointer
    // means the scope is not a known one, and that case goes on to be warned about.
    const auto* known = revoked->scope.get();
    if (known != nullptr && *known == proto::api::Scope::Meta) return {};
    if (!owner_mode) {
        // A token knows its vault, not the environment's path, and only the owner can rotate.
        ctx.say(util::text::fill(
            "warning: revocation is forward-only. This {} token held {}, so its holder\ncan still decrypt any "
            "ciphertext of {} they already copied, and records signed with a\nwriter key it held still verify. Only "
            "the owner can move the vault to fresh keys: ask them\nto run `{} rotate --env <environment>` for vault {}, "
            "and change any secret you believe\nwas exposed.",
            {revoked->scope.to_string(), revoked->held_keys(), label, ctx.brand.name, vault_id}));
        return {};
    }
    // In owner mode the label doubles as the --env argument, so the suggested command can be run
    // as printed. That is why it is passed twice.
    ctx.say(util::text::fill(
        "warning: revocation is forward-only. This {} token held {}, so its holder\ncan still decrypt any ciphertext "
        "of {} they already copied, and records signed with a\nwriter key it held still verify. Run `{} rotate --env "
        "{}` (or next time\n`{} token revoke <id> --rotate`) to move to fresh keys, and change any secret you "
        "believe\nwas exposed.",
        {revoked->scope.to_string(), revoked->held_keys(), label, ctx.brand.name, label, ctx.brand.name}));
    return {};
}

Result report(context::Context& ctx, const command_line::TokenCommand::Report& args) {
    auto input = args.file ? read_all(*args.file) : ctx.read_value("the leaked token");
    if (!input) return std::unexpected(std::move(input.error()));
    // A view into input, not a copy, so input has to stay alive and unchanged until the report has
    // been sent.
    std::string_view text = input->str();
    const std::string prefix(proto::codec::k_token_prefix);
    // Checked before trimming and parsing, so binary input gets its own message instead of the
    // checksum one.
    if (!zv::util::text::is_utf8(text))
        return std::unexpected(util::ErrorChain(zv::util::text::fill("the input is not UTF-8 text, so it is not a {} token", {prefix})));
    // Drops surrounding white space such as the newline that ends a file. The trimmed view is both
    // what gets parsed and what gets sent.
    text = proto::codec::trim_white_space(text);

    auto parsed = proto::codec::TokenString::parse(text);
    if (!parsed) {
        // An unknown version is told apart from the other parse failures, which all share the
        // checksum message below.
        if (const auto* v = parsed.error().get_if<proto::codec::FormatError::UnknownVersion>())
            return std::unexpected(util::ErrorChain(
                zv::util::text::fill("that token carries version {}, which this build does not know", {std::string(1, v->version)})));
        return std::unexpected(
            util::ErrorChain(zv::util::text::fill("the input is not a valid {} token (its checksum does not match)", {prefix})));
    }

    const std::string server_var = std::string(ctx.brand.env_prefix) + "SERVER";
    std::string server;
    // The first source present wins: --server, then the variable, then the local owner state.
    if (args.server) {
        server = *args.server;
    } else if (auto from_env = ctx.var("SERVER")) {
        server = *from_env;
    } else {
        // Opened as the last resort, so a report with a server named by flag or variable does not
        // depend on any local project. The lookup uses the vault id carried in the token itself.
        auto engine = ctx.owner_over(ctx.state);
        if (!engine) return std::unexpected(std::move(engine.error()));
        auto known = engine->state().server_for_vault(parsed->vault_id);
        if (!known)
            return std::unexpected(util::ErrorChain(
                zv::util::text::fill("no project here knows the token's vault; pass --server (or set {})", {server_var})));
        server = *known;
    }

    auto api = ctx.api(server);
    if (!api) return std::unexpected(util::ErrorChain(std::move(api.error())));
    auto reported = token::report_leaked_token(*api, text);
    if (!reported) return std::unexpected(util::ErrorChain(std::move(reported.error())));
    // Nothing left to revoke still counts as success: the wording differs, but the command returns
    // no error either way.
    ctx.say(zv::util::text::fill(reported->revoked ? "reported token {}; {} revoked it."
                                         : "reported token {}; {} already had nothing to revoke.",
                       {reported->token_id, server}));
    ctx.say("its owner should still rotate the vault and change what the token could read.");
    return {};
}

}  // namespace zv::cli::tokens
