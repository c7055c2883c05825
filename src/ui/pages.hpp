#pragma once
// The web UI's pages, built as HTML text on the owner thread. Every inserted text is escaped, no
// page carries inline script, style or event handlers, and no page ever holds a secret value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/audit_report.hpp"
#include "owner/env.hpp"
#include "proto/api_records.hpp"
#include "proto/api_scope.hpp"
#include "proto/api_status.hpp"
#include "proto/audit_chain.hpp"
#include "vault/value.hpp"

namespace zv::ui::pages {

// One environment of a project's known tree, as the rail and the projects table show it.
struct RailEnv {
    std::string path;   // segments joined by "/"
    std::string leaf;   // the last segment
    std::string vault;  // the first 8 hex digits of the vault id
    std::uint32_t depth = 0;
    bool held = false;    // this environment's own kit is held here (never set for the root)
    bool sealed = false;  // its key is sealed into the parent's child list
    friend bool operator==(const RailEnv&, const RailEnv&) = default;
};

struct RailProject {
    std::string name;
    std::string key;              // "project key", "environment kit" or "no key"
    std::optional<RailEnv> root;  // the one-segment entry of the tree
    std::vector<RailEnv> envs;    // every other entry, in path order
    friend bool operator==(const RailProject&, const RailProject&) = default;
};

// What every application page needs around its content.
struct Frame {
    std::vector<RailProject> rail;
    std::string idle;                   // "15 min", "45 s"
    std::optional<std::string> crumb;   // the environment the page is about
    std::optional<std::string> server;  // that environment's project server
    std::string name;                   // the command name
    std::string theme;                  // "dark", "light", or empty to follow the system
};

// One row of a comparison between two environments: versions and a verdict, never a value.
struct CmpRow {
    enum class State : std::uint8_t { OnlyHere, OnlyThere, Same, Different };
    std::string name;
    std::optional<std::uint64_t> here;
    std::optional<std::uint64_t> there;
    State state = State::OnlyHere;
    friend bool operator==(const CmpRow&, const CmpRow&) = default;
};

// The selected secret's versions, in the order the vault returns them (oldest first).
struct History {
    std::string name;
    std::vector<proto::api::VersionMeta> versions;
};

struct SecretsPage {
    std::string env;
    std::vector<vault::Entry> entries;  // deleted ones included, in listing order
    bool all = false;                   // show deleted entries
    std::optional<History> history;
    proto::api::VaultStatus status;
    bool clipboard = false;  // a clipboard tool was found
    std::int64_t clear_after = 30;
    std::int64_t reveal = 10;
};

struct TokensPage {
    std::string env;
    std::vector<owner::env::TokenInfo> tokens;
    proto::api::VaultStatus status;
};

struct AuditPage {
    std::string env;
    // The verified report, or the failure as one line for people.
    std::expected<vault::audit::AuditReport, std::string> outcome;
    // The head this machine had recorded before this verification.
    std::optional<proto::audit::ChainHead> recorded;
    proto::api::VaultStatus status;
};

struct Comparison {
    std::string other;
    std::vector<CmpRow> rows;  // ordered by name
};

struct ComparePage {
    std::string env;
    std::vector<std::string> candidates;
    std::optional<Comparison> comparison;
    // The environment asked for when no comparison is shown (the page reloaded, or opened by
    // address): preselected, and compared only when the page's script asks.
    std::optional<std::string> selected;
};

// Pages. None fails.
std::string projects(const Frame& f, const std::vector<std::string>& notes);
std::string secrets(const Frame& f, const SecretsPage& page);
std::string tokens(const Frame& f, const TokensPage& page);
std::string audit(const Frame& f, const AuditPage& page);
std::string compare(const Frame& f, const ComparePage& page);
// The page shown for a failed request or an unknown path.
std::string problem(const Frame& f, std::string_view message);
// The page served at "/": the script exchanges the link's code for a session.
std::string boot(std::string_view name, std::string_view theme = {});
// The page served to a browser without a valid session.
std::string no_session(std::string_view name, std::string_view theme = {});
// The page served for every page address opened without the page key: nothing of a vault, only
// what the script needs to fetch the page's content with the key and put it in place.
std::string shell(std::string_view name, std::string_view theme = {});

// Frames and fragments. Arguments named `*_markup` are inserted unchanged; every other text is
// escaped.
std::string layout(const Frame& f, std::string_view title, std::string_view crumb_markup,
                   std::string_view body_markup);
std::string standalone(std::string_view name, std::string_view body_markup, bool boot, std::string_view theme = {});
std::string head(std::string_view title, std::string_view name);
std::string crumb(std::string_view path);
std::string tabs(std::string_view env, std::string_view current);
std::string env_head(std::string_view env, const std::optional<proto::api::VaultStatus>& status,
                     std::string_view actions_markup);
// The compact JSON {"env","name","version"} a reveal or copy button carries (not yet escaped).
std::string target(std::string_view env, std::string_view name, std::optional<std::uint64_t> version);
std::string state_card(std::string_view icon_markup, std::string_view title, std::string_view body,
                       std::string_view how_markup);
std::string enter_hint(std::string_view name);
// "just now", "5 min ago", "3 h ago", "2 d ago": the age of a Unix time, now or at `now`.
std::string ago(std::int64_t t);
std::string ago(std::int64_t t, std::int64_t now);
// "1 min", "2 h", "30 d": to the nearest unit, in hours below two days.
std::string span(std::int64_t seconds);
// What a token of this scope decrypts, as the tokens page and the confirmation box word it.
std::string_view decrypts(proto::api::Scope scope);

// The HTML escape: & < > " become entities, nothing else changes.
std::string escape(std::string_view text);

}  // namespace zv::ui::pages
