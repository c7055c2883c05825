// audit and status: the vault's verified log, and what the server reports about the vault.
#include "vault/audit_report.hpp"
#include "cli/secrets.hpp"
#include "cli/display.hpp"
#include "proto/path.hpp"
#include "util/text.hpp"

namespace zv::cli::secrets {

namespace {

// Text already as wide as `width` comes back whole, so a sequence number of seven digits pushes
// its row one column right instead of losing a digit; "42" at width 6 gets four spaces in front.
std::string pad_left(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

}  // namespace

// The log is verified in full before the first row is printed, so a log that fails verification
// shows no rows, only the error. The success line comes last, once the owner's state is saved.
Result audit(const context::Context& ctx, const std::optional<std::string>& env) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::string label = opened->label();

    // Holds an error only until one of the two branches below assigns the real outcome.
    std::expected<vault::audit::AuditReport, error::Error> report = std::unexpected(error::Error::other(""));
    owner::Owner* engine = target->owner();
    // `remember` runs only on a report that verified, and it changes the engine in memory; `save`
    // further down is what stores it. A token's vault has no engine, so it takes the other branch
    // and skips both.
    if (auto* envr = opened->environment(); envr != nullptr && engine != nullptr) {
        report = engine->verify_audit(envr->vault, 0);
        if (report) engine->remember(envr->vault);
    } else {
        report = opened->vault().verify_audit(std::nullopt);
    }
    if (!report) return std::unexpected(util::ErrorChain(std::move(report.error())));

    for (const auto& e : report->entries) {
        std::string line = pad_left(std::to_string(e.seq), 6) + "  " + display::fmt_time(e.ts) + "  " +
                           display::pad_right(actor_text(e.actor), 14) + " " + display::pad_right(e.action, 14) + " " +
                           proto::path::visible(e.name.value_or("")) +
                           (e.result == proto::audit::AuditResult::Refused ? "  REFUSED" : "");
        if (auto ok = ctx.out_line(line); !ok) return ok;
    }
    // An output error in the loop above returns before this point, so the owner's state is saved
    // only after every row was written.
    if (engine != nullptr) {
        if (auto saved = engine->save(); !saved) return std::unexpected(util::ErrorChain(std::move(saved.error())));
    }
    // With 3 new rows and a head at 42 the message ends in "(3 new rows, head at seq 42)"; with no
    // head it ends in "(3 new rows)".
    const std::string head = report->head ? ", head at seq " + std::to_string(report->head->seq) : std::string();
    context::say_as(*ctx.output, ctx.brand.message_prefix, style::Style::Green,
                    util::text::fill("{}: audit chain verified ({} new rows{})",
                               {label, std::to_string(report->new_rows), head}));
    // Rows in a newer format are reported as a notice and the command still succeeds. A missing
    // sequence number is shown as "?".
    if (report->newer) {
        const auto& [seq, format] = *report->newer;
        ctx.say(util::text::fill("{}: the rows from seq {} on are in audit row format {}, newer than this zv reads. They are "
                           "unverified, not tampered, and the stored head stops before them. Upgrade zv to verify "
                           "them.",
                           {label, seq ? std::to_string(*seq) : std::string("?"), std::to_string(format)}));
    }
    return {};
}

Result status(const context::Context& ctx, const std::optional<std::string>& env) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Must be read before `done`, which takes `opened` by move.
    const std::string label = opened->label();

    proto::api::VaultStatus st;
    // An owner's environment already carries its status from being opened; a token's vault has to
    // ask for it, and that request can fail.
    if (auto* envr = opened->environment()) {
        st = envr->status;
    } else {
        auto fresh = opened->vault().refresh_status();
        if (!fresh) return std::unexpected(util::ErrorChain(std::move(fresh.error())));
        st = std::move(*fresh);
    }
    // Runs before any output, so a failure here prints no status lines. `st` and `label` are
    // separate values by now, and `opened` must not be used afterwards.
    if (auto ok = target->done(std::move(*opened)); !ok) return ok;

    std::vector<std::string> lines = {
        "environment  " + label,
        "vault id     " + st.vault_id.to_hex(),
        "generation   " + std::to_string(st.generation),
        "configs      " + std::to_string(st.config_count) + " live",
        "created      " + display::fmt_time(st.created_at),
        "last active  " + display::fmt_time(st.last_active_at),
        st.expires_at ? "expires      " + display::fmt_time(*st.expires_at) + " if unused"
                      : std::string("expires      never"),
        "storage      " + std::to_string(st.bytes_used) + " of " + std::to_string(st.limits.max_vault_bytes) +
            " bytes",
    };
    // An absent token list leaves the row out, while a present but empty one prints 0.
    if (st.tokens) lines.push_back("tokens       " + std::to_string(st.tokens->size()));
    for (const auto& line : lines)
        if (auto ok = ctx.out_line(line); !ok) return ok;
    return {};
}

}  // namespace zv::cli::secrets
