/*
 * Answers the tool catalogue and runs single tool calls over vault metadata. A call is matched by
 * name in one static table, and the matched function checks its arguments, opens the vault bound
 * to the requested environment, reads from it and renders the result as indented JSON text.
 * Failures take two paths: arguments that do not fit come back as a BadCall, while an environment
 * that is not configured, cannot be opened or fails to read comes back as ordinary output marked
 * as an error. Between calls the only thing written here is the audit pin, kept after a log
 * verifies and used as the starting point of the next verification.
 */
#include "tools.hpp"

#include <bit>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <set>

#include "vault/audit_report.hpp"
#include "proto/record.hpp"
#include "seal/seal_error.hpp"

namespace zv::mcp {

namespace {

using RawJson = nlohmann::json;
using Run = std::function<std::expected<ToolOutput, BadCall>(const ToolContext&, const RawJson&)>;

// Used when a call gives no limit. The audit_log schema text spells this number out by hand, so
// the two must change together.
constexpr std::uint64_t k_default_audit_rows = 50;
// Bounds the limit argument and is also the maximum published in the schema, so what clients are
// told and what is enforced stay the same.
constexpr std::uint64_t k_max_audit_rows = 1000;
// Floor of size_bucket: every size from 0 to 1024 is shown as 1024, so short values look alike.
// The tool descriptions repeat the number in words.
constexpr std::uint64_t k_smallest_bucket = 1024;
// The most of a client's text that a message repeats.
constexpr std::size_t k_shown_bytes = 64;

// RFC 3339 in UTC, to the second.
std::string iso_time(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The reentrant form is needed because tool calls run on threads of their own, and gmtime
    // would share one static result between them.
    if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return std::to_string(seconds);
    return buf;
}

// The replace handler matters: by default dump throws on a string that is not valid UTF-8, and one
// odd stored name would then fail the whole answer. Bad bytes become U+FFFD instead.
ToolOutput fine(const Json& value) { return ToolOutput{value.dump(2, ' ', false, Json::error_handler_t::replace), false}; }
ToolOutput failed(std::string message) { return ToolOutput{std::move(message), true}; }

// The arguments as the schema allows them: only the named keys, each of its type.
struct Args {
    // Held by reference, so the JSON must outlive this object. It must also be an object, which
    // call_tool checks before any tool runs.
    const RawJson& value;

    // Refuses the first key that is not in the list, so a misspelt optional argument is reported
    // rather than silently ignored. An empty list allows no arguments at all.
    [[nodiscard]] std::expected<void, BadCall> only(std::initializer_list<std::string_view> keys) const {
        for (const auto& [key, v] : value.items()) {
            (void)v;
            bool known = false;
            for (const auto k : keys) known = known || key == k;
            if (!known) return std::unexpected(BadCall{"unknown argument \"" + shown(key) + "\""});
        }
        return {};
    }
    // The result has two layers: the outer one fails on a missing required key or a wrong type,
    // the inner one is empty when an optional key is absent. With required set, success implies a
    // string, which is why callers may write **env without another check. An explicit null counts
    // as a wrong type, not as absent.
    [[nodiscard]] std::expected<std::optional<std::string>, BadCall> text(std::string_view key, bool required) const {
        const auto found = value.find(std::string(key));
        if (found == value.end()) {
            if (required) return std::unexpected(BadCall{"missing argument \"" + std::string(key) + "\""});
            return std::nullopt;
        }
        if (!found->is_string()) return std::unexpected(BadCall{"argument \"" + std::string(key) + "\" must be a string"});
        return found->get<std::string>();
    }
    [[nodiscard]] std::expected<std::optional<bool>, BadCall> flag(std::string_view key) const {
        const auto found = value.find(std::string(key));
        if (found == value.end()) return std::nullopt;
        if (!found->is_boolean()) return std::unexpected(BadCall{"argument \"" + std::string(key) + "\" must be a boolean"});
        return found->get<bool>();
    }
    // Accepts 1 to max. The JSON library stores numbers as floating, unsigned or signed, and each
    // form is checked in its own range before conversion; 2.0 gives 2, while 2.5, 0 and -1 are
    // refused.
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, BadCall> count(std::string_view key, std::uint64_t max) const {
        const auto found = value.find(std::string(key));
        if (found == value.end()) return std::nullopt;
        const std::string bad = "argument \"" + std::string(key) + "\" must be an integer from 1 to " + std::to_string(max);
        if (found->is_number_float()) {
            // JSON Schema counts a number with a zero fraction (2.0) as an integer.
            const double d = found->get<double>();
            // All of this must hold before the cast below, since converting a double that does not
            // fit the integer type is undefined. Integers too large for 64 bits are parsed as
            // doubles, so they are also refused here.
            if (!std::isfinite(d) || std::trunc(d) != d || d < 1 || d > static_cast<double>(max))
                return std::unexpected(BadCall{bad});
            return static_cast<std::uint64_t>(d);
        }
        if (!found->is_number_integer()) return std::unexpected(BadCall{bad});
        if (found->is_number_unsigned()) {
            const auto n = found->get<std::uint64_t>();
            if (n < 1 || n > max) return std::unexpected(BadCall{bad});
            return n;
        }
        const auto n = found->get<std::int64_t>();
        // The test for less than 1 comes first, so that a negative number is never cast to a huge
        // unsigned one.
        if (n < 1 || static_cast<std::uint64_t>(n) > max) return std::unexpected(BadCall{bad});
        return static_cast<std::uint64_t>(n);
    }
};

// Keeps the binding next to its vault so that later read errors can be described in terms of that
// binding. The binding is only referenced and must outlive this object.
struct Opened {
    const Binding& binding;
    token::Vault vault;

    // A failed read of the environment as a tool error, with what to do about it.
    ToolOutput failure(const error::Error& e) const { return failed(binding.describe(e)); }
};

// The vault of the environment argument, or a tool error: one naming the configured paths when
// the argument is none of them.
[[nodiscard]] std::expected<Opened, ToolOutput> open_env(Bindings& bindings, const std::string& env) {
    // Looked up before anything is opened, so a wrong path costs no vault access. The error is a
    // ToolOutput rather than a BadCall, and callers return it as a normal result.
    const Binding* binding = bindings.find(env);
    if (binding == nullptr) {
        std::string known;
        // Joins the paths with commas; the string stays empty when nothing is configured, which
        // selects the other wording below.
        for (const auto& b : bindings.all()) known += (known.empty() ? "" : ", ") + b.path.to_string();
        return std::unexpected(failed("no environment \"" + shown(env) + "\" is configured here" +
                                      (known.empty() ? std::string(" (none is)") : "; configured: " + known) +
                                      "; run `zv mcp setup PROJECT` to serve a project's environments"));
    }
    auto vault = bindings.open(*binding);
    if (!vault) return std::unexpected(failed(vault.error()));
    return Opened{*binding, std::move(*vault)};
}

// Shared by secrets and configs, so both lists have the same shape. The size passes through
// size_bucket: the exact one must not be put here.
Json entry_json(const vault::Entry& e) {
    Json j;
    j["name"] = e.name;
    j["version"] = e.version;
    j["written_at"] = iso_time(e.written_at);
    j["size_at_most"] = size_bucket(e.size);
    j["deleted"] = e.deleted;
    return j;
}

// Builds the schema for the tools that take an environment: env comes first in both the properties
// and the required list, then the tool's own entries. Unknown keys are declared as not allowed,
// matching what Args::only enforces, so a new property must also be added to the key list in its
// tool.
Json env_schema(Json properties, std::vector<std::string> required) {
    Json p;
    p["env"] = {{"type", "string"}, {"description", "An environment path as list_environments shows it, e.g. acme/dev"}};
    for (auto& [k, v] : properties.items()) p[k] = v;
    required.insert(required.begin(), "env");
    return Json{{"type", "object"}, {"properties", p}, {"required", required}, {"additionalProperties", false}};
}

// ---- the tools ----

[[nodiscard]] std::expected<ToolOutput, BadCall> list_environments(const ToolContext& ctx, const RawJson& args) {
    if (auto ok = Args{args}.only({}); !ok) return std::unexpected(ok.error());
    Json list = Json::array();
    for (const auto& b : ctx.bindings.all()) list.push_back(Json{{"env", b.path.to_string()}, {"server", b.server}});
    return fine(Json{{"environments", list}});
}

// Reads secrets and then configs from the same opened vault. If either read fails the whole call
// fails, so a partial list is never passed off as complete.
[[nodiscard]] std::expected<ToolOutput, BadCall> list_names(const ToolContext& ctx, const RawJson& raw) {
    const Args args{raw};
    if (auto ok = args.only({"env", "deleted"}); !ok) return std::unexpected(ok.error());
    auto env = args.text("env", true);
    if (!env) return std::unexpected(env.error());
    auto deleted = args.flag("deleted");
    if (!deleted) return std::unexpected(deleted.error());
    const bool with_deleted = deleted->value_or(false);

    auto opened = open_env(ctx.bindings, **env);
    if (!opened) return opened.error();
    const auto* vault = &opened->vault;
    auto secrets = with_deleted ? vault->list_all() : vault->list();
    if (!secrets) return opened->failure(secrets.error());
    auto configs = with_deleted ? vault->list_configs_all() : vault->list_configs();
    if (!configs) return opened->failure(configs.error());

    Json out;
    out["env"] = **env;
    // Set to an array up front, so an environment without secrets shows [] rather than leaving the
    // key out. Configs are treated the same way.
    out["secrets"] = Json::array();
    for (const auto& e : *secrets) out["secrets"].push_back(entry_json(e));
    out["configs"] = Json::array();
    for (const auto& e : *configs) out["configs"].push_back(entry_json(e));
    return fine(out);
}

// Checks the kind and the name's length before opening the vault, then reads the versions of
// either a secret or a config. The kind defaults to secret, so a config's name given without a
// kind is looked up among the secrets.
[[nodiscard]] std::expected<ToolOutput, BadCall> history(const ToolContext& ctx, const RawJson& raw) {
    const Args args{raw};
    if (auto ok = args.only({"env", "name", "kind"}); !ok) return std::unexpected(ok.error());
    auto env = args.text("env", true);
    if (!env) return std::unexpected(env.error());
    auto name = args.text("name", true);
    if (!name) return std::unexpected(name.error());
    auto kind_text = args.text("kind", false);
    if (!kind_text) return std::unexpected(kind_text.error());
    const std::string kind_word = kind_text->value_or("secret");
    if (kind_word != "secret" && kind_word != "config")
        return std::unexpected(BadCall{"argument \"kind\" must be \"secret\" or \"config\""});
    const auto kind = kind_word == "secret" ? proto::record::RecordKind::Secret : proto::record::RecordKind::Config;
    // No record can have a longer name, so there is nothing to ask a server.
    if ((*name)->size() > seal::k_max_name_len)
        return failed("no record can have that name: record names are at most " +
                      std::to_string(seal::k_max_name_len) + " bytes, and it has " + std::to_string((*name)->size()));

    auto opened = open_env(ctx.bindings, **env);
    if (!opened) return opened.error();
    const auto* vault = &opened->vault;
    auto versions = kind == proto::record::RecordKind::Secret ? vault->history(**name) : vault->config_history(**name);
    if (!versions) return opened->failure(versions.error());
    // An empty history means that the name is unknown under this kind, and is reported as an error
    // instead of an empty list. The name can be repeated in full because its length was bounded
    // above.
    if (versions->empty()) return failed(**env + ": no " + kind_word + " named \"" + **name + "\"");

    Json list = Json::array();
    for (const auto& v : *versions) {
        Json j;
        j["version"] = v.version;
        j["written_at"] = iso_time(v.written_at);
        // A writer this build does not recognise has no typed value, only the word it was stored
        // under. That word is shown with a remark, so one such version does not fail the whole
        // history.
        if (const auto* actor = v.written_by.get())
            j["written_by"] = actor->to_string();
        else
            j["written_by"] = *v.written_by.unknown_word() + " (unknown to this build)";
        j["size_at_most"] = size_bucket(v.size);
        j["deleted"] = v.tombstone;
        list.push_back(std::move(j));
    }
    return fine(Json{{"env", **env}, {"kind", kind_word}, {"name", **name}, {"versions", list}});
}

// Combines a refreshed status with the expiry of the token the vault was opened with. Times that
// do not apply are given as null.
[[nodiscard]] std::expected<ToolOutput, BadCall> vault_status(const ToolContext& ctx, const RawJson& raw) {
    const Args args{raw};
    if (auto ok = args.only({"env"}); !ok) return std::unexpected(ok.error());
    auto env = args.text("env", true);
    if (!env) return std::unexpected(env.error());

    auto opened = open_env(ctx.bindings, **env);
    if (!opened) return opened.error();
    const auto* vault = &opened->vault;
    auto st = vault->refresh_status();
    if (!st) return opened->failure(st.error());

    Json out;
    out["env"] = **env;
    out["vault_id"] = st->vault_id.to_hex();
    out["generation"] = st->generation;
    out["live_configs"] = st->config_count;
    out["created_at"] = iso_time(st->created_at);
    out["last_active_at"] = iso_time(st->last_active_at);
    out["expires_at"] = st->expires_at ? Json(iso_time(*st->expires_at)) : Json(nullptr);
    // Exact use would give away a value's length as the vault grows by one write.
    out["bytes_used_at_most"] = size_bucket(st->bytes_used);
    out["max_vault_bytes"] = st->limits.max_vault_bytes;
    // Unlike the expiry times, this key is left out when the status carries no token list, so a
    // missing count is not mistaken for zero tokens.
    if (st->tokens) out["tokens"] = st->tokens->size();
    const auto token_expiry = vault->expiry().token;
    out["meta_token_expires_at"] = token_expiry ? Json(iso_time(*token_expiry)) : Json(nullptr);
    return fine(out);
}

// Verifies the log first and shows rows only if that succeeds. The order is pin, verify, keep: the
// old pin is read before verification and replaced only afterwards, so a log that fails leaves the
// earlier pin in place.
[[nodiscard]] std::expected<ToolOutput, BadCall> audit_log(const ToolContext& ctx, const RawJson& raw) {
    const Args args{raw};
    if (auto ok = args.only({"env", "limit"}); !ok) return std::unexpected(ok.error());
    auto env = args.text("env", true);
    if (!env) return std::unexpected(env.error());
    auto limit = args.count("limit", k_max_audit_rows);
    if (!limit) return std::unexpected(limit.error());
    const std::uint64_t rows = limit->value_or(k_default_audit_rows);

    auto opened = open_env(ctx.bindings, **env);
    if (!opened) return opened.error();
    const auto* vault = &opened->vault;
    // Verified from the newest head known for the vault (from its first row when there is none),
    // so a log that lost rows since is refused; the rows before that head are shown as context.
    const auto& vault_id = vault->vault_id();
    const auto pinned = ctx.pins.known(vault_id);
    auto report = vault->verify_audit(pinned, rows);
    if (!report) {
        auto failure = opened->failure(report.error());
        if (pinned)
            failure.text += " (this server verified the log up to row " + std::to_string(pinned->seq) +
                            " before; the storage server no longer serves it as verified)";
        return failure;
    }
    // A report may have no head; then nothing is kept and head_seq below is null.
    if (report->head) ctx.pins.keep(vault_id, *report->head);

    Json list = Json::array();
    const auto& entries = report->entries;
    // The report can hold more entries than were asked for, so only the tail is shown: 73 entries
    // with a limit of 50 start at index 23. The comparison comes first because the unsigned
    // subtraction would wrap around with fewer entries than rows.
    const std::size_t from = entries.size() > rows ? entries.size() - static_cast<std::size_t>(rows) : 0;
    for (std::size_t i = from; i < entries.size(); ++i) {
        const auto& e = entries[i];
        Json j;
        j["seq"] = e.seq;
        j["time"] = iso_time(e.ts);
        j["actor"] = e.actor.to_string();
        j["action"] = e.action;
        j["name"] = e.name ? Json(*e.name) : Json(nullptr);
        j["result"] = e.result.to_string();
        list.push_back(std::move(j));
    }
    Json out;
    out["env"] = **env;
    out["verified"] = true;
    out["head_seq"] = report->head ? Json(report->head->seq) : Json(nullptr);
    out["rows"] = list;
    // Verification can succeed and still stop at rows in a format this build does not read. The
    // answer then says where the unverified part begins, or null if that is not known, so that
    // verified above is not read as covering those rows.
    if (report->newer) {
        const auto& [seq, format] = *report->newer;
        out["unverified_from_seq"] = seq ? Json(*seq) : Json(nullptr);
        out["note"] = "rows from there on are in audit row format " + std::to_string(format) +
                      ", newer than this server reads; they are unverified and not shown";
    }
    return fine(out);
}

// One table entry. The texts are views and rely on string literals, which live as long as the
// program. The schema is a function, so it is built when the list is requested rather than stored.
struct Tool {
    std::string_view name;
    std::string_view title;
    std::string_view description;
    std::function<Json()> schema;
    Run run;
};

// Built once on first use, which C++ makes thread-safe for a local static, and not changed
// afterwards, so concurrent calls can read it without a lock. The order here is the order clients
// see.
const std::vector<Tool>& tools() {
    static const std::vector<Tool> all = {
        {"list_environments", "Configured environments",
         "List the environments this server can look at (path and server). It holds a metadata-only token "
         "for each: it can see names, versions, times and audit rows, never a value.",
         [] { return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}; },
         list_environments},
        {"list_names", "Names in an environment",
         "List the names of an environment's secrets and configs with their latest version, time of writing "
         "and stored size, rounded up to a power of two of at least 1024 bytes. Values and their lengths are "
         "never shown.",
         [] {
             return env_schema(Json{{"deleted",
                                     {{"type", "boolean"},
                                      {"description", "Also list names whose latest version deletes them"}}}},
                               {});
         },
         list_names},
        {"history", "Version history of a name",
         "List every version of one secret or config: version number, time, who wrote it, stored size (rounded "
         "up to a power of two of at least 1024 bytes) and whether the version deletes the record. Values and "
         "their lengths are never shown.",
         [] {
             return env_schema(Json{{"name", {{"type", "string"}, {"description", "The secret's or config's name"}}},
                                    {"kind",
                                     {{"type", "string"},
                                      {"enum", {"secret", "config"}},
                                      {"description", "secret (the default) or config"}}}},
                               {"name"});
         },
         history},
        {"vault_status", "Vault status",
         "Show what the server reports about an environment's vault: vault id, generation, live configs, "
         "creation, last activity, expiry and storage use (rounded up to a power of two).",
         [] { return env_schema(Json::object(), {}); },
         vault_status},
        {"audit_log", "Recent audit rows",
         "Verify an environment's audit chain and show its newest rows: sequence number, time, actor, "
         "action, name and result. The verified head is kept, so a log that later loses rows fails to verify.",
         [] {
             return env_schema(Json{{"limit",
                                     {{"type", "integer"},
                                      {"minimum", 1},
                                      {"maximum", k_max_audit_rows},
                                      {"description", "How many of the newest rows to show (default 50)"}}}},
                               {});
         },
         audit_log},
    };
    return all;
}

}  // namespace

// Each tool carries the same annotations, so a tool that changes something, or reaches beyond the
// configured servers, could not be added without making them part of the table entry.
Json tool_list() {
    Json list = Json::array();
    for (const auto& t : tools()) {
        list.push_back(Json{{"name", t.name},
                            {"title", t.title},
                            {"description", t.description},
                            {"inputSchema", t.schema()},
                            {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}});
    }
    return list;
}

// Text of up to 64 bytes is returned whole. Longer text is cut at or just before byte 64: if a
// three-byte character fills bytes 62 to 64, the cut moves back to 62 and that character is left
// out entirely, keeping valid UTF-8 valid.
std::string shown(std::string_view input) {
    if (input.size() <= k_shown_bytes) return std::string(input);
    std::size_t cut = k_shown_bytes;
    // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
    return std::string(input.substr(0, cut)) + "… (" + std::to_string(input.size()) + " bytes)";
}

// Examples: 0 and 1024 give 1024, 1025 and 2048 give 2048, and 3000 gives 4096.
std::uint64_t size_bucket(std::uint64_t size) {
    if (size <= k_smallest_bucket) return k_smallest_bucket;
    // Must come before bit_ceil, whose behaviour is undefined when the next power of two does not
    // fit in 64 bits.
    if (size > (std::uint64_t{1} << 63)) return std::uint64_t{1} << 63;
    return std::bit_ceil(size);
}

// Finds the tool first, so an unknown name is reported even when the arguments are malformed too.
// The published schema is not evaluated here; each tool checks its own keys and types.
[[nodiscard]] std::expected<ToolOutput, BadCall> call_tool(const ToolContext& context, std::string_view name,
                                             const RawJson& arguments) {
    for (const auto& t : tools()) {
        if (t.name != name) continue;
        // The tools rely on this. An empty array or null has no keys to refuse and would otherwise
        // pass for a call without arguments; such a call must bring an empty object.
        if (!arguments.is_object()) return std::unexpected(BadCall{"the arguments must be an object"});
        return t.run(context, arguments);
    }
    return std::unexpected(BadCall{"unknown tool \"" + shown(name) + "\""});
}

}  // namespace zv::mcp
