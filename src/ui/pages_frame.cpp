// The frames every page shares and the small fragments several pages use.
#include <chrono>

#include "ui/pages.hpp"
#include "ui/pages_html.hpp"
#include "cli/display.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "proto/codec.hpp"

namespace zv::ui::pages {

namespace html {

// Works byte by byte, and since every byte of a multi-byte UTF-8 character is above 0x7F, such
// characters pass through whole. The double quote is escaped but the single quote is not, so
// attribute values written with this must stand in double quotes. For example, `a<"b"` becomes
// `a&lt;&quot;b&quot;`.
Html& Html::text(std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out_ += "&amp;"; break;
            case '<': out_ += "&lt;"; break;
            case '>': out_ += "&gt;"; break;
            case '"': out_ += "&quot;"; break;
            default: out_ += c;
        }
    }
    return *this;
}

// Joins the parts with no percent-encoding, so slashes inside `env` stay path separators:
// "app/prod" with "secrets" gives /e/app/prod/secrets. The result still has to go through
// Html::text before it lands in an href.
std::string env_href(std::string_view env, std::string_view page) {
    std::string out = "/e/";
    out += env;
    out += '/';
    out += page;
    return out;
}

// Tries the text as it stands first and repairs a copy only when the writer refuses it. The second
// attempt appends to the same `out`, so this counts on a refused append leaving nothing behind.
void json_string(std::string& out, std::string_view s) {
    if (json::append_string(out, s)) return;
    // Texts here come from checked records; should a stray byte slip through, it becomes U+FFFD.
    std::string fixed;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = proto::codec::utf8_at(s, i, cp);
        // A length of 0 means no valid sequence starts at `i`. Stepping a single byte lets
        // decoding pick up again at the very next one, so "a", 0xFF, "b" becomes "a", U+FFFD, "b"
        // and the text after the bad byte survives.
        if (n == 0) {
            fixed += "\xEF\xBF\xBD";
            ++i;
        } else {
            fixed.append(s.substr(i, n));
            i += n;
        }
    }
    // If even the repaired text is refused, an empty literal is written so that the JSON around it
    // still has a value in this place.
    if (!json::append_string(out, fixed)) out += "\"\"";
}

// Version 0 is written as 0 and stays distinct from an absent version, which becomes null.
void json_version(std::string& out, std::optional<std::uint64_t> v) {
    if (v) {
        out += std::to_string(*v);
    } else {
        out += "null";
    }
}

// Depths 0 to 2 share one class and everything from 4 up looks like "d3", so deeper trees stop
// indenting further. The views point at string literals and stay valid for the whole run.
std::string_view depth_class(std::uint32_t depth) {
    if (depth <= 2) return "d1";
    if (depth == 3) return "d2";
    return "d3";
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(platform::clock::system().unix_seconds_clamped());
}

std::int64_t minus(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // Subtraction overflows only when the signs differ, so the sign of `b` tells the direction:
    // taking away a negative runs past the top, a positive past the bottom. minus(INT64_MAX, -1)
    // gives INT64_MAX and minus(INT64_MIN, 1) gives INT64_MIN.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace html

using html::Html;
namespace icon = html::icon;

std::string escape(std::string_view text) {
    Html h;
    h.text(text);
    return h.take();
}

std::string head(std::string_view title, std::string_view name) {
    Html h;
    h.raw(R"(<head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">)"
          R"(<meta name="referrer" content="no-referrer"><title>)");
    h.text(title).text(" · ").text(name).text(" ui");
    // The script tag has neither defer nor async, so it runs before the body is parsed. The html
    // element and its attributes exist by then, but elements of the body do not.
    h.raw(R"(</title><link rel="stylesheet" href="/assets/app.css"><script src="/assets/app.js"></script></head>)");
    return h.take();
}

namespace {

void rail_env(Html& h, const Frame& f, const RailEnv& e) {
    // With no crumb set, no row is marked as current.
    const bool on = f.crumb && *f.crumb == e.path;
    h.raw(R"(<a class="tr env )").raw(html::depth_class(e.depth)).raw(on ? " on" : "").raw(R"(" href=")");
    h.text(html::env_href(e.path, "secrets")).raw("\">");
    h.el("<span>", "span", e.leaf);
    // Held is tested first, so an environment that is both held and sealed shows only "kit". One
    // that is neither gets no label.
    if (e.held) {
        h.raw(R"(<span class="n">kit</span>)");
    } else if (e.sealed) {
        h.raw(R"(<span class="n">rekeyed</span>)");
    }
    h.raw("</a>");
}

// Draws the project tree of the side rail: each project's row, then its environments in the order
// the frame lists them. An empty list gets a hint instead, and the loop then adds nothing.
void rail(Html& h, const Frame& f) {
    h.raw(R"(<div class="tree">)");
    if (f.rail.empty()) {
        h.raw(R"(<div class="muted small pad">)")
            .text("no projects here yet: create one with ")
            .text(f.name)
            .text(" init")
            .raw("</div>");
    }
    for (const auto& p : f.rail) {
        // A project without a root has no environment page to link to, so its name is plain text.
        // Its environments below are still listed and linked.
        if (!p.root) {
            h.raw(R"(<div class="tr proj">)").raw(icon::key).el("<span>", "span", p.name).raw("</div>");
        } else {
            // The whole path must match: with the crumb "app/prod" the row for "app/prod" lights
            // up, and the root "app" does not.
            const bool on = f.crumb && *f.crumb == p.root->path;
            h.raw(R"(<a class="tr proj)").raw(on ? " on" : "").raw(R"(" href=")");
            h.text(html::env_href(p.root->path, "secrets")).raw("\">");
            // The icon hangs on the exact wording of this label, and project_rows makes the same
            // comparison, so a change of the text has to reach both places.
            h.raw(p.key == "environment kit" ? icon::key : icon::folder).el("<span>", "span", p.name).raw("</a>");
        }
        for (const auto& e : p.envs) rail_env(h, f, e);
    }
    h.raw("</div>");
}

void top_brand(Html& h, std::string_view ui_text) {
    h.raw(R"(<div class="brand">)").raw(icon::mark).raw("<span>zemlar vault</span>");
    h.el(R"(<span class="ui">)", "span", ui_text).raw("</div>");
}

// The document's start; the owner's light or dark choice rides on it for the script to apply.
void open_document(Html& h, std::string_view theme) {
    h.raw(R"(<!DOCTYPE html><html lang="en")");
    // The html start tag is still unclosed here, which is what lets the attribute be added. An
    // empty theme writes no attribute at all, so the script can tell "no choice" from a choice.
    if (!theme.empty()) h.raw(R"( data-theme=")").text(theme).raw("\"");
    h.raw(">");
}

std::string ui_of(std::string_view name) {
    std::string s(name);
    s += " ui";
    return s;
}

// Everything here is served hidden and is found through its data- attributes, so renaming one
// breaks whatever looks it up. The title, code and question slots are left empty for the browser
// side to fill.
void overlays_and_dialogs(Html& h, const Frame& f) {
    const std::string n = f.name;
    h.raw(R"(<div class="overlay" data-overlay="locked" hidden>)");
    // state_card has already escaped its title and body, so its result is appended raw; sending it
    // through text() would show the tags as words.
    h.raw(state_card(icon::lock, "locked",
                     "this page dropped everything it was showing, and " + n + " ui ended the session.",
                     enter_hint(n)));
    h.raw("</div>");

    Html how;
    how.raw("<span>start it again:</span>").el(R"(<span class="cmd">)", "span", ui_of(n));
    h.raw(R"(<div class="overlay" data-overlay="stopped" hidden>)");
    h.raw(state_card(icon::terminal, n + " ui has stopped",
                     "the process that holds your keys has exited, so this page can do nothing. the vault server "
                     "may still be running, but it never decrypts.",
                     how.take()));
    h.raw("</div>");

    h.raw(R"(<div class="scrim modal" data-modal="confirm" hidden><div class="dialog">)");
    h.raw(R"(<div><div class="dt" data-confirm-title></div>)");
    h.el(R"(<div class="dd">)", "div", "this page can ask. only the terminal running " + n + " ui can say yes.");
    h.raw("</div>");
    h.raw(R"(<div class="box codebox"><span class="eyebrow">confirmation code</span>)"
          R"(<span class="code mono" data-confirm-code></span>)"
          R"(<span class="muted small">the terminal shows a code too. answer y there if it matches this one, )"
          R"(n if it doesn't.</span></div>)");
    h.raw(R"(<div class="status"><span class="dot amber pulse" data-confirm-dot></span>)"
          R"(<span class="b" data-confirm-state>waiting for the terminal</span></div>)");
    // Hidden separately from the dialog around it, so a confirmation that hands over no token can
    // be shown without this box.
    h.raw(R"(<div class="box handover" data-handover-box hidden>)");
    h.el(R"(<div class="muted small">)", "div",
         "token · shown once. " + n + " ui keeps no copy after you take it, and this page never sees it.");
    h.raw(R"(<div class="row"><button class="btn sm outline" type="button" data-handover="copy">)")
        .raw(icon::copy)
        .raw("copy</button>");
    h.raw(R"(<input class="input sm" data-handover-path aria-label="file to save the token to" placeholder="~/token-file" )"
          R"(autocomplete="off" )"
          R"(spellcheck="false">)");
    h.raw(R"(<button class="btn sm outline" type="button" data-handover="save">save to file</button></div>)");
    h.raw(R"(<div class="muted small">a saved file gets mode 0600, and an existing file is never overwritten.</div>)");
    h.raw("</div>");
    h.raw(R"(<div class="df"><button class="btn sm ghost" type="button" data-close>close<span class="kbd">esc</span>)"
          R"(</button></div>)");
    h.raw("</div></div>");

    // Unlike the confirm dialog, which can only be closed because its answer comes from the
    // terminal, this one is answered in the page and so has an ok button of its own.
    h.raw(R"(<div class="scrim modal" data-modal="ask" hidden><div class="dialog"><div class="dt" data-ask-text></div>)"
          R"(<div class="df"><button class="btn sm ghost" type="button" data-close>cancel</button>)"
          R"(<button class="btn sm danger-solid" type="button" data-ask-ok>ok</button></div></div></div>)");
    h.raw(R"(<div class="toast" data-toast hidden></div>)");
}

}  // namespace

// Builds the full page for an open session: header, rail, main area, then the hidden overlays.
// `crumb_markup` and `body_markup` are appended unchanged, so the caller must have escaped any
// text in them; `title` is plain text and is escaped by head().
std::string layout(const Frame& f, std::string_view title, std::string_view crumb_markup,
                   std::string_view body_markup) {
    Html h;
    open_document(h, f.theme);
    h.raw(head(title, f.name));
    h.raw(R"(<body class="zv" data-app><header class="top">)");
    top_brand(h, ui_of(f.name));
    h.raw(R"(<div class="vsep"></div><div class="crumb">)").raw(crumb_markup).raw("</div>");
    h.raw(R"(<div class="top-right">)");
    if (f.server) {
        h.raw(R"(<div class="chip"><span class="dot ok"></span><span class="b">server</span>)");
        h.el(R"(<span class="muted mono small">)", "span", *f.server).raw("</div>");
    }
    h.raw(R"(<div class="chip">)").raw(icon::unlock).raw(R"(<span class="b">unlocked</span>)");
    h.el(R"(<span class="muted">)", "span", "locks after " + f.idle + " idle").raw("</div>");
    h.raw(R"(<button class="btn ism outline" type="button" title="light or dark" data-theme-toggle>)")
        .raw(icon::theme)
        .raw("</button>");
    h.raw(R"(<button class="btn sm outline" type="button" data-lock>)").raw(icon::lock).raw("lock</button>");
    h.raw("</div></header>");

    h.raw(R"(<div class="body"><nav class="card rail"><div class="ch"><div class="ct">projects</div>)"
          R"(<div class="cd">keys held on this machine</div></div>)");
    rail(h, f);
    h.raw(R"(<div class="cf"><a class="btn xs outline" href="/projects">all environments</a></div></nav>)");
    h.raw(R"(<main class="main">)").raw(body_markup).raw("</main></div>");
    overlays_and_dialogs(h, f);
    h.raw("</body></html>");
    return h.take();
}

// The frame for pages shown without a session: no rail, no lock button and no overlays, so it
// needs only a name and a theme instead of a Frame. `body_markup` goes in unescaped. `boot`
// changes nothing but the data-boot mark on the body.
std::string standalone(std::string_view name, std::string_view body_markup, bool boot, std::string_view theme) {
    Html h;
    open_document(h, theme);
    h.raw(head(ui_of(name), name));
    h.raw(boot ? R"(<body class="zv state-page" data-boot>)" : R"(<body class="zv state-page">)");
    h.raw(R"(<header class="top">)");
    top_brand(h, "ui");
    h.raw(R"(<div class="vsep"></div><div class="crumb"><span class="muted">no session</span></div></header>)");
    h.raw(R"(<main class="states">)").raw(body_markup).raw("</main></body></html>");
    return h.take();
}

// Turns a path into breadcrumb markup with the first segment muted and the later ones bold:
// "app/prod/eu" shows as app, /prod, /eu.
std::string crumb(std::string_view path) {
    Html h;
    const auto slash = path.find('/');
    // Without a slash, `slash` is npos and substr takes the whole path, which is then the entire
    // crumb.
    h.el(R"(<span class="muted">)", "span", path.substr(0, slash));
    if (slash == std::string_view::npos) return h.take();
    std::string_view rest = path.substr(slash + 1);
    while (true) {
        const auto next = rest.find('/');
        const auto seg = rest.substr(0, next);
        // Empty segments are dropped, so "app//eu" shows like "app/eu" and a trailing slash adds
        // nothing.
        if (!seg.empty()) h.raw(R"(<span class="muted">/</span>)").el(R"(<span class="b">)", "span", seg);
        // This must stay ahead of the next line: npos + 1 wraps to 0, so `rest` would never shrink
        // and the loop would not end.
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    return h.take();
}

std::string tabs(std::string_view env, std::string_view current) {
    Html h;
    h.raw(R"(<nav class="tabs">)");
    // Each word serves as the last part of the link, the visible label and the value compared with
    // `current`. A `current` that matches none of them leaves every tab unmarked.
    for (std::string_view tab : {"secrets", "tokens", "audit", "compare"}) {
        h.raw(tab == current ? R"(<a class="tab on" href=")" : R"(<a class="tab" href=")");
        h.text(html::env_href(env, tab)).raw("\">").text(tab).raw("</a>");
    }
    h.raw("</nav>");
    return h.take();
}

// Heads an environment's card with its path, a usage line and the caller's buttons. Without a
// status the usage line stays empty but its element is kept. `actions_markup` is appended
// unescaped.
std::string env_head(std::string_view env, const std::optional<proto::api::VaultStatus>& status,
                     std::string_view actions_markup) {
    Html h;
    h.raw(R"(<div class="ch">)").el(R"(<div class="ct mono">)", "div", env);
    h.raw(R"(<div class="cd">)");
    if (status) {
        // With generation 7, 512 bytes used and a limit of 65536 this reads "generation 7 · 512 of
        // 65536 bytes"; the expiry part follows only when the status carries one.
        std::string line = "generation " + std::to_string(status->generation) + " · " +
                           std::to_string(status->bytes_used) + " of " +
                           std::to_string(status->limits.max_vault_bytes) + " bytes";
        if (status->expires_at) line += " · expires " + cli::display::fmt_time(*status->expires_at) + " unless used";
        h.text(line);
    }
    h.raw(R"(</div><div class="ca">)").raw(actions_markup).raw("</div></div>");
    return h.take();
}

// Builds compact JSON such as {"env":"app/prod","name":"DB_URL","version":3}, with null when no
// version is given. It is escaped for JSON only, so placing it in an attribute still takes
// Html::text, or its quotes would end the value.
std::string target(std::string_view env, std::string_view name, std::optional<std::uint64_t> version) {
    std::string out = R"({"env":)";
    html::json_string(out, env);
    out += R"(,"name":)";
    html::json_string(out, name);
    out += R"(,"version":)";
    html::json_version(out, version);
    out += '}';
    return out;
}

// Title and body are plain text and get escaped here, while the icon and `how_markup` must be
// finished markup. An empty `how_markup` leaves an empty element, as boot() does for its first
// card.
std::string state_card(std::string_view icon_markup, std::string_view title, std::string_view body,
                       std::string_view how_markup) {
    Html h;
    h.raw(R"(<div class="card state"><div class="state-icon">)").raw(icon_markup).raw("</div>");
    h.el(R"(<div class="state-title">)", "div", title);
    h.el(R"(<div class="state-body">)", "div", body);
    h.raw(R"(<div class="state-how">)").raw(how_markup).raw("</div></div>");
    return h.take();
}

std::string enter_hint(std::string_view name) {
    Html h;
    h.raw(R"(<span class="kbd">enter</span>)");
    h.el("<span>", "span", "in the terminal running " + ui_of(name) + " prints a new link");
    return h.take();
}

std::string no_session(std::string_view name, std::string_view theme) {
    // The copy is needed because the text below is joined with +, which does not take a
    // string_view beside a literal.
    const std::string n(name);
    return standalone(name,
                      state_card(icon::lock, "locked",
                                 "this browser has no session. sessions end after idle, when you lock, or when the "
                                 "terminal prints a new link. the keys never left " +
                                     n + " ui, so there was nothing here to lose.",
                                 enter_hint(name)),
                      false, theme);
}

// Carries four states in one document, and only "loading" is visible as served; the others wait
// hidden until the browser side switches. It writes its own body tag rather than calling
// standalone(), because it needs the data-shell mark and has no "no session" crumb.
std::string shell(std::string_view name, std::string_view theme) {
    const std::string n(name);
    Html h;
    open_document(h, theme);
    h.raw(head(ui_of(name), name));
    h.raw(R"(<body class="zv state-page" data-shell><header class="top">)");
    top_brand(h, "ui");
    h.raw(R"(</header><main class="states"><div data-state="loading"></div><div data-state="locked" hidden>)");
    h.raw(state_card(icon::lock, "locked",
                     "this tab has no session. sessions end after idle, when you lock, or when the terminal prints a "
                     "new link. the keys never left " + n + " ui, so there was nothing here to lose.",
                     enter_hint(name)));
    // A tab that no page of this UI opened takes the session only when the person asks here.
    h.raw(R"(</div><div data-state="ask" hidden>)");
    h.raw(state_card(icon::unlock, "this tab has no session yet",
                     "it was not opened from a page of " + n + " ui, so it does not take the session of your "
                     "open tabs by itself: another site may have opened it.",
                     R"(<button type="button" class="btn" data-take-key>use my session here</button>)"));
    h.raw(R"(</div><div data-state="stopped" hidden>)");
    Html how;
    how.raw("<span>start it again:</span>").el(R"(<span class="cmd">)", "span", ui_of(n));
    h.raw(state_card(icon::terminal, n + " ui has stopped",
                     "the process that holds your keys is not answering, so this page can show nothing.", how.take()));
    h.raw("</div></main></body></html>");
    return h.take();
}

// Puts the waiting card and both failure cards in one page, so the outcome can be shown without
// another page load. Nothing is decided here: the waiting card is visible, "used" and "nolink" are
// hidden, and the data-boot mark on the body tells this page from the other standalone ones.
std::string boot(std::string_view name, std::string_view theme) {
    const std::string n(name);
    Html h;
    h.raw(R"(<div data-state="boot">)");
    h.raw(state_card(icon::unlock, "opening your session…", "exchanging this link's one-time code for a session.", ""));
    h.raw(R"(</div><div data-state="used" hidden>)");
    h.raw(state_card(icon::unlink, "this link has been used",
                     "each link opens one session, once, and its code left the address bar as soon as it was spent. "
                     "a copied link, a reopened tab or browser history lands here.",
                     enter_hint(name)));
    h.raw(R"(</div><div data-state="nolink" hidden>)");
    Html how;
    how.el(R"(<span class="cmd">)", "span", ui_of(name));
    h.raw(state_card(icon::terminal, "open the link " + n + " ui printed",
                     "this page needs the one-time link from the terminal running " + n + " ui.", how.take()));
    h.raw("</div>");
    return standalone(name, h.take(), true, theme);
}

// Shows a failure inside the normal layout, so the rail and the lock button stay at hand.
// `message` is plain text and is escaped here.
std::string problem(const Frame& f, std::string_view message) {
    Html h;
    h.raw(R"(<section class="card panel"><div class="pad first"><div class="alert fail">)").raw(icon::alert);
    h.el(R"(<div class="at">)", "div", f.name + " ui could not do that");
    h.el(R"(<div class="ad">)", "div", message).raw("</div></div></section>");
    return layout(f, "problem", R"(<span class="muted">problem</span>)", h.take());
}

std::string ago(std::int64_t t, std::int64_t now) {
    // The saturating subtraction keeps extreme timestamps defined. A time ahead of the clock gives
    // a negative age and so reads "just now".
    const std::int64_t age = html::minus(now, t);
    if (age < 60) return "just now";
    // Division drops the remainder, so an age never reads as more than has passed: 119 seconds is
    // "1 min ago" and 7199 is "1 h ago".
    if (age < 3600) return std::to_string(age / 60) + " min ago";
    if (age < 86400) return std::to_string(age / 3600) + " h ago";
    return std::to_string(age / 86400) + " d ago";
}

std::string ago(std::int64_t t) { return ago(t, html::now_seconds()); }

// To the nearest unit, so a lifetime just begun reads as it was given; hours up to two days.
std::string span(std::int64_t seconds) {
    const auto nearest = [seconds](std::int64_t unit) {
        // Rounds halves up by looking at the remainder; adding half a unit to `seconds` first
        // could overflow near the top of the range. For minutes, 89 leaves 29 and stays at 1,
        // while 90 leaves 30 and becomes 2.
        return seconds / unit + (seconds % unit >= unit - unit / 2 ? 1 : 0);
    };
    // Zero and negative spans also read "1 min", which keeps negative remainders out of the
    // rounding above.
    if (seconds < 60) return "1 min";
    // The limit is tested after rounding, so "60 min" cannot appear: 3570 seconds rounds to 60
    // minutes, falls through and reads "1 h". In the same way 171000 seconds, 47.5 hours, rounds
    // to 48 and reads "2 d".
    if (const auto m = nearest(60); m < 60) return std::to_string(m) + " min";
    if (const auto h = nearest(3600); h < 48) return std::to_string(h) + " h";
    return std::to_string(nearest(86400)) + " d";
}

}  // namespace zv::ui::pages
