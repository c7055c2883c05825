/*
 * Carries out the commands that create, list, remove and repair projects and environments, and
 * those that move keys in and out as kit files. Each command opens an owner engine over the
 * context's state, leaves the main work to it, and turns its errors into error chains and its
 * results into messages. init depends on a strict order: the key store and the server are checked
 * and the kit is written before the vault is created, so that the vault's key already has a copy.
 * key_import and recover take the same route: read a kit, hand it to the engine, print what was
 * found.
 */
#include "cli/projects.hpp"

#include <cstdint>
#include <optional>
#include <system_error>

#include "cli/kit.hpp"
#include "client/api.hpp"
#include "client/api_error.hpp"
#include "keystore/key_store.hpp"
#include "platform/interrupt.hpp"
#include "util/text.hpp"

namespace zv::cli::projects {

namespace {

using Result = std::expected<void, util::ErrorChain>;
using proto::path::EnvPath;

// Ctrl-C before the request creating the vault left, and after it may have been applied.
constexpr std::string_view k_init_stopped =
    "interrupted before the vault of {} was created: nothing was made on the server, and the kit {} was deleted";
constexpr std::string_view k_init_cut =
    "interrupted after the request creating the vault of {} was sent, so the vault may exist: the kit {} is kept, "
    "as it holds that vault's only key. `{} recover {}` adopts the project if the vault was made; if it answers "
    "that the server does not know the vault, none was made and the kit can be deleted";
// Takes the same four values as the interrupted form above: project, kit, program name, kit. It is
// said as a message, and the failure itself follows as the command's error.
constexpr std::string_view k_init_unsure =
    "the vault for {} may exist on the server, so the kit {} is kept: it holds that vault's only key.\n"
    "once the server answers, `{} recover {}` adopts the project; if it answers that the server does not know "
    "the vault, none was made and the kit can be deleted.";

// A removal the network or the server cut short.
constexpr std::string_view k_remove_unfinished =
    "{}; the removal is not finished: run `{} env rm {}{}` again";

// Every zv server answers the capabilities request with its document or, from before there was
// one, with its own not_found refusal: the status of an answer of any other kind, which comes from
// some other web server. A refusal in the server's own words (rate_limited, say), a 5xx (a proxy
// whose server is down) and no answer at all are left to the usual messages.
std::optional<std::uint16_t> not_a_zv_server(const client::api::Api& api) {
    auto reply = api.call(client::transport::Method::Get, "/v1/capabilities", std::nullopt, client::api::Auth::none(),
                          std::nullopt);
    if (reply) {
        // Taken out first, because reading the body below consumes the reply.
        const std::uint16_t status = reply->status;
        // A successful answer whose body is not a capabilities document, such as a web page sent
        // with 200, makes the function return 200.
        if (!std::move(*reply).json<proto::api::Capabilities>()) return status;
        return std::nullopt;
    }
    const auto* refused = reply.error().server();
    if (refused == nullptr || refused->status >= 500 || reply.error().is(proto::api::ErrorCode::NotFound))
        return std::nullopt;
    // A 404 that gets here was not recognised as the NotFound refusal, so it counts as foreign
    // whatever its code. A 429 with a known code gives none; a 403 without a code gives 403.
    const bool own_words = refused->code && refused->code->get() != nullptr && refused->status != 404;
    return own_words ? std::nullopt : std::optional<std::uint16_t>(refused->status);
}

// A failed deletion is ignored, as the caller already has an error of its own to return.
void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// env_ls also uses this for the keys of the stored tree, so a key that does not parse ends the
// listing with the same message as a bad argument.
[[nodiscard]] std::expected<EnvPath, util::ErrorChain> parse_path(std::string_view argument) {
    auto path = EnvPath::parse(argument);
    if (!path)
        return std::unexpected(util::ErrorChain(
            util::text::fill("{} is not an environment path: {}", {proto::path::quote(argument), path.error().message()})));
    return std::move(*path);
}

// The vault is created by confirm_kit_stored and not before. A return ahead of kit::write leaves
// no kit, a refused confirmation deletes it, and after the creation step the kit is kept whenever
// the vault exists or may exist.
Result init(context::Context& ctx, const command_line::Command::Init& args) {
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto pending = engine->begin_init(args.project, args.server);
    if (!pending) return std::unexpected(util::ErrorChain(std::move(pending.error())));
    // The key must have a home before the vault exists: a store that cannot be read now would
    // fail only after the creation, leaving the kit as the key's one copy.
    if (auto usable = ctx.keys->get(keystore::KeyName::Node{pending->kit.path}); !usable)
        return std::unexpected(util::ErrorChain(state::to_error(usable.error()))
                                   .context("the key store does not work, so nothing was created"));

    // The server must answer before the kit is written and "saved" is asked for: failing only after
    // that would leave a kit of a project never made, which the next try then stops on.
    auto api = ctx.api(pending->server);
    if (!api) return std::unexpected(util::ErrorChain(std::move(api.error())));
    // Asked before require_protocol, so that a wrong URL is named as such, with its HTTP status.
    if (auto status = not_a_zv_server(*api))
        return std::unexpected(util::ErrorChain(util::text::fill("{} is not a {} server (HTTP {}); check the URL",
                                                                 {pending->server, ctx.brand.product,
                                                                  std::to_string(*status)})));
    if (auto speaks = api->require_protocol(); !speaks)
        return std::unexpected(util::ErrorChain(client::api::to_error(speaks.error())));

    const std::filesystem::path file =
        args.kit ? *args.kit : std::filesystem::path(owner::kit::default_file_name(pending->kit.path, pending->kit.kind));
    // kit::write refuses an existing file, so past this line the file is one this run made, and
    // deleting it cannot take an older kit.
    if (auto w = kit::write(ctx.brand, pending->kit, file); !w) return w;

    const std::string where = file.string();
    ctx.say(util::text::fill("wrote the recovery kit for {} to {} (mode 0600).\n"
                       "it is the ONLY way to recover {}: there is no account and no reset.\n"
                       "store it offline or in a password manager, then delete this copy.",
                       {args.project, where, args.project}));
    // No vault exists yet, so the kit protects nothing and can be deleted when the answer is not
    // given.
    if (auto ok = ctx.confirm("Type \"saved\" once the kit is stored safely:", "saved"); !ok) {
        remove_quietly(file);
        return ok;
    }
    auto created = std::move(*pending).confirm_kit_stored();
    if (!created) {
        const bool interrupted = platform::interrupt::requested();
        // Once the root vault exists, or may, the kit is its only key backup.
        if (!created.error().vault_created) remove_quietly(file);
        util::ErrorChain failure(std::move(created.error().error));
        // vault_created also covers an unknown outcome, with uncertain set beside it. False means
        // the kit was deleted above and init can be run afresh; true with uncertain means the kit
        // is kept and recover finds out; true alone means the kit is kept and recover finishes the
        // work.
        if (!created.error().vault_created) {
            // An interruption carries its own account of what was left behind, which run_with
            // prints in place of its general text.
            if (interrupted)
                return std::unexpected(util::ErrorChain::interruption(util::text::fill(k_init_stopped, {args.project, where})));
            return std::unexpected(std::move(failure));
        }
        if (created.error().uncertain) {
            const std::string_view name = ctx.brand.name;
            if (interrupted)
                return std::unexpected(
                    util::ErrorChain::interruption(util::text::fill(k_init_cut, {args.project, where, name, where})));
            ctx.say(util::text::fill(k_init_unsure, {args.project, where, name, where}));
            return std::unexpected(std::move(failure));
        }
        // The vault is known to exist here and a later step failed: the cause opens the message,
        // and recover takes over from the kept kit.
        return std::unexpected(util::ErrorChain(util::text::fill(
            "{}; the vault of {} was created, and the kit {} now holds its only key: keep it, and run `{} recover {}` "
            "to finish", {context::render_error(failure, ctx.brand), args.project, where, ctx.brand.name, where})));
    }
    ctx.say(util::text::fill("created project {} on {}", {args.project, created->server}));
    return {};
}

Result env_add(context::Context& ctx, const command_line::EnvCommand::Add& args) {
    auto path = parse_path(args.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    if (auto added = engine->env_add(*path); !added) return std::unexpected(util::ErrorChain(std::move(added.error())));
    ctx.say(util::text::fill("created {}", {path->to_string()}));
    return {};
}

// Goes over the chosen projects twice, with a save between: first to refresh them, then to print.
// The refresh warnings thus come before the first listed line, and the list is read from the
// refreshed state.
Result env_ls(context::Context& ctx, const command_line::EnvCommand::Ls& args) {
    std::optional<EnvPath> only;
    if (args.path) {
        auto path = parse_path(*args.path);
        if (!path) return std::unexpected(std::move(path.error()));
        only = std::move(*path);
    }
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));

    std::vector<EnvPath> roots;
    // With a path, only the project it belongs to is refreshed and listed, and an unknown project
    // is an error rather than an empty list.
    if (only) {
        if (auto project = engine->state().project(*only); !project)
            return std::unexpected(util::ErrorChain(std::move(project.error())));
        auto root = EnvPath::from_segments({only->segments().front()});
        if (root) roots.push_back(std::move(*root));
    } else {
        for (const auto& [name, project] : engine->state().projects) {
            (void)project;
            if (auto root = EnvPath::parse(name)) roots.push_back(std::move(*root));
        }
    }

    for (const auto& root : roots) {
        if (auto fresh = engine->refresh(root); !fresh)
            ctx.say(util::text::fill("warning: showing the cached tree for {}: {}",
                               {root.to_string(), context::describe(fresh.error(), ctx.brand)}));
    }
    // Saved before printing, so output that fails midway does not lose the refreshed trees.
    if (auto saved = engine->save(); !saved) return std::unexpected(util::ErrorChain(std::move(saved.error())));

    for (const auto& root : roots) {
        // Looked up again by name; a project no longer in the state after the refresh is passed
        // over.
        auto found = engine->state().projects.find(root.to_string());
        if (found == engine->state().projects.end()) continue;
        const state::ProjectState& project = found->second;
        for (const auto& [key, node] : project.tree) {
            auto path = parse_path(key);
            if (!path) return std::unexpected(std::move(path.error()));
            if (only && !owner::at_or_below(*path, *only)) continue;
            std::string notes;
            for (const auto& held : project.held)
                if (held == key) {
                    notes = "key held";
                    break;
                }
            // Both marks may apply: a held key on a sealed node gives "key held, rekeyed", and
            // either one alone stands without the comma.
            if (node.sealed) notes += notes.empty() ? "rekeyed" : ", rekeyed";
            std::string line = notes.empty() ? key : util::text::fill("{}  ({})", {key, notes});
            if (auto w = ctx.out_line(line); !w) return w;
        }
    }
    return {};
}

Result env_rm(context::Context& ctx, const command_line::EnvCommand::Rm& args) {
    auto path = parse_path(args.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto removal = engine->env_remove(*path, args.recursive);
    if (!removal) {
        // A reference into removal, so it has to be read before the error is moved out below.
        // Invalid, UnknownPath and Integrity pass on as they are; the other kinds are wrapped in
        // the advice to run the command again, with --recursive repeated if it was given.
        const error::Error& e = removal.error();
        // Cut short on the way (a refusal included: a resent request is refused once its first
        // copy went through): what was deleted stays deleted, and the environment stays listed
        // until a run sees its vault gone.
        if (!e.is<error::Error::Invalid>() && !e.is<error::Error::UnknownPath>() && !e.is<error::Error::Integrity>())
            return std::unexpected(util::ErrorChain(util::text::fill(
                k_remove_unfinished, {context::describe(e, ctx.brand), ctx.brand.name, path->to_string(),
                                      args.recursive ? " --recursive" : ""})));
        return std::unexpected(util::ErrorChain(std::move(removal.error())));
    }
    // The removal itself succeeded, so a record that still lists the environment gives a note and
    // not an error. Only the last segment is named, as that is the child's own name.
    if (removal->listed_by)
        ctx.say(util::text::fill("note: the key for {} is not held here, so its children record still lists {}",
                           {removal->listed_by->to_string(), path->segments().back().text()}));
    return {};
}

// recreated chooses one of two messages, while repinned and lost can add theirs to either. Lost
// keys are reported as warnings, and the command still succeeds.
Result env_repair(context::Context& ctx, const command_line::EnvCommand::Repair& args) {
    auto path = parse_path(args.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto repair = engine->env_repair(*path);
    if (!repair) return std::unexpected(util::ErrorChain(std::move(repair.error())));
    const std::string text_path = path->to_string();
    const std::string count = std::to_string(repair->listed);
    if (repair->recreated)
        ctx.say(util::text::fill("re-created {} at its vault id; its secrets did not survive expiry, its {} child "
                           "environment(s) are listed again",
                           {text_path, count}));
    else
        ctx.say(util::text::fill("{} exists; its children record lists the {} cached child environment(s)", {text_path, count}));
    if (repair->repinned)
        ctx.say(util::text::fill("{} was re-created by a repair on another machine; this machine now trusts the vault "
                                 "as it stands instead of what it had seen of the expired one",
                                 {text_path}));
    for (const auto& lost : repair->lost)
        ctx.say(util::text::fill("warning: {} was rekeyed and its key was only in the expired record; import its kit with {} "
                           "key import",
                           {lost.to_string(), ctx.brand.name}));
    return {};
}

// An unknown path and an occupied file are refused before the warning and the question. The kit is
// exported only after the confirmation, so an abandoned export writes no file.
Result key_export(context::Context& ctx, const command_line::KeyCommand::Export& args) {
    auto path = parse_path(args.path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    if (auto known = engine->require_known(*path); !known) return std::unexpected(util::ErrorChain(std::move(known.error())));

    // The file is checked before the confirmation: a kit that cannot be written asks nothing.
    const std::filesystem::path file = args.out ? *args.out
                                                : std::filesystem::path(owner::kit::default_file_name(
                                                      *path, owner::kit::KitKind::Delegation));
    // This is an early check; kit::write refuses an existing file again, which covers one that
    // appears while the question is open. Passing "--out" makes the refusal name this command's
    // option instead of the default --kit.
    if (auto free = kit::require_free(file, "--out"); !free) return free;

    const std::string text_path = path->to_string();
    ctx.say(util::text::fill("whoever holds this kit will OWN {} and everything beneath it: they can read,\n"
                       "change and delete every secret there, mint tokens, and rekey it away from you.\n"
                       "it gives no access to anything above {}.",
                       {text_path, text_path}));
    // --yes skips the question but not the warning above. The answer asked for is the path itself,
    // not a plain yes.
    if (!args.yes) {
        if (auto ok = ctx.confirm(util::text::fill("Type {} to write the kit:", {text_path}), text_path); !ok) return ok;
    }
    auto exported = engine->export_kit(*path);
    if (!exported) return std::unexpected(util::ErrorChain(std::move(exported.error())));
    if (auto w = kit::write(ctx.brand, *exported, file, "--out"); !w) return w;
    ctx.say(util::text::fill("wrote {} (mode 0600)", {file.string()}));
    return {};
}

// Unlike recover, this command does not look at the kind of kit before handing it to the engine.
Result key_import(context::Context& ctx, const command_line::KeyCommand::Import& args) {
    auto kit = kit::read(args.kit);
    if (!kit) return std::unexpected(std::move(kit.error()));
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto discovery = engine->import(*kit);
    if (!discovery) return std::unexpected(util::ErrorChain(std::move(discovery.error())));
    imported(ctx, kit->server, *discovery);
    return {};
}

Result recover(context::Context& ctx, const command_line::Command::Recover& args) {
    auto kit = kit::read(args.kit);
    if (!kit) return std::unexpected(std::move(kit.error()));
    // Checked before the engine is opened, so a delegation kit is turned away with nothing
    // imported.
    if (kit->kind == owner::kit::KitKind::Delegation)
        return std::unexpected(util::ErrorChain(util::text::fill("this is a delegation kit for {}; import it with {} key import",
                                                     {kit->path.to_string(), ctx.brand.name})));
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto discovery = engine->import(*kit);
    if (!discovery) return std::unexpected(util::ErrorChain(std::move(discovery.error())).context("recovering the project"));
    imported(ctx, kit->server, *discovery);
    return {};
}

// Shared by key_import and recover, which both pass the kit's server as the source. The heading is
// printed even when nothing was found.
void imported(const context::Context& ctx, std::string_view source, const owner::Discovery& discovery) {
    ctx.say(util::text::fill("imported {} from {}; found:", {discovery.path.to_string(), source}));
    for (const auto& path : discovery.found) ctx.say_raw("  " + path.to_string());
}

}  // namespace zv::cli::projects
