// Prints the web UI's pages from fixed records, and its embedded assets, for the Python checks.
//   ui_pages_tool page <fixture>    the page's HTML on stdout
//   ui_pages_tool assets            one line per asset: name, content type, size (tab separated)
//   ui_pages_tool asset <name>      the asset's bytes on stdout; exit 1 when there is none
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "ui/assets.hpp"
#include "ui/pages.hpp"

namespace pages = zv::ui::pages;
using zv::proto::api::TolerantActor;
using zv::proto::api::TolerantScope;
using zv::proto::api::VersionMeta;
using zv::proto::audit::Actor;
using zv::proto::ids::TokenId;

namespace {

// Texts with every character the escape must handle; the Python side knows them too.
const std::string k_name = "a<b>&amp;\"c</b>";
const std::string k_project = "p<&>\"";
// This is k_project, a slash and the leaf that the last rail group shows, so the three texts have
// to change together.
const std::string k_env = "p<&>\"/e<v>\"";
// Used in the rail, among the compare candidates and as the compared environment, so these pages
// name the same place.
const std::string k_other = "acme/prod";
const std::string k_server = "https://vault.example/<&>\"";

// Most fixture times are offsets from this clock, so an entry made two hours ago stays two hours
// old whatever day the checks run. Each call reads the clock anew, so two records of one page may
// differ by a second.
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The depth counts the parts of the path: 1 for "acme", 3 for "acme/dev/api". The caller passes
// it, it is not worked out here. The two flags are held and sealed, in that order.
pages::RailEnv env(std::string path, std::string leaf, std::string vault, std::uint32_t depth, bool held = false,
                   bool sealed = false) {
    return {std::move(path), std::move(leaf), std::move(vault), depth, held, sealed};
}

// Without a crumb the frame has no server either. With empty set, the function returns before any
// rail group is added.
pages::Frame frame(std::optional<std::string> crumb, bool empty = false) {
    pages::Frame f;
    f.idle = "15 min";
    f.name = "zv";
    f.crumb = crumb;
    if (crumb) f.server = k_server;
    if (empty) return f;
    // Covers the flag mixes: held and sealed, sealed only, and neither, at depths from 1 to 4.
    f.rail.push_back({"acme",
                      "project key",
                      env("acme", "acme", "0a1b2c3d", 1),
                      {env("acme/dev", "dev", "11111111", 2, true, true), env("acme/dev/api", "api", "22222222", 3, false, true),
                       env("acme/dev/api/x", "x", "33333333", 4), env(k_other, "prod", "44444444", 2)}});
    // A group with a root environment and nothing below it; the next one is the opposite, with no
    // root and one environment.
    f.rail.push_back({"kitproj", "environment kit", env("kitproj", "kitproj", "55555555", 1), {}});
    f.rail.push_back({k_project, "environment kit", std::nullopt, {env(k_env, "e<v>\"", "66666666", 2, true)}});
    return f;
}

zv::proto::api::VaultStatus status() {
    zv::proto::api::VaultStatus s;
    s.generation = 4;
    s.bytes_used = 2048;
    s.limits.max_vault_bytes = 4194304;
    return s;
}

// Repeats the digit 32 times, which makes 16 bytes. The digit has to be a hexadecimal one, because
// the parsed result is dereferenced without a test.
TokenId token_id(char digit) { return *TokenId::from_hex(std::string(32, digit)); }

// Written by the owner unless another actor is passed. A tombstone has size 0; a live version has
// 1536 bytes, which is one and a half KiB.
VersionMeta version(std::uint64_t v, bool tombstone, TolerantActor by = TolerantActor::known(Actor::owner())) {
    VersionMeta m;
    m.version = v;
    m.written_at = now() - 7200;
    m.written_by = std::move(by);
    m.size = tombstone ? 0 : 1536;
    m.tombstone = tombstone;
    return m;
}

pages::SecretsPage secrets_page(bool all, bool clipboard) {
    pages::SecretsPage p;
    p.env = k_env;
    p.all = all;
    p.clipboard = clipboard;
    p.status = status();
    // One entry has the name full of markup, one is deleted and was written 90000 seconds ago,
    // which is 25 hours, and one has 1023 bytes, a byte short of a KiB.
    p.entries = {{k_name, 3, now() - 120, 1536, false}, {"GONE", 2, now() - 90000, 0, true}, {"PLAIN", 1, now(), 1023, false}};
    return p;
}

// Three versions that match version 3 of the entry in secrets_page. The first has an actor that is
// not recognised and whose text holds markup; the third is either a tombstone by the owner or a
// live version by a token.
std::string secrets_history(bool tombstone) {
    auto p = secrets_page(true, true);
    pages::History h{k_name, {version(1, false, TolerantActor::unknown("robot<&>")), version(2, false)}};
    h.versions.push_back(tombstone ? version(3, true) : version(3, false, TolerantActor::known(Actor::token(token_id('c')))));
    p.history = h;
    return pages::secrets(frame(k_env), p);
}

pages::TokensPage tokens_page(bool empty) {
    pages::TokensPage p;
    p.env = k_env;
    p.status = status();
    // A fixed value, unlike the token times below, which move with the clock.
    p.status.expires_at = 86400;
    // The status and expiry are already set here, so the empty page differs from the full one only
    // in its rows.
    if (empty) return p;
    // The three tokens differ in the time left: a day and ten minutes, 59 seconds, and one second
    // past the end. Only the first has a list of names, and the last has a scope that is not
    // recognised.
    p.tokens.push_back({token_id('a'), TolerantScope::known(zv::proto::api::Scope::Read), now() - 4000,
                        now() + 86400 + 600, std::vector<std::string>{k_name, "PLAIN"}});
    p.tokens.push_back({token_id('b'), TolerantScope::known(zv::proto::api::Scope::Meta), now(), now() + 59, std::nullopt});
    p.tokens.push_back({token_id('0'), TolerantScope::unknown("super<&>\""), now(), now() - 1, std::nullopt});
    return p;
}

// The number decides the rest, so a few rows give a mix: odd rows have a name, and every third row
// is made by a token. Row 2 has no name and the owner as actor, row 3 has a name and a token.
zv::vault::audit::AuditEntry row(std::uint64_t seq, bool refused) {
    zv::vault::audit::AuditEntry e;
    e.action = refused ? "secret_get" : "secret_put";
    e.name = seq % 2 ? std::optional<std::string>(k_name) : std::nullopt;
    e.seq = seq;
    // Fixed rather than relative to now, so the printed time can be checked exactly: row 5 falls
    // on 1 January 1971 at 01:02:05 UTC.
    e.ts = 86400 * 365 + 3600 + 120 + static_cast<std::int64_t>(seq);
    e.actor = seq % 3 ? Actor::owner() : Actor::token(token_id('d'));
    e.result = refused ? zv::proto::audit::AuditResult::Refused : zv::proto::audit::AuditResult::Ok;
    return e;
}

// Row numbers run from 1 to rows, and only row 2 is refused. With no rows the report has no head.
pages::AuditPage audit_page(std::size_t rows, bool recorded, bool newer) {
    pages::AuditPage p;
    p.env = k_env;
    p.status = status();
    zv::vault::audit::AuditReport r;
    for (std::size_t i = 1; i <= rows; ++i) r.entries.push_back(row(i, i == 2));
    if (rows) r.head = zv::proto::audit::ChainHead{rows, {}};
    r.new_rows = rows;
    // Says that something newer was met, with format 3 but no row number.
    if (newer) r.newer = zv::vault::audit::Newer{std::nullopt, 3};
    if (recorded) p.recorded = zv::proto::audit::ChainHead{1, {}};
    p.outcome = std::move(r);
    return p;
}

// Gives three states of the page: no comparison asked for, a comparison without rows, and one with
// rows. The candidates are there in each of them.
pages::ComparePage compare_page(bool with, bool empty) {
    pages::ComparePage p;
    p.env = k_env;
    p.candidates = {"acme", k_other};
    if (!with) return p;
    pages::Comparison c{k_other, {}};
    using S = pages::CmpRow::State;
    if (!empty) {
        // One row per state. The versions do not follow the state on purpose: the first row is the
        // same at versions 2 and 5, the second differs although both are at version 1. A side that
        // lacks the name has no version.
        c.rows = {{k_name, 2, 5, S::Same}, {"DIFF", 1, 1, S::Different}, {"HERE", 4, std::nullopt, S::OnlyHere},
                  {"THERE", std::nullopt, 7, S::OnlyThere}};
    }
    p.comparison = c;
    return p;
}

// The table is static, so main can hold an iterator from one call and compare it with the end from
// another. It stores functions, so a page is built, and the clock read, only when it is asked for.
const std::map<std::string, std::function<std::string()>>& fixtures() {
    static const std::map<std::string, std::function<std::string()>> table = {
        {"projects", [] { return pages::projects(frame(std::nullopt), {"acme: showing the cached tree: " + k_name, "second <note>"}); }},
        {"projects-empty", [] { return pages::projects(frame(std::nullopt, true), {}); }},
        {"projects-dark",
         [] {
             auto f = frame(std::nullopt);
             f.theme = "dark";
             return pages::projects(f, {});
         }},
        {"secrets", [] { return pages::secrets(frame(k_env), secrets_page(false, true)); }},
        {"secrets-all", [] { return pages::secrets(frame(k_env), secrets_page(true, true)); }},
        {"secrets-noclip", [] { return pages::secrets(frame(k_env), secrets_page(false, false)); }},
        {"secrets-history", [] { return secrets_history(false); }},
        {"secrets-tombstone", [] { return secrets_history(true); }},
        {"secrets-unknown-name",
         [] {
             auto p = secrets_page(false, false);
             // A history that names a secret but has no versions.
             p.history = pages::History{k_name, {}};
             return pages::secrets(frame(k_env), p);
         }},
        {"tokens", [] { return pages::tokens(frame(k_env), tokens_page(false)); }},
        {"tokens-empty", [] { return pages::tokens(frame(k_env), tokens_page(true)); }},
        {"audit", [] { return pages::audit(frame(k_env), audit_page(5, true, false)); }},
        {"audit-first", [] { return pages::audit(frame(k_env), audit_page(301, false, true)); }},
        {"audit-failed",
         [] {
             auto p = audit_page(0, true, false);
             // Replaces the report that audit_page built with an error text, while the recorded
             // head stays set.
             p.outcome = std::unexpected("the chain <broke> & \"stopped\"");
             return pages::audit(frame(k_env), p);
         }},
        {"compare", [] { return pages::compare(frame(k_env), compare_page(true, false)); }},
        {"compare-none", [] { return pages::compare(frame(k_env), compare_page(false, false)); }},
        {"compare-empty", [] { return pages::compare(frame(k_env), compare_page(true, true)); }},
        {"problem", [] { return pages::problem(frame(std::nullopt), "no such <thing> & \"more\""); }},
        {"boot", [] { return pages::boot("zv"); }},
        {"no-session", [] { return pages::no_session("zv"); }},
        {"no-session-light", [] { return pages::no_session("zv", "light"); }},
        {"shell", [] { return pages::shell("zv", "dark"); }},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the command is empty, matches no branch and ends in the usage text.
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "fixtures") {
        for (const auto& [name, _] : fixtures()) std::cout << name << '\n';
        return 0;
    }
    if (cmd == "page" && argc == 3) {
        auto it = fixtures().find(argv[2]);
        // An unknown fixture counts as misuse and exits with 2, whereas a missing asset below
        // exits with 1.
        if (it == fixtures().end()) return 2;
        std::cout << it->second();
        return 0;
    }
    if (cmd == "assets") {
        for (const auto& a : zv::ui::assets::all())
            std::cout << a.name << '\t' << a.content_type << '\t' << a.bytes.size() << '\n';
        return 0;
    }
    if (cmd == "asset" && argc == 3) {
        auto a = zv::ui::assets::find(argv[2]);
        if (!a) return 1;
        // Writes by length, so zero bytes inside an asset are kept and nothing is added at the
        // end.
        std::fwrite(a->bytes.data(), 1, a->bytes.size(), stdout);
        return 0;
    }
    std::cerr << "usage: ui_pages_tool fixtures | page <fixture> | assets | asset <name>\n";
    return 2;
}
