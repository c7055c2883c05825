// The config commands. Everything about a body that can be refused without the vault is refused
// before the target is selected, so a bad body never touches the network or the local state.
#include "cli/configs.hpp"

#include "vault/check.hpp"
#include "cli/secrets.hpp"
#include "platform/files.hpp"
#include "proto/record.hpp"
#include "util/text.hpp"
#include "token/token.hpp"
#include "vault/value.hpp"

namespace zv::cli::configs {

namespace {

using secrets::Opened;
using secrets::Target;

// Goes by name and not by number, so the two enums may order their values differently.
seal::envelope::ConfigFormat format_of(command_line::ConfigFormatArg arg) {
    switch (arg) {
        case command_line::ConfigFormatArg::toml: return seal::envelope::ConfigFormat::Toml;
        case command_line::ConfigFormatArg::json: return seal::envelope::ConfigFormat::Json;
        case command_line::ConfigFormatArg::yaml: return seal::envelope::ConfigFormat::Yaml;
        case command_line::ConfigFormatArg::text: return seal::envelope::ConfigFormat::Text;
    }
    // Reached only by a value outside the four enumerators.
    return seal::envelope::ConfigFormat::Text;
}

// `--file` wins and stdin is then not looked at. Emptiness is not checked for here but in `set`.
[[nodiscard]] std::expected<crypto::Secret, util::ErrorChain> read_body(const context::Context& ctx,
                                                    const command_line::ConfigCommand::Set& args) {
    if (args.file) {
        auto bytes = platform::files::read_file(*args.file);
        if (!bytes) return std::unexpected(util::ErrorChain::io(bytes.error()).context("reading " + args.file->string()));
        return std::move(*bytes);
    }
    // Must come before `read_to_end`, which on a terminal would wait for someone to type the body
    // and end the input by hand.
    if (ctx.prompter->stdin_is_terminal())
        return std::unexpected(util::ErrorChain(util::text::fill("pipe the body of config {} on stdin, or pass --file", {args.name})));
    auto piped = ctx.prompter->read_to_end();
    if (!piped) return std::unexpected(util::ErrorChain::io(piped.error()));
    return std::move(*piped);
}

std::string conflict_sentence(const error::Error::Conflict& c) {
    return secrets::conflict_text(c.name, c.expected, c.current);
}

}  // namespace

// Runs in two halves: local checks from the name to the literal scan, then select, open, write and
// `done`. Each step returns on its first failure, except the write, whose result is held until
// `done` has run.
Result set(const context::Context& ctx, const std::optional<std::string>& env,
           const command_line::ConfigCommand::Set& args) {
    const std::string& name = args.name;
    if (auto ok = secrets::check_name(ctx.brand, name); !ok) return ok;
    auto body = read_body(ctx, args);
    if (!body) return std::unexpected(std::move(body.error()));
    // An empty document is legal TOML and valid UTF-8, so emptiness is tested by itself; an empty
    // file and an empty pipe are treated alike.
    if (body->empty()) return std::unexpected(util::ErrorChain(util::text::fill("the body of config {} is empty", {name})));
    const auto format = format_of(args.format);
    if (auto valid = vault::check::validate(format, body->view()); !valid)
        return std::unexpected(util::lib(std::move(valid.error())).context("config " + name));
    if (!args.allow_literals) {
        // The message names `--allow-literals` because with that flag this scan is skipped; the
        // format check above still applies.
        if (auto clean = vault::check::scan_literals(body->view()); !clean)
            return std::unexpected(
                util::ErrorChain(util::text::fill("config {}: {} (--allow-literals)", {name, clean.error().message()})));
    }

    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = target->changes(ctx); !ok) return ok;
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    vault::NewConfig write{vault::Expect::any(), *body, args.allow_literals, format};
    // Emptied before the write is sent, so the body does not linger in this variable for the rest
    // of the command.
    body->clear();
    // Not checked yet: `done` comes first, and if it fails too, its error is the one returned.
    auto version = opened->vault().set_config(name, std::move(write));
    // Copied out now because `opened` is moved into `done` below, and both outcomes still name the
    // vault.
    const std::string label = opened->label();
    // The pins the write moved are kept even when the write itself lost.
    if (auto done = target->done(std::move(*opened)); !done) return done;
    if (!version) {
        if (const auto* c = version.error().get_if<error::Error::Conflict>())
            return std::unexpected(util::ErrorChain(
                util::text::fill("{}: {}; nothing was overwritten \xE2\x80\x94 check the new body and run {} config set again",
                           {label, conflict_sentence(*c), ctx.brand.name})));
        return std::unexpected(util::lib(std::move(version.error())));
    }
    ctx.say(util::text::fill("set config {} in {} (version {}, {})",
                       {name, label, std::to_string(*version), format.to_string()}));
    return {};
}

Result get(const context::Context& ctx, const std::optional<std::string>& env,
           const command_line::ConfigCommand::Get& args) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto doc = opened->vault().read_config(args.name, args.version);
    if (!doc) return std::unexpected(util::lib(std::move(doc.error())));
    if (auto done = target->done(std::move(*opened)); !done) return done;
    const std::string_view body = doc->body.str();
    if (auto written = ctx.out(body); !written) return written;
    // A terminal gets a closing line end, a pipe or file the exact bytes: a body of `a = 1` is
    // redirected as 5 bytes but shown with a sixth. The empty test comes first because `back()` on
    // an empty view is undefined.
    if (ctx.output->stdout_is_terminal() && (body.empty() || body.back() != '\n')) return ctx.out("\n");
    return {};
}

Result ls(const context::Context& ctx, const std::optional<std::string>& env, const command_line::ConfigCommand::Ls& args) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto entries = args.all ? opened->vault().list_configs_all() : opened->vault().list_configs();
    if (!entries) return std::unexpected(util::lib(std::move(entries.error())));
    // Runs before the listing is printed, so when it fails nothing has reached stdout.
    if (auto done = target->done(std::move(*opened)); !done) return done;
    return secrets::out_entries(ctx, *entries);
}

Result history(const context::Context& ctx, const std::optional<std::string>& env,
               const command_line::ConfigCommand::History& args) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto versions = opened->vault().config_history(args.name);
    if (!versions) return std::unexpected(util::lib(std::move(versions.error())));
    const std::string label = opened->label();
    if (auto done = target->done(std::move(*opened)); !done) return done;
    // An empty history is taken to mean that no such config exists and becomes an error rather
    // than blank output; `done` has already run by then.
    if (versions->empty()) return std::unexpected(util::ErrorChain(util::text::fill("{}: no config named {}", {label, args.name})));
    return secrets::out_versions(ctx, *versions);
}

// Shares its whole path with the secrets; the record kind is what tells the shared code that the
// name is a config's.
Result rm(const context::Context& ctx, const std::optional<std::string>& env, const command_line::ConfigCommand::Rm& args) {
    return secrets::remove_record(ctx, env, args.name, proto::record::RecordKind::Config);
}

}  // namespace zv::cli::configs
