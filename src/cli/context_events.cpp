// The texts of every progress, expiry and warning event the command line shows.
#include <type_traits>

#include "base/overload.hpp"
#include "cli/context.hpp"
#include "cli/display.hpp"
#include "util/text.hpp"

namespace zv::cli::context {

namespace ev = client::events;

// Turns client events into messages for the user, each sent through say() with the brand's prefix.
// progress() and warning() drop the one kind that is announced elsewhere, then visit the event's
// variant to build its text. Flags can silence expiry and progress messages, while warnings have
// no such switch. The visits have no catch-all, so a new event kind needs its own lambda before
// this compiles.
void CliEvents::say(const std::string& message) const { say_as(*output, brand.message_prefix, std::nullopt, message); }

void CliEvents::expiry(std::string_view vault, std::int64_t at) const {
    // Context::events() passes true for both flags, so events from a command's context are shown.
    if (!show_expiry) return;
    say(util::text::fill("warning: {} expires at {} unless it is used before then", {vault, display::fmt_time(at)}));
}

void CliEvents::progress(const ev::Progress& progress) const {
    if (!show_progress) return;
    // A rekey's steps are announced once, up front.
    if (std::holds_alternative<ev::Progress::RekeyAdvanced>(progress.value)) return;
    // std::visit needs a lambda for each kind and one return type for all of them. That is why
    // RekeyAdvanced still has an entry returning an empty string, although the check above keeps
    // it from being reached.
    say(std::visit(base::Overload{
                       [](const ev::Progress::ProofOfWork& p) {
                           return util::text::fill("solving the proof-of-work for {} (a few seconds)\u2026", {p.label});
                       },
                       [](const ev::Progress::Deleted& p) { return util::text::fill("deleted {}", {p.path}); },
                       [](const ev::Progress::Relinked& p) {
                           // The text names the child first and the parent second; the arguments
                           // fill the braces in order.
                           return util::text::fill("relinked {} in {}'s children record (the entry predated a rekey)",
                                             {p.child, p.parent});
                       },
                       [this](const ev::Progress::Rekeying& p) {
                           // Counts are turned into text before filling. With 3 environments and 2
                           // tokens, the message says "3 environment(s)" and "2 token(s)". It
                           // spans two lines and gives the resume command up front, before the
                           // rekey can be interrupted.
                           return util::text::fill(
                               "rekeying {}: {} environment(s) move to fresh vaults under a new key, and {} "
                               "token(s) die\nwith the old vaults. The new kit is {} (mode 0600); if this stops, "
                               "`{} rekey --resume` finishes it.",
                               {p.path, std::to_string(p.environments), std::to_string(p.tokens), p.kit, brand.name});
                       },
                       [](const ev::Progress::RekeyAdvanced&) { return std::string(); },
                   },
                   progress.value));
}

void CliEvents::warning(const ev::Warning& warning) const {
    // A revocation is announced by the command that made it.
    if (std::holds_alternative<ev::Warning::Revoked>(warning.value)) return;
    // As in progress(), the Revoked entry only completes the visit; the early return above has
    // already dropped that kind.
    say(std::visit(
        base::Overload{
            [](const ev::Warning::KeepAliveFailed& w) {
                return util::text::fill("warning: keeping {} alive failed: {}", {w.path, w.error});
            },
            [this](const ev::Warning::OpenFailed& w) {
                // Tested before vault_gone, so if both are set the text that rules out a repair
                // wins. These hints repeat the wording describe() uses for VaultNotFound; change
                // them together so that warnings and errors agree.
                if (w.vault_deleted)
                    return util::text::fill("warning: {}; a repair cannot make it again: if its holder rekeyed it, "
                                            "import their new kit with `{} key import`",
                                            {w.error, brand.name});
                if (w.vault_gone)
                    return util::text::fill("warning: {}; if it expired, `{} env repair {}` re-creates it empty; if its "
                                      "holder rekeyed it, import their new kit with `{} key import` instead",
                                      {w.error, brand.name, w.path, brand.name});
                // With neither flag set, the cause is not a missing vault, so the error stands
                // without a repair or import hint.
                return util::text::fill("warning: {}", {w.error});
            },
            [](const ev::Warning::ChildTooDeep& w) {
                return util::text::fill("warning: {} lists a child that is too deep: {}", {w.parent, w.child});
            },
            [](const ev::Warning::SealedKeyFails& w) {
                return util::text::fill("warning: {}'s sealed key does not open: {}", {w.path, w.error});
            },
            [](const ev::Warning::RelinkFailed& w) {
                // The child itself still opens; what failed is updating its entry in the parent,
                // so both names are given.
                return util::text::fill("warning: {} opens with its stored key, but relinking it in {} failed: {}",
                                  {w.child, w.parent, w.error});
            },
            [this](const ev::Warning::Detached& w) {
                // The arguments repeat because the braces are filled in order: the path goes to
                // the first, third and fifth, the parent to the second and sixth, the brand name
                // to the fourth.
                return util::text::fill(
                    "warning: {} is now detached: the key for {} is not held here, so its owner no longer\n"
                    "reaches {} or anything beneath it. You are now its only owner. To hand it back, give\n"
                    "them the new kit: `{} key import` of it relinks {} under {}.",
                    {w.path, w.parent, w.path, brand.name, w.path, w.parent});
            },
            [](const ev::Warning::Revoked&) { return std::string(); },
            [this](const ev::Warning::KeptOldKey& w) {
                // The suggested rekey names the added node and not the root, since the node is
                // what still has its old key.
                return util::text::fill("warning: {} was added while {} was being rekeyed; it keeps its vault and its old "
                                  "key\n(listed sealed in its new parent), so earlier kits of {} still open it. "
                                  "`{} rekey {}` moves it too.",
                                  {w.path, w.root, w.root, brand.name, w.path});
            },
            [](const ev::Warning::RateLimited& w) {
                // Has no "warning:" in front, as it reports a pause that ends in another try. With
                // 30 seconds it reads "waiting 30 s before trying again".
                return util::text::fill("the server asks to slow down; waiting {} s before trying again",
                                  {std::to_string(w.seconds)});
            },
        },
        warning.value));
}

}  // namespace zv::cli::context
