// Where a vault command acts, and the handlers of set, get, ls, history and rm.
#include "cli/secrets.hpp"

#include <algorithm>
#include <cstdlib>

#include "cli/select.hpp"
#include "cli/display.hpp"
#include "proto/codec.hpp"
#include "proto/path.hpp"
#include "proto/record.hpp"
#include "token/token.hpp"
#include "util/text.hpp"

namespace zv::cli::secrets {

namespace {

// Joins the brand's prefix and a suffix, so a prefix "ABC_" with "TOKEN" names the variable
// "ABC_TOKEN".
std::string var_name(const context::Context& ctx, std::string_view suffix) {
    return std::string(ctx.brand.env_prefix) + std::string(suffix);
}

}  // namespace

// Used by set and remove_record before a target is selected, so a bad name is refused before any
// token, state or server is looked at. The reading commands do not call it.
Result check_name(const home::Brand& brand, std::string_view name) {
    if (name.empty()) return std::unexpected(util::ErrorChain("a secret name cannot be empty"));
    if (name.starts_with(token::k_reserved_prefix))
        return std::unexpected(util::ErrorChain(util::text::fill("names beginning with {} are reserved for {}'s own records",
                                                     {proto::path::quote(token::k_reserved_prefix), brand.name})));
    return {};
}

// Gives one view of the vault whichever way it was opened: inside an owner's environment, or on
// its own for a token. The reference points into this object, so it must not be used after the
// object is moved into Target::done.
const token::Vault& Opened::vault() const {
    if (const auto* env = std::get_if<owner::env::Environment>(&value_)) return env->vault;
    return std::get<token::Vault>(value_);
}

// Returns a copy, so callers can take the label first and still print it after the opened vault
// has been moved away. A token's vault has no path here and gets a fixed label.
std::string Opened::label() const {
    if (const auto* env = std::get_if<owner::env::Environment>(&value_)) return env->path.to_string();
    return std::string(token::k_label);
}

// Decides the mode for a whole command. A non-empty token variable selects token mode, which also
// needs the server variable and refuses an explicit environment; otherwise the command acts as the
// owner on the selected path. No vault is opened here, so callers can still run their checks
// before open().
std::expected<Target, util::ErrorChain> Target::select(const context::Context& ctx, const std::optional<std::string>& env) {
    const std::string token_var = var_name(ctx, "TOKEN");
    const std::string server_var = var_name(ctx, "SERVER");
    const char* raw_token = std::getenv(token_var.c_str());
    // A variable that is set but empty counts as unset and leads to owner mode.
    if (raw_token != nullptr && *raw_token != '\0') {
        if (env)
            return std::unexpected(
                util::ErrorChain(util::text::fill("{} is set: token mode acts on the token's own vault and takes no --env",
                                      {token_var})));
        const char* raw_server = std::getenv(server_var.c_str());
        // The missing and the badly encoded server share the outer message and differ in the cause
        // beneath it. The bad value is quoted before it is shown.
        if (raw_server == nullptr || !util::text::is_utf8(raw_server)) {
            util::ErrorChain cause(raw_server == nullptr
                                 ? std::string("environment variable not found")
                                 : "environment variable was not valid unicode: " + proto::path::quote(raw_server));
            return std::unexpected(std::move(cause).context(
                util::text::fill("{} is set without {}; token mode needs both", {token_var, server_var})));
        }
        // Invalid UTF-8 becomes replacement characters; the parse then refuses it.
        std::string lossy;
        // A length of zero marks a byte that starts no valid sequence; it is replaced and skipped
        // alone, so the loop always advances. The bytes 61 FF 62 become "a", one replacement
        // character, then "b".
        for (std::string_view rest(raw_token); !rest.empty();) {
            char32_t cp = 0;
            const std::size_t n = proto::codec::utf8_at(rest, 0, cp);
            if (n == 0) {
                lossy += "\xEF\xBF\xBD";
                rest.remove_prefix(1);
            } else {
                lossy.append(rest.substr(0, n));
                rest.remove_prefix(n);
            }
        }
        crypto::Secret token = crypto::Secret::take(lossy);
        auto parsed = proto::codec::TokenString::parse(token.str());
        if (!parsed) {
            // An unknown version gets its own message because the token may be sound and merely
            // newer than this build. The remaining parse failures share the message below.
            if (const auto* v = parsed.error().get_if<proto::codec::FormatError::UnknownVersion>())
                return std::unexpected(util::ErrorChain(util::text::fill("{} carries version {}, which this build does not know",
                                                             {token_var, std::string(1, v->version)})));
            return std::unexpected(util::ErrorChain(util::text::fill("{} is not a valid {} token (its checksum does not match)",
                                                         {token_var, proto::codec::k_token_prefix})));
        }
        auto api = ctx.api(raw_server);
        if (!api) return std::unexpected(util::lib(std::move(api.error())));
        // Kept beside the token so that changes() can compare the vault with a rekey plan without
        // opening it.
        const proto::ids::VaultId vault = parsed->vault_id;
        return Target(TokenMode{std::move(token), std::move(*api), vault});
    }
    auto path = select::selected_env(ctx.brand, env);
    if (!path) return std::unexpected(std::move(path.error()));
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    // An unknown path is refused here, before a target exists, so later steps can rely on the
    // engine knowing it.
    if (auto known = engine->require_known(*path); !known) return std::unexpected(util::lib(std::move(known.error())));
    return Target(OwnerMode{std::move(*path), std::move(*engine)});
}

// In owner mode the engine supplies the environment and this may be called again. In token mode it
// works once, because the token is given up on the first call.
std::expected<Opened, util::ErrorChain> Target::open() {
    if (auto* owner_mode = std::get_if<OwnerMode>(&mode_)) {
        auto env = owner_mode->owner.environment(owner_mode->path);
        if (!env) return std::unexpected(util::lib(std::move(env.error())));
        return Opened(std::move(*env));
    }
    auto& token_mode = std::get<TokenMode>(mode_);
    if (!token_mode.token) return std::unexpected(util::ErrorChain("the token was already used by this command"));
    crypto::Secret token = std::move(*token_mode.token);
    // Moving out of an optional leaves it engaged, so the reset is what makes the check above
    // catch a second call.
    token_mode.token.reset();
    auto vault = token::Vault::with_api(token.str(), token_mode.api);
    // Cleared before the result is examined, so the local copy is gone on failure as well as on
    // success.
    token.clear();
    if (!vault) return std::unexpected(util::lib(std::move(vault.error())));
    return Opened(std::move(*vault));
}

// For commands that need the owner's environment itself. A token target is refused only after
// open() has used up its token, so callers run owner_only first, as rotate does.
std::expected<owner::env::Environment, util::ErrorChain> Target::open_owner() {
    auto opened = open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (auto* env = opened->environment()) return std::move(*env);
    return std::unexpected(util::ErrorChain("this needs the environment's owner key"));
}

// Looks only at the mode and opens nothing, so it can run straight after select(). The action
// becomes the start of the message, as in "rotating a vault needs the environment's owner key".
Result Target::owner_only(const context::Context& ctx, std::string_view action) const {
    if (is_owner()) return {};
    return std::unexpected(util::ErrorChain(util::text::fill(
        "{} needs the environment's owner key; a token cannot do it, whatever its scope (unset {} to act as the owner)",
        {action, var_name(ctx, "TOKEN")})));
}

// Writing commands call this between select() and open(), so nothing is changed in a vault that a
// rekey is copying. Owner mode asks the engine about the path; token mode has no engine and
// compares vault ids with the stored plan.
Result Target::changes(const context::Context& ctx) const {
    if (const auto* owner_mode = std::get_if<OwnerMode>(&mode_)) {
        if (auto blocked = owner_mode->owner.rekey_blocks(owner_mode->path, false); !blocked)
            return std::unexpected(util::lib(std::move(blocked.error())));
        return {};
    }
    // A token's own vault may be one a rekey here is moving; a home without state has none.
    if (!ctx.state) return {};
    auto state = ctx.state->load();
    // A state that cannot be loaded is treated like one without a plan, so the token command goes
    // on.
    if (!state || !state->rekey) return {};
    const state::RekeyPlan& plan = *state->rekey;
    const auto& vault = std::get<TokenMode>(mode_).vault;
    // Only the old vaults are held still. A token for a vault outside that list is unaffected by
    // the rekey.
    if (std::ranges::find(plan.old_ids, vault) == plan.old_ids.end()) return {};
    // Past its relink the rekey can only go forward: the hint offers only the resume then.
    const bool forward = plan.linked || plan.step >= state::RekeyStep::Linked;
    return std::unexpected(util::lib(error::Error::Invalid{
        forward ? "rekey_forward_only" : "rekey_in_progress",
        "a rekey of " + plan.path + " is in progress, so the token's vault cannot change until it ends"}));
}

// Null in token mode, so callers must test it. The pointer leads into this target and is valid
// only while the target stays in place.
owner::Owner* Target::owner() {
    auto* owner_mode = std::get_if<OwnerMode>(&mode_);
    return owner_mode ? &owner_mode->owner : nullptr;
}

// Ends a command's use of the vault. A token leaves nothing to save, so its vault is simply
// dropped; an owner's environment goes on to done_owner.
Result Target::done(Opened opened) {
    if (auto* env = opened.environment()) {
        owner::env::Environment taken = std::move(*env);
        return done_owner(std::move(taken));
    }
    return {};
}

Result Target::done_owner(owner::env::Environment env) {
    auto* engine = owner();
    if (engine == nullptr) return {};
    // The engine must take what it needs from the vault first, because the next step moves the
    // environment into an inner scope and destroys it there. By the time save() runs, the
    // environment is gone.
    engine->remember(env.vault);
    { owner::env::Environment released = std::move(env); }
    if (auto saved = engine->save(); !saved) return std::unexpected(util::lib(std::move(saved.error())));
    return {};
}

// Shows the first eight hexadecimal digits of a token's id, enough to tell tokens apart in a
// listing.
std::string actor_text(const proto::audit::Actor& actor) {
    if (actor.is_owner()) return "owner";
    return "token " + actor.token_id().to_hex().substr(0, 8);
}

// Without a current version the text ends in "none": a server holding version 5 gives "the server
// has version 5", and one holding nothing gives "the server has version none". Callers add what
// was left undone.
std::string conflict_text(std::string_view name, const error::Expected& expected,
                          std::optional<std::uint64_t> current) {
    return util::text::fill("{} changed on the server: expected {}, the server has version {}",
                      {name, expected.to_string(), current ? std::to_string(*current) : std::string("none")});
}

Result out_entries(const context::Context& ctx, const std::vector<vault::Entry>& entries) {
    // Names as a person can tell them apart: invisible and control characters escaped.
    std::vector<std::string> names;
    std::size_t width = 0;
    // The width comes from the escaped names, since those are what gets printed and an escaped
    // name can be longer than the original. For "A" and "DB_URL" the width is 6, and the version
    // column starts after two more spaces.
    for (const auto& e : entries) width = std::max(width, names.emplace_back(proto::path::visible(e.name)).size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        std::string line = display::pad_right(names[i], width) + "  v" + display::pad_right(std::to_string(e.version), 4) + " " +
                           display::fmt_time(e.written_at) + (e.deleted ? "  (deleted)" : "");
        // The first line that cannot be written ends the listing and its error is returned.
        if (auto ok = ctx.out_line(line); !ok) return ok;
    }
    return {};
}

Result out_versions(const context::Context& ctx, const std::vector<proto::api::VersionMeta>& versions) {
    for (const auto& v : versions) {
        std::string writer;
        // The writer is either an actor this build understands or a word it does not, so a null
        // actor means the word is there to read. The word is printed as received, with a note.
        if (const auto* actor = v.written_by.get())
            writer = actor_text(*actor);
        else
            writer = *v.written_by.unknown_word() + " (unknown)";
        // A tombstone has no useful size, so "deleted" stands in the size column.
        std::string line = "v" + display::pad_right(std::to_string(v.version), 4) + " " + display::fmt_time(v.written_at) +
                           "  " + display::pad_right(writer, 14) + " " +
                           (v.tombstone ? std::string("deleted") : std::to_string(v.size) + " bytes");
        if (auto ok = ctx.out_line(line); !ok) return ok;
    }
    return {};
}

// The name, the target and any rekey in progress are checked before the value is read, so nobody
// types a secret that would then be refused. The vault is opened after the value is in hand.
Result set(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name) {
    if (auto ok = check_name(ctx.brand, name); !ok) return ok;
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = target->changes(ctx); !ok) return ok;
    auto value = ctx.read_value(name);
    if (!value) return std::unexpected(std::move(value.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::string label = opened->label();
    auto version = opened->vault().set_secret(name, value->view());
    // Cleared as soon as the vault has used it and before the result is examined, so both the
    // error and the success paths leave without it.
    value->clear();
    if (!version) {
        // A conflict means another writer got there first. It is reported with both versions and
        // not retried, which leaves the user to decide whether the newer value should be replaced.
        if (const auto* c = version.error().get_if<error::Error::Conflict>())
            return std::unexpected(
                util::ErrorChain(util::text::fill("{}: {}; nothing was overwritten \xE2\x80\x94 check the new value and run {} set again",
                                      {label, conflict_text(c->name, c->expected, c->current), ctx.brand.name})));
        return std::unexpected(util::lib(std::move(version.error())));
    }
    if (auto ok = target->done(std::move(*opened)); !ok) return ok;
    ctx.say(util::text::fill("set {} in {} (version {})", {name, label, std::to_string(*version)}));
    return {};
}

// Reads one secret, at the given version if there is one, and writes its raw value to standard
// output. No rekey check is made, since nothing in the vault changes.
Result get(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name,
           std::optional<std::uint64_t> version) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto secret = opened->vault().read(name, version);
    if (!secret) return std::unexpected(util::lib(std::move(secret.error())));
    // The engine's state is saved before any output, so a failed save prints no secret. The value
    // lives in `secret`, apart from the opened vault moved away here.
    if (auto ok = target->done(std::move(*opened)); !ok) return ok;
    if (auto written = ctx.out(secret->value.str()); !written) return written;
    // The newline is for a person at a terminal. A pipe or a file receives the exact bytes of the
    // value.
    if (ctx.output->stdout_is_terminal()) return ctx.out("\n");
    return {};
}

Result ls(const context::Context& ctx, const std::optional<std::string>& env, bool all) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto entries = all ? opened->vault().list_all() : opened->vault().list();
    if (!entries) return std::unexpected(util::lib(std::move(entries.error())));
    // The entries are held separately from the vault, so the vault can be handed back before they
    // are printed.
    if (auto ok = target->done(std::move(*opened)); !ok) return ok;
    return out_entries(ctx, *entries);
}

Result history(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::string label = opened->label();
    auto versions = opened->vault().history(name);
    if (!versions) return std::unexpected(util::lib(std::move(versions.error())));
    if (auto ok = target->done(std::move(*opened)); !ok) return ok;
    // An empty history is how an unknown name shows itself. The test comes after done(), so what
    // the engine learned from the vault is saved even then.
    if (versions->empty()) return std::unexpected(util::ErrorChain(util::text::fill("{}: no secret named {}", {label, name})));
    return out_versions(ctx, *versions);
}

Result rm(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name) {
    return remove_record(ctx, env, name, proto::record::RecordKind::Secret);
}

// Shared path for deleting secrets and config records; the kind selects the vault call and the
// wording. A delete writes a tombstone as a new version, and that version number is what the
// success line reports.
Result remove_record(const context::Context& ctx, const std::optional<std::string>& env, const std::string& name,
                     proto::record::RecordKind kind) {
    // Any kind other than Config takes the secret path below.
    const bool config = kind == proto::record::RecordKind::Config;
    if (auto ok = check_name(ctx.brand, name); !ok) return ok;
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = target->changes(ctx); !ok) return ok;
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::string label = opened->label();
    auto version = config ? opened->vault().delete_config(name)
                          : opened->vault().delete_secret(name);
    // Runs before the delete's result is examined, so the engine remembers the vault even when the
    // delete failed. If the save fails as well, its error is the one returned.
    if (auto done = target->done(std::move(*opened)); !done) return done;
    if (!version) {
        if (const auto* c = version.error().get_if<error::Error::Conflict>())
            return std::unexpected(util::ErrorChain(util::text::fill(
                "{}: {}; nothing was deleted", {label, conflict_text(c->name, c->expected, c->current)})));
        return std::unexpected(util::lib(std::move(version.error())));
    }
    ctx.say(util::text::fill(config ? "deleted config {} in {} (tombstone version {})" : "deleted {} in {} (tombstone version {})",
                       {name, label, std::to_string(*version)}));
    return {};
}

}  // namespace zv::cli::secrets
