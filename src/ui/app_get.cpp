// The GET routes: the pages gather their records here and hand them to the renderers. No record
// handed to a renderer ever holds a secret value.
#include "cli/context.hpp"
#include "ui/app.hpp"
#include "ui/app_body.hpp"
#include "util/text.hpp"

namespace zv::ui::app {

namespace {

constexpr std::string_view k_no_page = "there is no such page";

// The first pair with the key wins. A key present with an empty value gives an empty text and not
// none, so presence alone can serve as a flag.
std::optional<std::string> first(const web::Req& req, std::string_view key) {
    for (const auto& [k, v] : req.query)
        if (k == key) return v;
    return std::nullopt;
}

web::Resp html(std::string page) { return web::Resp::text(200, web::k_html, page); }

}  // namespace

// Walks both maps side by side, which works because both are sorted by name. With A and B here and
// B and C there, the rows are A only here, B same or different, C only there.
std::vector<pages::CmpRow> compare(const ReadMap& here, const ReadMap& there) {
    std::vector<pages::CmpRow> rows;
    auto h = here.begin();
    auto t = there.begin();
    while (h != here.end() || t != there.end()) {
        pages::CmpRow row;
        // Here's name is the smaller one, or there has run out. The end checks come before each
        // use of an iterator, as either map may finish first.
        if (t == there.end() || (h != here.end() && h->first < t->first)) {
            row = {h->first, h->second.version, std::nullopt, pages::CmpRow::State::OnlyHere};
            ++h;
        } else if (h == here.end() || t->first < h->first) {
            row = {t->first, std::nullopt, t->second.version, pages::CmpRow::State::OnlyThere};
            ++t;
        } else {
            // The values decide, not the versions: equal values at versions 3 and 7 are the same.
            // The row takes the versions and the verdict and leaves the values behind.
            const bool same = h->second.value == t->second.value;
            row = {h->first, h->second.version, t->second.version,
                   same ? pages::CmpRow::State::Same : pages::CmpRow::State::Different};
            ++h;
            ++t;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Route App::get(const web::Req& req) {
    const std::string_view p = req.path;
    if (p == "/projects") return projects_page();
    // 13 is the length of "/api/confirm/", and 3 below that of "/e/", so each handler gets only
    // what follows its prefix.
    if (p.starts_with("/api/confirm/")) return confirm_outcome(p.substr(13));
    if (p.starts_with("/e/")) return env_page(p.substr(3), req);
    return web::Resp::text(404, web::k_html, pages::problem(frame(std::nullopt), k_no_page));
}

Route App::confirm_outcome(std::string_view rest) {
    const auto id = util::text::parse_u64(rest);
    // Text that is no number and an id nobody knows both end at end(), and so in the same 404.
    const auto found = id ? outcomes_.find(*id) : outcomes_.end();
    if (found == outcomes_.end()) return web::Resp::error(404, "unknown", "no such request in this session");
    // Two members in this order: message, state.
    json::Value answer = json::Value::object();
    answer["message"] = found->second.text();
    answer["state"] = std::string(found->second.word());
    return web::Resp::json(200, answer);
}

// Decrypts both environments, compares them and keeps only the rows. The maps holding the values
// are gone when the route returns; the page is given a view id with which compare_page can show
// the result.
Route App::compare_route(const web::Req& req) {
    auto b = body::read_compare(req);
    if (!b) return std::unexpected(refused(b.error()));
    auto env = parse_env(b->env);
    if (!env) return std::unexpected(std::move(env.error()));
    auto other = parse_env(b->with);
    if (!other) return std::unexpected(std::move(other.error()));
    auto read_all = [&](const proto::path::EnvPath& path) -> std::expected<ReadMap, util::ErrorChain> {
        auto opened = open(path);
        if (!opened) return std::unexpected(std::move(opened.error()));
        auto set = opened->vault.readable(std::nullopt);
        if (!set) return std::unexpected(util::lib(std::move(set.error())));
        // Keyed by name, which gives compare the sorted order it relies on.
        ReadMap map;
        for (auto& s : *set) map[s.name] = Readable{s.version, s.value};
        set->clear();
        return map;
    };
    auto here = read_all(*env);
    if (!here) return std::unexpected(std::move(here.error()));
    auto there = read_all(*other);
    if (!there) return std::unexpected(std::move(there.error()));
    // There is one slot, so a new comparison replaces one not yet shown.
    compare_view_ = CompareView{web::random_hex(16), env->to_string(),
                                pages::Comparison{other->to_string(), compare(*here, *there)}};
    event("compare", env->to_string(), "with " + other->to_string());
    json::Value answer = json::Value::object();
    answer["view"] = compare_view_->id;
    return web::Resp::json(200, answer);
}

Route App::projects_page() {
    std::vector<std::string> notes;
    std::vector<proto::path::EnvPath> roots;
    // The roots are collected first, so no refresh runs inside the loop over the projects it may
    // change. A name that does not parse is passed over.
    for (const auto& [name, project] : owner_.state().projects)
        if (auto root = proto::path::EnvPath::parse(name)) roots.push_back(std::move(*root));
    for (const auto& root : roots) {
        // A failed refresh does not fail the page: it becomes a note, and the tree already held is
        // shown.
        if (auto refreshed = owner_.refresh(root); !refreshed)
            notes.push_back(root.to_string() + ": showing the cached tree: " +
                            cli::context::describe(refreshed.error(), brand_));
    }
    return html(pages::projects(frame(std::nullopt), notes));
}

Route App::env_page(std::string_view rest, const web::Req& req) {
    // Environment paths contain slashes themselves, so the last one separates the page:
    // "acme/dev/tokens" is the page tokens of acme/dev. Without any slash the whole text is an
    // environment, and the browser is sent to its secrets.
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) return web::Resp::redirect("/e/" + web::encode(rest) + "/secrets");
    auto env = parse_env(rest.substr(0, slash));
    if (!env) return std::unexpected(std::move(env.error()));
    const std::string_view page = rest.substr(slash + 1);
    // A placeholder, since the type needs a value or an error; each branch below overwrites it or
    // returns.
    std::expected<std::string, util::ErrorChain> body = std::unexpected(util::ErrorChain(""));
    if (page == "secrets")
        body = secrets_page(*env, req);
    else if (page == "tokens")
        body = tokens_page(*env);
    else if (page == "audit")
        body = audit_page(*env);
    else if (page == "compare")
        body = compare_page(*env, req);
    else
        return web::Resp::text(404, web::k_html, pages::problem(frame(std::nullopt), k_no_page));
    if (!body) return std::unexpected(std::move(body.error()));
    return html(std::move(*body));
}

std::expected<std::string, util::ErrorChain> App::secrets_page(const proto::path::EnvPath& env, const web::Req& req) {
    auto opened = open(env);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto entries = opened->vault.list_all();
    if (!entries) return std::unexpected(util::lib(std::move(entries.error())));
    pages::SecretsPage page;
    page.env = env.to_string();
    page.entries = std::move(*entries);
    // The history is fetched only when the query names a secret.
    if (auto name = first(req, "name")) {
        auto versions = opened->vault.history(*name);
        if (!versions) return std::unexpected(util::lib(std::move(versions.error())));
        page.history = pages::History{*name, std::move(*versions)};
    }
    // Copied before close, which takes the environment away.
    page.status = opened->status;
    close(std::move(*opened));
    page.all = first(req, "all").has_value();
    page.clipboard = clip_.available();
    page.clear_after = clip_.clear_after().count();
    page.reveal = timings_.reveal.count();
    return pages::secrets(frame(env), page);
}

std::expected<std::string, util::ErrorChain> App::tokens_page(const proto::path::EnvPath& env) {
    auto opened = open(env);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto tokens = opened->tokens();
    if (!tokens) return std::unexpected(util::lib(std::move(tokens.error())));
    // Filled, status included, while the environment is still open; the next line moves it out.
    pages::TokensPage page{env.to_string(), std::move(*tokens), opened->status};
    close(std::move(*opened));
    return pages::tokens(frame(env), page);
}

std::expected<std::string, util::ErrorChain> App::audit_page(const proto::path::EnvPath& env) {
    auto opened = open(env);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const std::string key = opened->vault.vault_id().to_hex();
    std::optional<proto::audit::ChainHead> recorded;
    // Copied before the verification runs, so the page shows the head as it stood before this
    // check.
    if (auto it = owner_.state().audit.find(key); it != owner_.state().audit.end()) recorded = it->second;
    auto report = owner_.verify_audit(opened->vault, 200);
    // The empty fault only fills the field until the report is in. A failed verification is shown
    // on the page as its outcome, while a failed open above fails the whole route.
    pages::AuditPage page{env.to_string(), std::unexpected(std::string()), recorded, opened->status};
    if (report)
        page.outcome = std::move(*report);
    else
        page.outcome = std::unexpected(cli::context::describe(report.error(), brand_));
    close(std::move(*opened));
    return pages::audit(frame(env), page);
}

std::expected<std::string, util::ErrorChain> App::compare_page(const proto::path::EnvPath& env, const web::Req& req) {
    pages::ComparePage page;
    page.env = env.to_string();
    // Offers every environment in the trees held locally except the one being shown.
    for (const auto& [name, project] : owner_.state().projects)
        for (const auto& [path, node] : project.tree)
            if (path != page.env) page.candidates.push_back(path);
    // A page load never decrypts: the comparison is made by `/api/compare`, which only the page's
    // script can call, and shown here once under the view id that route handed out.
    const auto view = first(req, "view");
    // The id must match and the comparison must belong to this environment, so a view id does not
    // work under another one's address.
    if (view && compare_view_ && same_secret(*view, compare_view_->id) && compare_view_->env == page.env) {
        // Moved out and cleared, so reloading the page with the same view id no longer shows the
        // rows.
        page.comparison = std::move(compare_view_->comparison);
        compare_view_.reset();
    } else if (const auto with = first(req, "with"); with && !with->empty()) {
        // Only preselects the other environment, without comparing. The path is parsed so that the
        // selection uses its canonical text.
        auto other = parse_env(*with);
        if (!other) return std::unexpected(std::move(other.error()));
        page.selected = other->to_string();
    }
    return pages::compare(frame(env), page);
}

}  // namespace zv::ui::app
