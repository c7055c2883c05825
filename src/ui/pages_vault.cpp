// The tokens, audit and compare pages of one environment.
#include <algorithm>

#include "cli/secrets.hpp"
#include "proto/path.hpp"
#include "ui/pages.hpp"
#include "ui/pages_html.hpp"
#include "cli/display.hpp"

namespace zv::ui::pages {
namespace {

using html::Html;
namespace icon = html::icon;

// Limits the rows drawn, not the report: the head and the count of new rows on the page still come
// from the whole of it.
constexpr std::size_t k_audit_rows = 300;

// A null scope is one this build cannot name. The text says so instead of claiming that the token
// decrypts nothing.
std::string_view decrypts_text(const proto::api::TolerantScope& scope) {
    const auto* s = scope.get();
    return s == nullptr ? "unknown to this zv" : decrypts(*s);
}

// Asks about secrets alone, so the scopes that decrypt configs give false, and so does an unknown
// scope. token_row uses the answer just to choose between normal and muted text.
bool decrypts_secrets(const proto::api::TolerantScope& scope) {
    const auto* s = scope.get();
    return s != nullptr && (s->value() == proto::api::Scope::Read || s->value() == proto::api::Scope::Admin);
}

// The moment of expiry already counts as expired: with expires_at equal to the current second,
// remaining is 0. span() therefore receives positive values only.
std::string expires_text(std::int64_t expires_at) {
    const std::int64_t remaining = html::minus(expires_at, html::now_seconds());
    if (remaining <= 0) return "expired";
    return "in " + span(remaining);
}

std::string env_body(std::string_view env) {
    std::string out = R"({"env":)";
    html::json_string(out, env);
    out += '}';
    return out;
}

// Draws one token with its revoke button. The eight-digit id is for reading; the title and the
// request carry the full one, since two tokens may share their first eight digits.
void token_row(Html& h, std::string_view env, const owner::env::TokenInfo& t) {
    const std::string id = t.token_id.to_hex();
    const std::string short_id = id.substr(0, 8);
    h.raw(R"(<div class="trow"><div class="mono b" title=")").text(id).raw("\">").text(short_id).raw("</div>");
    h.raw(R"(<div tabindex="0" title=")").text(t.scope.to_string()).raw("\">");
    h.el(R"(<span class="badge secondary">)", "span", t.scope.to_string()).raw("</div>");
    h.clip(decrypts_secrets(t.scope) ? "" : "muted", decrypts_text(t.scope));
    // No allow list and an empty one look different: the first keeps the dash, the second clears
    // it and leaves a blank cell. A list of A and B becomes "A, B".
    std::string limited = "—";
    if (t.allow_list) {
        limited.clear();
        for (std::size_t i = 0; i < t.allow_list->size(); ++i) {
            if (i != 0) limited += ", ";
            limited += (*t.allow_list)[i];
        }
    }
    h.clip("muted", limited);
    h.el(R"(<div class="muted">)", "div", ago(t.created_at));
    h.el(R"(<div class="muted">)", "div", expires_text(t.expires_at));
    // The id goes in whole and as a JSON string. The body is then written through text(), because
    // its quotes would otherwise end the data-body attribute.
    std::string body = R"({"env":)";
    html::json_string(body, env);
    body += R"(,"id":)";
    html::json_string(body, id);
    body += '}';
    // Revoking uses data-confirm-api with a title, where the delete button of the secrets page
    // uses data-api with a question. The page's script has to tell the two apart.
    h.raw(R"(<div class="acts"><button type="button" class="btn xs ghost danger" data-confirm-api="/api/revoke" )"
          R"(data-body=")")
        .text(body)
        .raw(R"(" data-title=")")
        .text("Revoke token " + short_id + " in ")
        .text(env)
        .raw("\">revoke</button></div></div>");
}

// A refused action is marked three times, by the row class, the amber text and the added word, so
// it can be told without relying on colour. An entry without a name gets an empty subject cell.
void audit_row(Html& h, const vault::audit::AuditEntry& row) {
    const bool refused = row.result == proto::audit::AuditResult::Refused;
    h.raw(refused ? R"(<div class="trow warn">)" : R"(<div class="trow">)");
    h.raw(R"(<div class="muted r">)").num(row.seq).raw("</div>");
    h.el(R"(<div class="muted">)", "div", cli::display::fmt_time(row.ts));
    h.clip(refused ? "mono small amber" : "mono small", refused ? row.action + " · refused" : row.action);
    h.clip("", cli::secrets::actor_text(row.actor));
    h.clip("mono name", proto::path::visible(row.name.value_or("")));
    h.raw("</div>");
}

// An empty version stands for a name the environment does not hold, and the dash keeps the columns
// aligned.
void version_cell(Html& h, std::optional<std::uint64_t> v) {
    if (v) {
        h.raw("<div>v").num(*v).raw("</div>");
    } else {
        h.raw(R"(<div class="muted">—</div>)");
    }
}

}  // namespace

std::string_view decrypts(proto::api::Scope scope) {
    // The switch has no default, so a compiler can warn when a scope is added without a text. The
    // return after it covers a value outside the enumerators. The returned views point at string
    // literals and stay valid.
    switch (scope.value()) {
        case proto::api::Scope::Meta: return "nothing · names only";
        case proto::api::Scope::Append: return "nothing · writes secrets and configs";
        case proto::api::Scope::Read: return "secrets";
        case proto::api::Scope::Admin: return "secrets and configs, and writes both";
        case proto::api::Scope::Config: return "configs · never a secret";
        case proto::api::Scope::ConfigWrite: return "configs, and writes them · never a secret";
    }
    return "unknown to this zv";
}

// The form offers four scopes. The two config scopes can still turn up in the table, where
// decrypts() has a text for them, but cannot be minted from here.
std::string tokens(const Frame& f, const TokensPage& page) {
    Html actions;
    actions.raw(R"(<form class="inline" data-confirm-form="/api/mint"><input type="hidden" name="env" value=")");
    actions.text(page.env).raw("\">");
    actions.raw(R"(<select class="input sm" name="scope" aria-label="scope"><option value="read">read</option>)"
                R"(<option value="append">append</option><option value="meta">meta</option>)"
                R"(<option value="admin">admin</option></select>)");
    actions.raw(R"(<select class="input sm" name="ttl" aria-label="lifetime"><option value="1d">1 day</option>)"
                R"(<option value="7d">7 days</option><option value="30d" selected>30 days</option>)"
                R"(<option value="90d">90 days</option></select>)");
    actions.raw(R"(<button type="submit" class="btn xs">)").raw(icon::plus).raw("mint token</button></form>");

    Html h;
    h.raw(R"(<section class="card panel">)");
    h.raw(env_head(page.env, page.status, actions.take()));
    h.raw(tabs(page.env, "tokens"));
    h.raw(R"(<div class="grid t-tokens"><div class="th"><div>token</div><div>scope</div><div>decrypts</div>)"
          R"(<div title="limited to">limited to</div><div>minted</div><div>expires</div><div></div></div>)");
    // The rows keep the order of page.tokens; nothing is sorted or filtered, so the empty notice
    // can test the vector itself.
    for (const auto& t : page.tokens) token_row(h, page.env, t);
    if (page.tokens.empty()) h.raw(R"(<div class="empty">no tokens</div>)");
    h.raw("</div>");
    h.raw(R"(<div class="cf"><span>the server keeps no token labels, so tokens show by id · every scope but meta )"
          R"(holds a key (one that decrypts, or a writer key), so revoking any token but meta also rotates the )"
          R"(vault</span>)");
    h.raw(R"(<span class="push"><button type="button" class="btn xs outline" data-confirm-api="/api/rotate" )"
          R"(data-body=")")
        .text(env_body(page.env))
        .raw(R"(" data-title=")")
        .text("Rotate " + page.env)
        .raw("\">rotate now</button></span></div>");
    h.raw("</section>");
    return layout(f, page.env, crumb(page.env), h.take());
}

// page.outcome holds either a report or the reason why verification failed. On failure the page
// shows the reason and no rows at all, so entries that did not verify are not presented as a log.
std::string audit(const Frame& f, const AuditPage& page) {
    Html h;
    h.raw(R"(<section class="card panel">)");
    h.raw(env_head(page.env, page.status, ""));
    h.raw(tabs(page.env, "audit"));
    // This branch returns early, so it has to close the section and its inner divs itself before
    // the layout is put around them.
    if (!page.outcome) {
        h.raw(R"(<div class="pad"><div class="alert fail">)").raw(icon::alert);
        h.raw(R"(<div><div class="at">audit verification failed</div>)");
        h.el(R"(<div class="ad">)", "div", page.outcome.error() + " · the stored head was not moved.");
        h.raw("</div></div></div></section>");
        return layout(f, page.env, crumb(page.env), h.take());
    }
    const vault::audit::AuditReport& report = *page.outcome;
    h.raw(R"(<div class="pad"><div class="alert ok">)").raw(icon::verified);
    // A report without a head shows seq 0.
    h.raw(R"(<div class="at">chain verified · head at seq )").num(report.head ? report.head->seq : 0).raw("</div>");
    std::string detail;
    // page.recorded is the head known before this check. Its presence decides which claim the page
    // may make: that the chain continues from that head, or merely that the served rows agree with
    // one another.
    if (page.recorded) {
        detail = "it extends the head this machine stored last time (seq " + std::to_string(page.recorded->seq) +
                 "), and every entry links to the one before. ";
    } else {
        detail = "this machine had no stored head for this vault: the rows served link to one another, and their "
                 "head is now stored. ";
    }
    detail += "names are decrypted here; the server holds only their hashes.";
    h.el(R"(<div class="ad">)", "div", detail).raw("</div>");
    // Rows in a newer format are a warning beside the success notice, not a failure, because the
    // rows before them did verify. Their first seq may be unknown and is then shown as "?".
    if (report.newer) {
        const auto& [seq, format] = *report.newer;
        h.raw(R"(<div class="alert warn">)").raw(icon::alert);
        h.raw(R"(<div class="at">newer audit rows not verified</div>)");
        h.el(R"(<div class="ad">)", "div",
             "from seq " + (seq ? std::to_string(*seq) : std::string("?")) +
                 " on, the rows are in audit row format " + std::to_string(format) +
                 ", newer than this zv reads: they are neither verified nor tampered, and the stored head stops "
                 "before them. upgrade zv to verify them.");
        h.raw("</div>");
    }
    h.raw("</div>");
    h.raw(R"(<div class="grid t-audit"><div class="th"><div class="r">#</div><div>time</div><div>action</div>)"
          R"(<div>by</div><div>subject</div></div>)");
    const std::size_t shown = std::min(report.entries.size(), k_audit_rows);
    // Entries are stored oldest first and drawn newest first. With 1000 entries shown is 300, and
    // the index runs from 999 down to 700. With no entries the loop body does not run, so the
    // subtraction cannot wrap.
    for (std::size_t i = 0; i < shown; ++i) audit_row(h, report.entries[report.entries.size() - 1 - i]);
    h.raw("</div>");
    h.raw(R"(<div class="cf"><span>)").num(shown).raw(shown == 1 ? " row shown · " : " rows shown · ");
    // Taken from the report, not from the rows drawn, so it can be larger than the number before
    // it.
    h.num(report.new_rows);
    h.raw(" new since the stored head</span>");
    h.el(R"(<span class="push">)", "span", "reads made through " + f.name + " ui are recorded like any other read");
    h.raw("</div></section>");
    return layout(f, page.env, crumb(page.env), h.take());
}

// Serves both steps of a comparison: without a result it shows just the picker, with one the table
// as well. cmp points into page, which outlives it, so nothing is copied.
std::string compare(const Frame& f, const ComparePage& page) {
    const Comparison* cmp = page.comparison ? &*page.comparison : nullptr;
    Html h;
    h.raw(R"(<section class="card panel"><div class="ch"><div class="ct">compare )");
    h.el(R"(<span class="mono">)", "span", page.env).raw("</div>");
    h.el(R"(<div class="cd">)", "div",
         "decrypted and compared in " + f.name +
             " ui, from two independent reads: the server never learns the two are related, and this page gets "
             "only same or different.");
    // A GET form puts the choice in the address as "with", so a comparison can be reloaded. That
    // key has to be among the query keys Req::read accepts.
    h.raw(R"(<div class="ca"><form class="inline" method="get" action=")").text(html::env_href(page.env, "compare"));
    h.raw(R"(" data-compare=")").text(page.env);
    h.raw(R"("><select class="input sm" name="with" aria-label="environment to compare with"><option value="">compare with…</option>)");
    for (const auto& c : page.candidates) {
        // A finished comparison decides which option is selected. Without one, page.selected keeps
        // the choice visible although there is no table yet.
        const bool picked = cmp ? cmp->other == c : page.selected == c;
        h.raw(R"(<option value=")").text(c).raw(picked ? "\" selected>" : "\">").text(c);
        h.raw("</option>");
    }
    h.raw(R"(</select><button type="submit" class="btn xs">compare</button></form></div></div>)");
    h.raw(tabs(page.env, "compare"));
    if (cmp == nullptr) {
        h.raw(R"(<div class="empty">pick an environment to compare with</div></section>)");
        return layout(f, page.env, crumb(page.env), h.take());
    }
    // The state of a row is used directly as an index, so the values of CmpRow::State have to stay
    // within 0 to 3. A fifth state needs a larger array here as well as a case in the switch
    // below.
    std::size_t counts[4] = {0, 0, 0, 0};
    for (const auto& r : cmp->rows) ++counts[static_cast<std::size_t>(r.state)];
    using S = CmpRow::State;
    const auto count = [&](S s) { return counts[static_cast<std::size_t>(s)]; };
    // The first number is the count of rows. Each row has exactly one state, so the four chips
    // after it add up to that number.
    h.raw(R"(<div class="chips"><span class="chip on">all <span class="muted">)").num(cmp->rows.size());
    h.raw(R"(</span></span><span class="chip"><span class="dot amber"></span>same value <span class="muted">)");
    h.num(count(S::Same)).raw("</span></span>");
    h.raw(R"(<span class="chip">only in )").text(page.env).raw(R"( <span class="muted">)").num(count(S::OnlyHere));
    h.raw("</span></span>");
    h.raw(R"(<span class="chip">only in )").text(cmp->other).raw(R"( <span class="muted">)");
    h.num(count(S::OnlyThere)).raw("</span></span>");
    h.raw(R"(<span class="chip">values differ <span class="muted">)").num(count(S::Different));
    h.raw("</span></span></div>");
    h.raw(R"(<div class="grid t-compare"><div class="th"><div>secret</div>)");
    h.el("<div>", "div", page.env).el("<div>", "div", cmp->other).raw("<div>comparison</div></div>");
    for (const auto& r : cmp->rows) {
        // Equal values are the case that gets the warning, since they mean one secret is shared by
        // two environments. Differing values are the normal state and are muted.
        h.raw(r.state == S::Same ? R"(<div class="trow warn">)" : R"(<div class="trow">)");
        h.clip("mono b name", proto::path::visible(r.name));
        version_cell(h, r.here);
        version_cell(h, r.there);
        h.raw("<div>");
        // The two one-sided texts contain an environment name and go through text(); the other two
        // are fixed markup and can go through raw().
        switch (r.state) {
            case S::OnlyHere: h.text("only in " + page.env); break;
            case S::OnlyThere: h.text("only in " + cmp->other); break;
            case S::Same: h.raw(R"(<span class="amber">)").raw(icon::alert).raw("same value in both</span>"); break;
            case S::Different: h.raw(R"(<span class="muted">values differ</span>)"); break;
        }
        h.raw("</div></div>");
    }
    if (cmp->rows.empty()) h.raw(R"(<div class="empty">neither environment holds a secret</div>)");
    h.raw("</div>");
    h.raw(R"(<div class="cf"><span>a value shared between environments is flagged, never blocked</span>)"
          R"(<span class="push">every value read for this lands in both audit chains</span></div>)");
    h.raw("</section>");
    return layout(f, page.env, crumb(page.env), h.take());
}

}  // namespace zv::ui::pages
