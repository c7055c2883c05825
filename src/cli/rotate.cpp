/*
 * Advances one vault to a new key generation, or starts, resumes or aborts the rekey of a node,
 * and prints the reports. Rotation selects an owner target, opens it, rotates, and saves through
 * the same target. A rekey takes the home's lock first, then builds the engine and clears leftover
 * keys, and after that the plan in the engine's state decides whether to resume, abort, refuse or
 * begin. A fresh run writes the kit file before it confirms the kit to the engine, and a
 * successful fresh run and a successful resume end in the same report.
 */
#include "cli/rotate.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "cli/kit.hpp"
#include "cli/projects.hpp"
#include "cli/secrets.hpp"
#include "cli/select.hpp"
#include "owner/owner.hpp"
#include "owner/rekey.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"
#include "proto/time.hpp"
#include "util/text.hpp"

namespace zv::cli::tokens {

namespace {

using Result = std::expected<void, util::ErrorChain>;
using proto::path::EnvPath;

// Beside the kit `init` writes: the stem of the usual name, then the new root vault id's first
// eight hexadecimal digits, so a second rekey of the same node never meets the first one's file.
std::filesystem::path default_kit_name(const owner::rekey::PendingRekey& pending) {
    std::string name = owner::kit::default_file_name(pending.kit.path, pending.kit.kind);
    constexpr std::string_view suffix = ".zvkit";
    // Dropping the suffix first keeps it from appearing twice: "app.zvkit" with an id that starts
    // 1a2b3c4d becomes "app-1a2b3c4d.zvkit". A name without the suffix is kept whole.
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    // front() on an empty list is undefined, so with no new ids the digits are left out and the
    // stem ends in a bare dash.
    const std::string hex = pending.new_ids.empty() ? std::string() : pending.new_ids.front().to_hex().substr(0, 8);
    return util::text::fill("{}-{}.zvkit", {name, hex});
}

// A rekey another machine won has removed its new vaults; the kit that opens them goes too.
void drop_beaten_kit(const context::Context& ctx, const error::Error& failure, const std::filesystem::path& kit) {
    // After any other failure the file stays, because a plan that can still be resumed may name it
    // as its kit.
    if (failure.code() != owner::k_rekeyed_elsewhere) return;
    std::error_code ec;
    // remove() returns false without an error when the file is already gone, so a warning needs
    // both the false and a real error. It stays a warning because the caller goes on to return the
    // rekey's own failure.
    if (!std::filesystem::remove(kit, ec) && ec && ec != std::errc::no_such_file_or_directory)
        ctx.say(util::text::fill("warning: could not delete the unused kit {}: {}", {kit.string(), ec.message()}));
}

// Works from the stored plan alone, so options that shape a new rekey are refused rather than
// ignored. The caller has already ruled out resume and abort together; abort is tested first and
// everything else resumes.
Result resume_or_abort(context::Context& ctx, owner::Owner& engine, const command_line::Command::Rekey& args) {
    const auto& plan = engine.state().rekey;
    if (!plan) return std::unexpected(util::ErrorChain(std::string("no rekey is in progress here")));
    // The path may be left out. When given, it is compared as plain text with the one in the plan,
    // without being parsed.
    if (args.path && *args.path != plan->path)
        return std::unexpected(
            util::ErrorChain(util::text::fill("the rekey in progress is for {}, not {}", {plan->path, *args.path})));
    if (args.kit)
        return std::unexpected(util::ErrorChain(
            util::text::fill("--kit applies when a rekey starts; this one's kit is {}", {plan->kit.string()})));
    if (args.take_over)
        return std::unexpected(util::ErrorChain(std::string("--take-over applies when a rekey starts")));

    if (args.abort) {
        auto aborted = engine.rekey_abort(std::nullopt);
        if (!aborted) return std::unexpected(util::lib(std::move(aborted.error())));
        // The four names refer into the result of the abort, which must stay alive until the last
        // message below is printed.
        const auto& [root, kit, revoked, stranded] = *aborted;
        std::error_code ec;
        if (!std::filesystem::remove(kit, ec) && ec && ec != std::errc::no_such_file_or_directory)
            ctx.say(util::text::fill("warning: could not delete the unused kit {}: {}", {kit.string(), ec.message()}));
        const std::string where = root.to_string();
        // The kit has been removed by now in both cases. This case returns early, because neither
        // the "is unchanged" message nor the advice to mint replacement tokens fits a vault that
        // is gone from the server.
        if (stranded) {
            ctx.say(util::text::fill("dropped the rekey of {}: {} is gone from the server, rekeyed or removed by another "
                                     "machine; import that machine's new kit with `{} key import`",
                                     {where, root.parent()->to_string(), ctx.brand.name}));
            return {};
        }
        ctx.say(util::text::fill("aborted the rekey of {}: its new vaults and kit are deleted, and {} is unchanged",
                           {where, where}));
        if (!revoked.empty()) {
            ctx.say(util::text::fill("the rekey had already revoked these tokens of {}; mint replacements with `{} "
                                     "token mint`:",
                                     {where, ctx.brand.name}));
            for (const std::string& line : revoked) ctx.say_raw("  " + line);
        }
        return {};
    }
    // Copied because `plan` refers into the engine's state, which the resume may change, while the
    // path is still needed if the resume fails.
    const std::filesystem::path kit = plan->kit;
    auto outcome = engine.rekey_resume(std::nullopt);
    if (!outcome) {
        drop_beaten_kit(ctx, outcome.error(), kit);
        return std::unexpected(util::lib(std::move(outcome.error())));
    }
    finished(ctx, *outcome);
    return {};
}

}  // namespace

// The owner check and the check for a rekey in progress come before the vault is opened, so a
// refused command never gets as far as rotating. A failed rotation returns before the engine's
// state is saved.
Result rotate(context::Context& ctx, const std::optional<std::string>& env) {
    auto target = secrets::Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto owner = target->owner_only(ctx, "rotating a vault"); !owner) return owner;
    if (auto ok = target->changes(ctx); !ok) return ok;
    auto opened = target->open_owner();
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto generation = opened->vault.rotate();
    if (!generation) return std::unexpected(util::lib(std::move(generation.error())));
    // The label is taken now because the next step moves the opened environment away.
    const std::string label = opened->path.to_string();
    // Hands the environment back so the engine can remember the vault and save. The success line
    // is printed only if that save worked too.
    if (auto done = target->done_owner(std::move(*opened)); !done) return done;
    ctx.say(util::text::fill("rotated {} to generation {}", {label, std::to_string(*generation)}));
    return {};
}

// Entry point for starting, resuming and aborting. The order matters: lock, engine, tidying, then
// the plan. Resume and abort leave through resume_or_abort; past that point the command can only
// start a new rekey, and any plan already stored makes it refuse.
Result rekey(context::Context& ctx, const std::optional<std::string>& env, const command_line::Command::Rekey& args) {
    if (args.resume && args.abort)
        return std::unexpected(util::ErrorChain(std::string("--resume and --abort cannot be combined")));
    // One rekey command per home at a time, from reading the plan to the end of its run: two
    // could otherwise each plan, or run one plan twice.
    std::optional<platform::files::Lock> lock;
    // Passing an error code keeps a failed lookup from throwing; such a home counts as no
    // directory.
    std::error_code looked;
    // A home that does not exist holds no plan and no project to rekey.
    if (ctx.home && ctx.state && std::filesystem::is_directory(*ctx.home, looked)) {
        const std::filesystem::path lock_file = *ctx.home / "rekey.lock";
        // Two layers of result: an outer failure is an I/O error on the lock file, while an empty
        // inner value means another process holds the lock. The attempt does not wait, so the
        // second case becomes a refusal.
        auto taken = platform::files::Lock::try_exclusive(lock_file);
        if (!taken)
            return std::unexpected(
                util::ErrorChain::io(taken.error()).context(util::text::fill("locking {}", {lock_file.string()})));
        if (!*taken)
            return std::unexpected(util::ErrorChain(util::text::fill(
                "another {} rekey is running in this home; wait for it to end (if it stops, `{} rekey --resume` "
                "finishes it)",
                {ctx.brand.name, ctx.brand.name})));
        // Moved into the function-level optional so the lock outlives this block and is held until
        // the command returns.
        lock = std::move(*taken);
    }
    auto engine = ctx.owner_over(ctx.state);
    if (!engine) return std::unexpected(std::move(engine.error()));
    // Runs under the lock and ahead of resume and abort as well as a new start. A failure here
    // ends the command before any plan is acted on.
    auto tidied = engine->tidy_rekey_keys();
    if (!tidied) return std::unexpected(util::lib(std::move(tidied.error())));
    for (const std::string& root : *tidied)
        ctx.say(util::text::fill("removed the keys an earlier rekey of {} left in the credential store", {root}));
    if (args.resume || args.abort) return resume_or_abort(ctx, *engine, args);

    // One plan at a time: a stored plan blocks a new rekey. Either the linked flag or a step at or
    // past Linked is enough to rule out undoing it, and then the message leaves out --abort.
    if (const auto& plan = engine->state().rekey) {
        if (plan->linked || plan->step >= state::RekeyStep::Linked)
            return std::unexpected(util::ErrorChain(util::text::fill(
                "a rekey of {} is in progress and can only go forward; finish it with `{} rekey --resume`",
                {plan->path, ctx.brand.name})));
        return std::unexpected(util::ErrorChain(
            util::text::fill("a rekey of {} is in progress; finish it with `{} rekey --resume` or undo it with `{} rekey "
                       "--abort`",
                       {plan->path, ctx.brand.name, ctx.brand.name})));
    }
    // A path argument wins over the selected environment; `env` is consulted only without one.
    std::expected<EnvPath, util::ErrorChain> node =
        args.path ? projects::parse_path(*args.path) : select::selected_env(ctx.brand, env);
    if (!node) return std::unexpected(std::move(node.error()));
    if (auto known = engine->require_known(*node); !known) return std::unexpected(util::lib(std::move(known.error())));
    auto pending = engine->begin_rekey(*node);
    if (!pending) return std::unexpected(util::lib(std::move(pending.error())));
    // Another machine's rekey claimed the node and has not finished: it may still be running, so
    // only the owner's word takes the claim over.
    if (pending->standing && !args.take_over) {
        const std::string where = node->to_string();
        return std::unexpected(util::ErrorChain(util::text::fill(
            "{}'s vault carries the claim of another machine's rekey of {}, made {} and naming the new root vault "
            "{}; that rekey has not finished. If that machine is gone, `{} rekey {} --take-over` takes the claim "
            "over and retires the vaults it made",
            {where, where, proto::time::fmt_time(pending->standing->made_at),
             pending->standing->new_root.to_hex(), ctx.brand.name, where})));
    }
    // Must be set before confirm_kit_stored, which consumes the pending rekey. The flag is passed
    // on even when no standing claim was found.
    pending->take_over = args.take_over;

    const std::filesystem::path file = args.kit ? std::filesystem::path(*args.kit) : default_kit_name(*pending);
    // On failure the pending rekey is dropped here: nothing was stored or sent.
    if (auto written = kit::write(ctx.brand, pending->kit, file); !written) return written;
    std::error_code ec;
    // canonical() needs an existing file, so it runs after the write. A later resume or abort may
    // start in another directory: "a.zvkit" written from /home/u is recorded as "/home/u/a.zvkit".
    // If resolving fails, the path is used as given.
    std::filesystem::path absolute = std::filesystem::canonical(file, ec);
    if (ec) absolute = file;

    auto outcome = std::move(*pending).confirm_kit_stored(absolute);
    // Failures are sorted from narrow to wide. An interruption past the relink offers only the
    // resume, and an interruption with a plan still stored offers resume or abort. An interruption
    // that left no plan falls through to the ordinary error below, since there would be nothing to
    // resume.
    if (!outcome && platform::interrupt::requested() && engine->state().rekey &&
        (engine->state().rekey->linked || engine->state().rekey->step >= state::RekeyStep::Linked))
        return std::unexpected(util::ErrorChain::interruption(
            util::text::fill("interrupted; `{} rekey --resume` finishes the rekey of {}, which can only go forward now",
                             {ctx.brand.name, engine->state().rekey->path})));
    if (!outcome && platform::interrupt::requested() && engine->state().rekey)
        return std::unexpected(util::ErrorChain::interruption(util::text::fill(
            "interrupted; `{} rekey --resume` finishes the rekey of {}, `{} rekey --abort` undoes it",
            {ctx.brand.name, engine->state().rekey->path, ctx.brand.name})));
    if (!outcome) {
        // The kit was written by this run, so if another machine's rekey won, the new file is
        // removed before the error is returned.
        drop_beaten_kit(ctx, outcome.error(), absolute);
        return std::unexpected(util::lib(std::move(outcome.error())));
    }
    finished(ctx, *outcome);
    return {};
}

// Shared by a fresh rekey and a resumed one. It only prints, from the outcome alone, and the
// optional parts come out in a fixed order with the dead tokens last.
void finished(const context::Context& ctx, const owner::rekey::RekeyOutcome& outcome) {
    const std::string root = outcome.root.to_string();
    if (const auto& taken = outcome.taken_over) {
        const std::string other = taken->claim.new_root.to_hex();
        // Tests whether a count exists, not whether it is above zero: a present zero still reports
        // "0 vault(s)", while an absent count means those vaults could not be reached.
        if (taken->retired)
            ctx.say(util::text::fill("took over the claim made {} for the new root vault {}; {} vault(s) of that rekey "
                                     "were retired",
                                     {proto::time::fmt_time(taken->claim.made_at), other,
                                      std::to_string(*taken->retired)}));
        else
            ctx.say(util::text::fill("took over the claim made {} for the new root vault {}; the vaults of that rekey "
                                     "are not reachable from here and were left (their machine removes them if it "
                                     "comes back)",
                                     {proto::time::fmt_time(taken->claim.made_at), other}));
    }
    if (outcome.left_retired > 0)
        ctx.say(util::text::fill("retired {} old vault(s) that an earlier rekey of {} left standing after relinking it",
                                 {std::to_string(outcome.left_retired), root}));
    ctx.say(util::text::fill("rekeyed {}: {} environment(s) now live in fresh vaults (new vault id {}); the server "
                       "reports the old vaults deleted.\nthe new kit is {} (mode 0600); any earlier kit for {} no longer works.",
                       {root, std::to_string(outcome.moved), outcome.new_vault_id, outcome.kit_file.string(), root}));
    if (!outcome.left_behind_lines.empty()) {
        ctx.say("the old vaults' tokens wrote to these after the copy, and what they wrote was not carried over; "
                "set them again if they should stand:");
        for (const std::string& line : outcome.left_behind_lines) ctx.say_raw("  " + line);
    }
    // Returns early, so anything that must be printed for every rekey has to come before this
    // point.
    if (outcome.remint_lines.empty()) {
        ctx.say("no token existed in the old vaults.");
        return;
    }
    ctx.say(util::text::fill("these tokens died with the old vaults; mint replacements with `{} token mint`:",
                       {ctx.brand.name}));
    for (const std::string& line : outcome.remint_lines) ctx.say_raw("  " + line);
}

}  // namespace zv::cli::tokens
