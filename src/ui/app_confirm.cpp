// Changes that need a y in the terminal: the asking, the box, the answer, the lapse, the outcomes.
#include <algorithm>

#include "cli/context.hpp"
#include "ui/app.hpp"
#include "proto/codec.hpp"
#include "ui/app_body.hpp"
#include "cli/display.hpp"

namespace zv::ui::app {

namespace {

// Ten columns: the eight of "HH:MM:SS" and two spaces, so the later lines of a box start under its
// corner.
constexpr std::string_view k_indent = "          ";

std::string joined(const std::vector<proto::path::EnvPath>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += ", ";
        out += p.to_string();
    }
    return out;
}

}  // namespace

// Checks a requested change, prints the box in the terminal and parks the change in pending_;
// nothing is carried out here. Every refusal returns before pending_, outcomes_ and next_ are
// touched, so a bad request neither replaces a waiting confirmation nor uses up an id.
Route App::ask(std::string_view route, const web::Req& req) {
    std::optional<proto::path::EnvPath> path;
    // Rotate holds no data, so the rotate branch leaves this as it is; the other three replace it.
    decltype(Pending::action) action = Pending::Rotate{};
    std::vector<std::string> lines;
    std::string verb;

    if (route == "/api/mint") {
        auto b = body::read_mint(req);
        if (!b) return std::unexpected(refused(b.error()));
        auto p = parse_env(b->env);
        if (!p) return std::unexpected(std::move(p.error()));
        if (auto ok = may_change(*p, false); !ok) return std::unexpected(std::move(ok.error()));
        auto scope = proto::api::Scope::parse(b->scope);
        if (!scope) return std::unexpected(util::ErrorChain("a scope is meta, append, read, admin, config or config-write"));
        std::uint64_t ttl = 0;
        if (b->ttl) {
            auto parsed = cli::display::parse_ttl(*b->ttl);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            ttl = *parsed;
        }
        path = *p;
        action = Pending::Mint{*scope, ttl};
        lines.push_back("mint a token for " + p->to_string());
        lines.push_back("  scope     " + std::string(scope->word()) + " · decrypts " + std::string(pages::decrypts(*scope)));
        lines.push_back("  expires   " +
                        (ttl == 0 ? std::string("the server's default") : "in " + pages::span(static_cast<std::int64_t>(ttl))));
        verb = "mint it";
    } else if (route == "/api/revoke") {
        auto b = body::read_revoke(req);
        if (!b) return std::unexpected(refused(b.error()));
        auto p = parse_env(b->env);
        if (!p) return std::unexpected(std::move(p.error()));
        if (auto ok = may_change(*p, false); !ok) return std::unexpected(std::move(ok.error()));
        std::optional<proto::ids::TokenId> id;
        // A wrong length and unreadable hexadecimal both leave id empty and so share one refusal.
        if (b->id.size() == 32)
            if (auto read = proto::ids::TokenId::from_hex(b->id)) id = *read;
        if (!id) return std::unexpected(util::ErrorChain("a token id is 32 hexadecimal characters"));
        // Opened only to look the token up: its scope decides whether the revocation must also
        // rotate, and the box has to say so before the owner answers.
        auto env = open(*p);
        if (!env) return std::unexpected(std::move(env.error()));
        auto tokens = env->tokens();
        if (!tokens) return std::unexpected(util::ErrorChain(std::move(tokens.error())));
        const auto found = std::find_if(tokens->begin(), tokens->end(),
                                        [&](const owner::env::TokenInfo& t) { return t.token_id == *id; });
        if (found == tokens->end())
            return std::unexpected(util::ErrorChain(p->to_string() + " has no token " + short_id(b->id)));
        const auto* known = found->scope.get();
        // Only a token known to be Meta is revoked without a rotation. A scope word this program
        // does not know leaves known null and counts as needing one.
        const bool rotate = known == nullptr || known->value() != proto::api::Scope::Meta;
        const std::string scope_word = known != nullptr ? std::string(known->word()) : *found->scope.unknown_word();
        close(std::move(*env));
        path = *p;
        action = Pending::Revoke{*id, rotate};
        lines.push_back("revoke " + scope_word + " token " + short_id(b->id) + " in " + p->to_string());
        if (rotate)
            lines.push_back("  and rotate " + p->to_string() + ": the token's keys open and sign nothing afterwards");
        verb = "revoke it";
    } else if (route == "/api/rotate") {
        auto b = body::read_env(req);
        if (!b) return std::unexpected(refused(b.error()));
        auto p = parse_env(b->env);
        if (!p) return std::unexpected(std::move(p.error()));
        if (auto ok = may_change(*p, false); !ok) return std::unexpected(std::move(ok.error()));
        path = *p;
        lines.push_back("rotate " + p->to_string() + ": re-encrypt it under fresh keys, and reseal every token");
        verb = "rotate it";
    } else {
        // Any route not named above is read as a delete, so this must be called for the four
        // confirmed changes only.
        auto b = body::read_path(req);
        if (!b) return std::unexpected(refused(b.error()));
        auto p = parse_env(b->path);
        if (!p) return std::unexpected(std::move(p.error()));
        if (auto known = owner_.require_known(*p); !known) return std::unexpected(util::ErrorChain(std::move(known.error())));
        // Asked for the whole subtree, since a recursive delete reaches the environments below.
        if (auto ok = may_change(*p, true); !ok) return std::unexpected(std::move(ok.error()));
        auto project = owner_.state().project(*p);
        if (!project) return std::unexpected(util::ErrorChain(std::move(project.error())));
        const auto below = (*project)->descendants(*p);
        // With environments below and no recursive flag the request is refused and they are named;
        // with none below the flag makes no difference.
        if (!below.empty() && !b->recursive)
            return std::unexpected(
                util::ErrorChain(p->to_string() + " has environments below it (" + joined(below) + "); delete those first"));
        path = *p;
        action = Pending::Delete{b->recursive};
        lines.push_back("delete " + p->to_string() + " and its vault: every secret and token in it is gone");
        verb = "delete it";
    }

    // Counts up from 1 and is not reset by forget, so an id held by a page of an ended session
    // cannot match a later confirmation.
    const std::uint64_t id = next_++;
    // Goes to the terminal and to the page and is kept nowhere: the owner compares the two by eye.
    const std::string code = web::random_code();
    std::string rule;
    // The line character takes several bytes in UTF-8, so it is appended as text and not repeated
    // as a char.
    for (int i = 0; i < 44; ++i) rule += "─";
    say(app::clock(time.unix_seconds()) + "  ┌─ confirm " + rule);
    for (const auto& line : lines) say(std::string(k_indent) + "│  " + line);
    say(std::string(k_indent) + "│  code      " + code + "   the browser must show the same code");
    say(std::string(k_indent) + "└─ " + verb + "? [y/N]");

    // Each branch above has set path by now. The instant stored here is the one lapse measures
    // from.
    pending_ = Pending{*path, now(), action, id};
    // Recorded at once, so confirm_outcome can find the id before the terminal has answered.
    outcomes_[id] = Outcome{Outcome::State::Waiting, {}};

    json::Value answer = json::Value::object();
    answer["code"] = code;
    answer["confirm"] = id;
    return web::Resp::json(202, answer);
}

// Only a lone y or Y, after trimming, confirms. An empty line, "n" or even "yes" cancels, and a
// line typed while nothing waits is ignored.
void App::answer(std::string_view line) {
    if (!pending_) return;
    Pending pending = std::move(*pending_);
    // Moving out of an optional leaves it engaged, so it is emptied by hand. That happens before
    // the action runs, so one confirmation cannot be answered twice.
    pending_.reset();
    line = proto::codec::trim_white_space(line);
    if (line == "y" || line == "Y") {
        carry_out(std::move(pending));
        return;
    }
    outcomes_[pending.id] = Outcome{Outcome::State::Cancelled, {}};
    say(std::string(k_indent) + "└─ not confirmed; nothing was changed");
}

// Runs the confirmed action. Each branch yields an Outcome or an error, and the code after the
// visit prints it and files it under the confirmation's id, so the page and the terminal tell the
// same story.
void App::carry_out(Pending pending) {
    const std::string path = pending.path.to_string();
    std::expected<Outcome, util::ErrorChain> result = std::visit(
        [&](const auto& action) -> std::expected<Outcome, util::ErrorChain> {
            using A = std::decay_t<decltype(action)>;
            // A rekey may have begun while the terminal was asked.
            if (auto ok = may_change(pending.path, std::is_same_v<A, Pending::Delete>); !ok)
                return std::unexpected(std::move(ok.error()));
            // The test must be made at compile time: the body is compiled once per action type,
            // and action.scope exists only in Mint.
            if constexpr (std::is_same_v<A, Pending::Mint>) {
                auto env = open(pending.path);
                if (!env) return std::unexpected(std::move(env.error()));
                auto minted = env->mint(action.scope, action.ttl, {});
                // Closed before the result is looked at, so a failed mint passes through close as
                // well.
                close(std::move(*env));
                if (!minted) return std::unexpected(util::ErrorChain(std::move(minted.error())));
                const std::string id = minted->token_id.to_hex();
                Handover h{pending.path, std::move(minted->token), id, pending.id};
                // A token from an earlier mint that was not taken is destroyed first; only the
                // latest one waits for the page.
                handover_.reset();
                handover_ = std::move(h);
                // The message names the token by the first 8 characters of its id. The token
                // itself stays in handover_ and reaches neither the log nor outcomes_.
                return Outcome{Outcome::State::Handover,
                               "minted " + std::string(action.scope.word()) + " token " + short_id(id) + " for " + path +
                                   ", expiring " + cli::display::fmt_time(minted->expires_at) + "; take it from the page"};
            } else if constexpr (std::is_same_v<A, Pending::Revoke>) {
                auto env = open(pending.path);
                if (!env) return std::unexpected(std::move(env.error()));
                // The rotate flag was settled in ask from the token's scope, so what happens is
                // what the box announced.
                auto revoked = env->revoke(action.id, action.rotate);
                // Kept whatever the outcome: the revocation, and the new generation after a rotation.
                close(std::move(*env));
                if (!revoked) return std::unexpected(util::ErrorChain(std::move(revoked.error())));
                const std::string id8 = short_id(action.id.to_hex());
                // Set when a rotation took place; the advice to change values is given only then.
                if (revoked->rotated_to)
                    return Outcome{Outcome::State::Done, "revoked token " + id8 + " and rotated " + path +
                                                             " to generation " + std::to_string(*revoked->rotated_to) +
                                                             "; change any value you think its holder read"};
                return Outcome{Outcome::State::Done, "revoked token " + id8 + " in " + path};
            } else if constexpr (std::is_same_v<A, Pending::Rotate>) {
                auto env = open(pending.path);
                if (!env) return std::unexpected(std::move(env.error()));
                auto generation = env->vault.rotate();
                close(std::move(*env));
                if (!generation) return std::unexpected(util::ErrorChain(std::move(generation.error())));
                return Outcome{Outcome::State::Done,
                               "rotated " + path + " to generation " + std::to_string(*generation)};
            } else {
                // The owner engine removes by path, so nothing is opened here. The message lists
                // the paths it reports as removed, which can be several after a recursive delete.
                auto removed = owner_.env_remove(pending.path, action.recursive);
                if (!removed) return std::unexpected(util::ErrorChain(std::move(removed.error())));
                return Outcome{Outcome::State::Done, "deleted " + joined(removed->removed)};
            }
        },
        pending.action);
    if (result) {
        say(std::string(k_indent) + "└─ done: " + result->message);
        outcomes_[pending.id] = std::move(*result);
    } else {
        const std::string text = cli::context::render_error(result.error(), brand_);
        say(std::string(k_indent) + "└─ failed: " + text);
        outcomes_[pending.id] = Outcome{Outcome::State::Failed, text};
    }
}

// An age exactly equal to timings_.confirm is still in time; only a longer one lapses. The outcome
// stays under its id, so the page learns why nothing happened.
void App::lapse() {
    if (!pending_ || now() - pending_->started <= timings_.confirm) return;
    const std::uint64_t id = pending_->id;
    pending_.reset();
    outcomes_[id] = Outcome{Outcome::State::Lapsed, {}};
    say(std::string(k_indent) + "└─ no answer: the request lapsed, and nothing was changed");
}

// Drops whatever belonged to the session: the waiting confirmation, the untaken token, the unseen
// comparison and the outcomes. No Cancelled is recorded, because outcomes_ is emptied too and a
// later question about an old id gets a 404.
void App::forget() {
    if (pending_) {
        pending_.reset();
        say(std::string(k_indent) + "└─ the session ended: the request was cancelled");
    }
    handover_.reset();
    compare_view_.reset();
    outcomes_.clear();
}

Route App::cancel_route(const web::Req& req) {
    auto b = body::read_hand(req);
    if (!b) return std::unexpected(refused(b.error()));
    // The page closed its dialog before the terminal answered: a later y must not act for a page
    // that no longer waits (a minted token would wait for a page that can never take it).
    if (pending_ && pending_->id == b->confirm) {
        pending_.reset();
        outcomes_[b->confirm] = Outcome{Outcome::State::Cancelled, {}};
        say(std::string(k_indent) + "└─ not confirmed: the page closed the request; nothing was changed");
    }
    // The answer is the same when nothing matched: closing a dialog whose request was already
    // answered or has lapsed is no error, and its recorded outcome stands.
    json::Value ok = json::Value::object();
    ok["ok"] = true;
    return web::Resp::json(200, ok);
}

}  // namespace zv::ui::app
