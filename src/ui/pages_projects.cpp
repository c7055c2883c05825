// The projects page: every project of this machine with its tree and the keys held for it.
#include "ui/pages.hpp"
#include "ui/pages_html.hpp"

namespace zv::ui::pages {
namespace {

using html::Html;
namespace icon = html::icon;

// The order matters: a held key wins over a sealed one, as it does in the rail, and "derived" is
// what remains when neither applies.
std::string_view env_key_text(const RailEnv& e) {
    if (e.held) return "environment kit · keychain";
    if (e.sealed) return "rekeyed · sealed in its parent";
    return "derived";
}

// Writes one grid row for the project and one for each environment. Every row has four cells in
// the order of the header in projects(): path, key, vault, actions. A project without a root still
// writes its vault and action cells, empty, so the columns stay aligned.
void project_rows(Html& h, const RailProject& p) {
    h.raw(R"(<div class="trow proj-row"><div class="path">)");
    h.raw(p.key == "environment kit" ? icon::key : icon::folder).el(R"(<span class="b">)", "span", p.name);
    h.raw("</div>").el("<div>", "div", p.key);
    // Both branches are spelled as string_view so that they share one type and the vault text is
    // not copied.
    h.el(R"(<div class="muted mono">)", "div", p.root ? std::string_view(p.root->vault) : std::string_view());
    h.raw(R"(<div class="acts">)");
    if (p.root) {
        h.raw(R"(<a class="btn xs ghost" href=")").text(html::env_href(p.root->path, "secrets")).raw("\">open</a>");
    }
    h.raw("</div></div>");
    for (const auto& e : p.envs) {
        h.raw(R"(<div class="trow"><div class="path )").raw(html::depth_class(e.depth)).raw("\">");
        h.el(R"(<span class="mono">)", "span", e.path).raw("</div>");
        h.el(R"(<div class="muted">)", "div", env_key_text(e));
        h.el(R"(<div class="muted mono">)", "div", e.vault);
        h.raw(R"(<div class="acts"><a class="btn xs ghost" href=")").text(html::env_href(e.path, "secrets"));
        h.raw("\">open</a>");
        // Escaping happens twice, in this order: JSON first, then HTML when the text goes into
        // data-body. {"path":"app/prod"} is written with &quot; for each quote, and the browser
        // turns them back when the attribute is read.
        std::string body = R"({"path":)";
        html::json_string(body, e.path);
        body += '}';
        // A button of this type does nothing by itself; the endpoint, body and title are only data
        // for a script to act on.
        h.raw(R"(<button type="button" class="btn xs ghost danger" data-confirm-api="/api/env/delete" data-body=")")
            .text(body)
            .raw(R"(" data-title=")")
            .text("Delete " + e.path)
            .raw("\">delete</button></div></div>");
    }
}

}  // namespace

std::string projects(const Frame& f, const std::vector<std::string>& notes) {
    Html h;
    h.raw(R"(<section class="card panel"><div class="ch"><div class="ct">projects on this machine</div>)"
          R"(<div class="cd">a project key or an environment kit sits in the keychain; every environment below a )"
          R"(held key is derived on use, never stored</div>)");
    h.raw(R"(<div class="ca"><span class="muted small">new projects: )");
    h.el(R"(<span class="mono">)", "span", f.name + " init").raw(" · recovery: ");
    h.el(R"(<span class="mono">)", "span", f.name + " recover").raw(" · kits and rekey stay in the CLI</span>");
    h.raw("</div></div>");
    // Each note becomes an alert of its own above the table, with its text escaped; with no notes
    // nothing is written.
    for (const auto& note : notes) {
        h.raw(R"(<div class="pad"><div class="alert amber">)").raw(icon::alert);
        h.raw(R"(<div class="at">rediscovery failed</div>)").el(R"(<div class="ad">)", "div", note);
        h.raw("</div></div>");
    }
    h.raw(R"(<div class="grid t-projects"><div class="th"><div>path</div><div>key</div><div>vault</div><div></div>)"
          R"(</div>)");
    for (const auto& p : f.rail) project_rows(h, p);
    // The loop above wrote nothing in this case, so the hint stands in place of rows under the
    // header.
    if (f.rail.empty()) {
        h.el(R"(<div class="empty">)", "div",
             "no projects here yet: create one with " + f.name + " init, or bring one with " + f.name + " recover");
    }
    h.raw("</div>");
    // The form names its endpoint in data-form and has no action, so a script has to send it.
    // `required` stops an empty path in the browser only.
    h.raw(R"(<div class="cf"><form class="inline" data-form="/api/env/add">)"
          R"(<input class="input sm" name="path" aria-label="new environment path" placeholder="project/environment" )"
          R"(required autocomplete="off" )"
          R"(spellcheck="false"><button type="submit" class="btn xs">)")
        .raw(icon::plus)
        .raw(R"(add environment</button><span class="muted small">creating runs a short proof-of-work</span>)"
             R"(</form></div>)");
    h.raw("</section>");
    return layout(f, "projects", R"(<span class="b">projects</span>)", h.take());
}

}  // namespace zv::ui::pages
