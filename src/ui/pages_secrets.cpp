// The secrets page: the masked list, the add dialog and the history sheet of one name.
#include "cli/secrets.hpp"
#include "proto/path.hpp"
#include "ui/pages.hpp"
#include "ui/pages_html.hpp"
#include "ui/web.hpp"

namespace zv::ui::pages {
namespace {

using html::Html;
namespace icon = html::icon;

constexpr std::string_view k_mask = "••••••••••••";
constexpr std::string_view k_no_clipboard = "copying needs pbcopy, wl-copy, xclip or xsel";

// Sizes under 1024 stay in bytes. Larger ones are turned into tenths of a KB with integer
// arithmetic, so 1536 gives (15360 + 512) / 1024 = 15 and prints as "1.5 KB". The widening to 64
// bits matters because size * 10 overflows 32 bits from about 429 million bytes up.
std::string size_text(std::uint32_t size) {
    if (size < 1024) return std::to_string(size) + " B";
    // Tenths of a KB, halves rounded up.
    const std::uint64_t tenths = (static_cast<std::uint64_t>(size) * 10 + 512) / 1024;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " KB";
}

// A null get() means the writer is of a kind this build does not know. unknown_word() is
// dereferenced without a check, so it has to hold the word whenever get() is null.
std::string writer_text(const proto::api::TolerantActor& writer) {
    if (const auto* actor = writer.get()) return cli::secrets::actor_text(*actor);
    return *writer.unknown_word() + " (unknown)";
}

// The choice to show deleted names lives in the URL and nowhere else, so links back to the list
// are built here to carry it along.
std::string secrets_href(std::string_view env, bool all) {
    std::string href = html::env_href(env, "secrets");
    if (all) href += "?all=1";
    return href;
}

// {"env":…,"expected":…,"name":…}, plus "version" for a restore.
std::string write_body(std::string_view env, std::optional<std::uint64_t> expected, std::string_view name,
                       std::optional<std::uint64_t> version) {
    // The JSON is put together by hand. No quotes are added around the strings here, so
    // json_string has to write them as well as the escapes. Callers put the result in a data-body
    // attribute through text(), not raw(), because it is full of double quotes.
    std::string out = R"({"env":)";
    html::json_string(out, env);
    out += R"(,"expected":)";
    // The "expected" key is written even when there is no expected version, and json_version is
    // left to express the absence. "version" is different: without a value the whole key is left
    // out.
    html::json_version(out, expected);
    out += R"(,"name":)";
    html::json_string(out, name);
    if (version) {
        out += R"(,"version":)";
        html::json_version(out, version);
    }
    out += '}';
    return out;
}

// The markup holds a fixed mask and no byte of the value. data-value and data-countdown mark the
// two spans for the page's script, which is why the countdown span starts empty.
void masked_value(Html& h) {
    h.raw(R"(<span class="mono mask" data-value>)").raw(k_mask).raw("</span>");
    h.raw(R"(<span class="muted small" data-countdown></span>)");
}

// Writes one row whose six cells have to stay in the order of the header in secrets(). Whether a
// deleted entry is listed at all is decided by the caller.
void entry_row(Html& h, const SecretsPage& page, const vault::Entry& e) {
    h.raw(e.deleted ? R"(<div class="trow gone">)" : R"(<div class="trow">)");
    // visible() is for what a person reads. Links, targets and request bodies below take e.name
    // itself, since they must identify the stored name exactly.
    h.clip("mono b name", proto::path::visible(e.name));
    h.raw(R"(<div class="val">)");
    if (e.deleted) {
        h.raw(R"(<span class="muted">deleted</span>)");
    } else {
        masked_value(h);
    }
    h.raw("</div><div>v").num(e.version).raw("</div>");
    h.el(R"(<div class="muted">)", "div", ago(e.written_at));
    h.el(R"(<div class="muted r">)", "div", size_text(e.size));
    h.raw(R"(<div class="acts">)");
    // secrets_href is not used here because it would add a second "?". The name comes first and
    // the flag follows with "&": "A B" with deleted names shown gives "?name=A%20B&all=1".
    std::string history = html::env_href(page.env, "secrets") + "?name=" + web::encode(e.name);
    if (page.all) history += "&all=1";
    if (e.deleted) {
        // The history holds the versions before the deletion, each with its restore.
        h.raw(R"(<a class="btn ixs ghost" title="history and restore" href=")").text(history).raw("\">");
        h.raw(icon::history).raw("</a>");
    } else {
        // No version is passed, unlike in the history sheet, where the target is tied to the
        // version of its entry.
        const std::string tgt = target(page.env, e.name, std::nullopt);
        // The closing quote of the title is part of the conditional piece, so that "disabled" can
        // follow it outside the attribute. Without a clipboard tool the button stays in place, and
        // its title says what is needed.
        h.raw(R"(<button type="button" class="btn ixs ghost" title=")")
            .text(page.clipboard ? std::string_view("copy to the clipboard") : k_no_clipboard)
            .raw(page.clipboard ? "\"" : "\" disabled")
            .raw(R"( data-copy=")")
            .text(tgt)
            .raw(R"(" data-shown=")")
            .text(proto::path::visible(e.name))
            .raw("\">")
            .raw(icon::copy)
            .raw("</button>");
        h.raw(R"(<button type="button" class="btn ixs ghost" title=")")
            .text("reveal for " + std::to_string(page.reveal) + " s")
            .raw(R"(" data-reveal=")")
            .text(tgt)
            .raw("\">")
            .raw(icon::eye)
            .raw("</button>");
        h.raw(R"(<a class="btn ixs ghost" title="history" href=")").text(history).raw("\">").raw(icon::history);
        h.raw("</a>");
        // The body carries the version this page was drawn with as the expected one, so the
        // request says which state of the name the user was looking at. Without a "version" key it
        // has the shape of a plain write.
        h.raw(R"(<button type="button" class="btn ixs ghost danger" title="delete" data-api="/api/delete" data-body=")")
            .text(write_body(page.env, e.version, e.name, std::nullopt))
            .raw(R"(" data-ask=")")
            .text("Delete " + proto::path::visible(e.name) + "? It becomes a deleted version, and its history is kept.")
            .raw("\">")
            .raw(icon::trash)
            .raw("</button>");
    }
    h.raw("</div></div>");
}

// live has to be counted over page.entries, hidden entries included, or the unsigned subtraction
// gives a wrong or wrapped number. With 5 entries and 3 live ones the link offers to show 2
// deleted.
void footer(Html& h, const SecretsPage& page, std::size_t live) {
    const std::size_t deleted = page.entries.size() - live;
    h.raw(R"(<div class="cf"><span>)").num(live).raw(live == 1 ? " secret" : " secrets");
    if (deleted != 0) {
        h.raw(" · <a href=\"");
        // The link leads to the opposite of the current view. It is left out when nothing is
        // deleted, since both views would then be the same.
        if (page.all) {
            h.text(secrets_href(page.env, false)).raw("\">hide deleted</a>");
        } else {
            h.text(secrets_href(page.env, true)).raw("\">show ").num(deleted).raw(" deleted</a>");
        }
    }
    h.raw(R"(</span><span class="push">)");
    if (page.clipboard) {
        h.text("copy goes to the clipboard, never through this page, and clears in " +
               std::to_string(page.clear_after) + " s");
    } else {
        h.text(std::string(k_no_clipboard) + "; reveal instead");
    }
    h.raw("</span></div>");
}

// The dialog is part of the page from the start and hidden. Its data-modal name has to match the
// data-open of the button in secrets(), and the environment goes along as a hidden field because
// the form asks for just the name and value.
void add_dialog(Html& h, const Frame& f, const SecretsPage& page) {
    h.raw(R"(<div class="scrim modal" data-modal="add-secret" hidden><form class="dialog" data-form="/api/set">)");
    h.raw(R"(<input type="hidden" name="env" value=")").text(page.env).raw("\">");
    h.raw("<div>").el(R"(<div class="dt">)", "div", "Add a secret to " + page.env);
    h.el(R"(<div class="dd">)", "div",
         "the value travels in this request's body only, and " + f.name +
             " ui encrypts it before it reaches the server.");
    h.raw("</div>");
    h.raw(R"(<label class="field"><span>name</span><input class="input" name="name" required autocomplete="off" )"
          R"(spellcheck="false"></label>)");
    h.raw(R"(<label class="field"><span>value</span><textarea class="input" name="value" required rows="4" )"
          R"(autocomplete="off" spellcheck="false"></textarea></label>)");
    h.raw(R"(<div class="form-error" data-form-error hidden></div>)");
    h.raw(R"(<div class="df"><button type="button" class="btn sm ghost" data-close>cancel<span class="kbd">esc</span>)"
          R"(</button><button type="submit" class="btn sm">save</button></div>)");
    h.raw("</form></div>");
}

// hist.versions must not be empty, since back() is taken at once; sheet() ensures this by calling
// from its loop. The list runs from oldest to newest, so the last element is the current version.
void version_entry(Html& h, const SecretsPage& page, const History& hist, const proto::api::VersionMeta& v) {
    const auto& current = hist.versions.back();
    const bool is_current = v.version == current.version;
    h.raw(is_current ? R"(<div class="ver cur">)" : R"(<div class="ver">)");
    h.raw(R"(<div class="row"><span class="b">v)").num(v.version).raw("</span>");
    // A newest version that is a tombstone falls through to the "deleted" badge, so a deleted name
    // shows no "current" one. Older versions that hold a value get no badge.
    if (is_current && !current.tombstone) {
        h.raw(R"(<span class="badge secondary">current</span>)");
    } else if (v.tombstone) {
        h.raw(R"(<span class="badge destructive">deleted</span>)");
    }
    std::string meta = ago(v.written_at) + " · " + writer_text(v.written_by);
    if (!v.tombstone) meta += " · " + size_text(v.size);
    h.el(R"(<span class="muted push">)", "span", meta).raw("</div>");
    if (v.tombstone) {
        h.raw(R"(<div class="muted">a tombstone: the name was deleted here, and there is no value to copy.</div>)");
    } else {
        // The version is part of the target, so copy and reveal act on this entry and not on the
        // newest value.
        const std::string tgt = target(page.env, hist.name, v.version);
        h.raw(R"(<div class="row">)");
        masked_value(h);
        h.raw(R"(<span class="push btns">)");
        h.raw(page.clipboard ? R"(<button type="button" class="btn xs outline" data-copy=")"
                             : R"(<button type="button" class="btn xs outline" disabled data-copy=")");
        h.text(tgt).raw(R"(" data-shown=")").text(proto::path::visible(hist.name)).raw("\">");
        h.raw(icon::copy).raw("copy</button>");
        h.raw(R"(<button type="button" class="btn xs ghost" data-reveal=")").text(tgt).raw("\">").raw(icon::eye);
        h.raw("reveal</button>");
        if (!is_current) {
            // A restore is checked against the newest version, not the one being restored. With v5
            // current and v2 chosen, the body has 5 as expected and 2 as version, and the label
            // reads "restore as v6". If v5 is a tombstone there is no live version to expect, so
            // expected stays empty, while the number on the label still counts on from 5.
            const std::optional<std::uint64_t> expected =
                current.tombstone ? std::nullopt : std::optional<std::uint64_t>(current.version);
            h.raw(R"(<button type="button" class="btn xs ghost" data-api="/api/restore" data-body=")")
                .text(write_body(page.env, expected, hist.name, v.version))
                .raw("\">")
                .raw(icon::restore)
                .raw("restore as v")
                .num(current.version + 1)
                .raw("</button>");
        }
        h.raw("</span></div>");
    }
    h.raw("</div>");
}

void sheet(Html& h, const SecretsPage& page, const History& hist) {
    // Both the area beside the sheet and its close button are plain links to the list, so closing
    // loads the page without the name and keeps the deleted names shown or hidden as they were.
    const std::string close = secrets_href(page.env, page.all);
    h.raw(R"(<a class="sheet-scrim" href=")").text(close).raw(R"(" aria-label="close"></a>)");
    h.raw(R"(<aside class="sheet"><div class="sheet-head">)");
    h.el(R"(<div class="mono sheet-title">)", "div", proto::path::visible(hist.name));
    h.el(R"(<div class="muted small">)", "div", page.env + " · every version kept, up to 20");
    h.raw(R"(<a class="btn ism ghost sheet-close" href=")").text(close).raw(R"(" aria-label="close">)");
    h.raw(icon::close).raw("</a></div>");
    h.raw(R"(<div class="versions">)");
    if (hist.versions.empty()) {
        h.el(R"(<div class="muted">)", "div", "no secret named " + proto::path::visible(hist.name));
    }
    // Walks backwards to put the newest version on top, while the vector keeps the order
    // version_entry relies on.
    for (auto it = hist.versions.rbegin(); it != hist.versions.rend(); ++it) version_entry(h, page, hist, *it);
    h.raw("</div>");
    h.raw(R"(<div class="sheet-foot muted small">restoring writes a new version with that value. history is never )"
          R"(rewritten, and every read here lands in the audit chain.</div>)");
    h.raw("</aside>");
}

}  // namespace

// The buttons are built in a separate Html because env_head takes them as a finished string.
std::string secrets(const Frame& f, const SecretsPage& page) {
    Html actions;
    actions.raw(R"(<a class="btn xs outline" href=")").text(html::env_href(page.env, "compare")).raw("\">");
    actions.raw(icon::compare).raw("compare</a>");
    actions.raw(R"(<button type="button" class="btn xs" data-open="add-secret">)").raw(icon::plus).raw("add secret");
    actions.raw("</button>");

    Html h;
    h.raw(R"(<section class="card panel">)");
    h.raw(env_head(page.env, page.status, actions.take()));
    h.raw(tabs(page.env, "secrets"));
    h.raw(R"(<div class="grid t-secrets"><div class="th"><div>name</div><div>value</div><div>ver</div>)"
          R"(<div>updated</div><div class="r">size</div><div></div></div>)");
    std::size_t live = 0;
    std::size_t shown = 0;
    // Live entries are counted before the filter and rows after it, because the footer needs the
    // totals and the empty notice needs what was drawn. With 3 live and 2 deleted entries and the
    // deleted ones hidden, both counters end at 3 and the footer finds the other 2 from the size
    // of the list.
    for (const auto& e : page.entries) {
        if (!e.deleted) ++live;
        if (e.deleted && !page.all) continue;
        entry_row(h, page, e);
        ++shown;
    }
    // This also appears when entries exist but are all deleted and hidden; the footer then still
    // offers to show them.
    if (shown == 0) h.raw(R"(<div class="empty">no secrets yet</div>)");
    h.raw("</div>");
    footer(h, page, live);
    h.raw("</section>");
    add_dialog(h, f, page);
    // The sheet depends on a history being present, not on its having versions: an empty one still
    // opens it, with a note that no such secret exists.
    if (page.history) sheet(h, page, *page.history);
    return layout(f, page.env, crumb(page.env), h.take());
}

}  // namespace zv::ui::pages
