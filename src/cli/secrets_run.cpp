// run and export: many secrets at once, into a program's environment or into a text.
#include <map>
#include <optional>

#include "util/private_files.hpp"
#include "cli/secrets.hpp"
#include "platform/exec.hpp"
#include "util/text.hpp"

namespace zv::cli::secrets {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_u_escape(crypto::Secret& out, char32_t cp) {
    static constexpr char k_hex[] = "0123456789abcdef";
    const char esc[6] = {'\\', 'u', k_hex[(cp >> 12) & 0xF], k_hex[(cp >> 8) & 0xF], k_hex[(cp >> 4) & 0xF], k_hex[cp & 0xF]};
    out.append(std::string_view(esc, 6));
}

// Characters a YAML reader refuses raw (DEL, the C1 controls, the byte order mark, U+FFFE and
// U+FFFF) or reads as line breaks (U+0085, U+2028, U+2029): escaped in its double-quoted form.
bool yaml_escapes(char32_t cp) {
    return cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
           cp == 0xFFFF;
}

// RFC 8259 string form, as the JSON writer produces it: only what must be escaped is. For YAML,
// which reads this form as a double-quoted scalar, also what YAML forbids or takes for a line
// break. The text is UTF-8.
void append_json_string(crypto::Secret& out, std::string_view s, bool yaml = false) {
    out.append("\"");
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (u < 0x20) {
                    append_u_escape(out, u);
                    break;
                }
                const std::size_t len = u < 0x80 ? 1 : u < 0xE0 ? 2 : u < 0xF0 ? 3 : 4;
                const std::string_view unit = s.substr(i, len);
                if (yaml) {
                    char32_t cp = len == 1 ? u : len == 2 ? u & 0x1F : len == 3 ? u & 0x0F : u & 0x07;
                    for (const char more : unit.substr(1)) cp = (cp << 6) | (static_cast<unsigned char>(more) & 0x3F);
                    if (yaml_escapes(cp)) {
                        append_u_escape(out, cp);
                        i += unit.size();
                        continue;
                    }
                }
                out.append(unit);
                i += unit.size();
                continue;
        }
        ++i;
    }
    out.append("\"");
}

// Names through which a variable makes a program run code of the variable's choosing, so a holder of
// a write-only token could run code here. The anchors: what sudo strips even without env_reset and
// what the dynamic loader ignores in secure-execution mode; then the documented option and start-up
// variables of the common interpreters and shells, and the variables that name a command to run.
constexpr std::string_view k_runs_code_prefixes[] = {
    "LD_",         // the dynamic loader: preload, audit, search paths
    "MALLOC_",     // the C library's allocator switches (MALLOC_TRACE writes a file)
    "PYTHON",      // PYTHONPATH, PYTHONSTARTUP, PYTHONWARNINGS (imports a module), PYTHONBREAKPOINT...
    "PERL5",       // PERL5OPT, PERL5LIB, PERL5DB
    "RUBY",        // RUBYOPT, RUBYLIB
    "BASH_FUNC_",  // exported shell functions
    "GIT_",        // GIT_SSH_COMMAND, GIT_EDITOR, GIT_CONFIG_*, GIT_DIR...
};
constexpr std::string_view k_runs_code_names[] = {
    // The C library and the loader in secure-execution mode.
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH", "NIS_PATH", "NLSPATH",
    "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR", "TZDIR",
    // What sudo strips besides: locale and terminal descriptions, shell and interpreter start-up.
    "PATH_LOCALE", "TERMINFO", "TERMINFO_DIRS", "TERMPATH", "TERMCAP", "IFS", "CDPATH", "ENV", "BASH_ENV", "PS4",
    "GLOBIGNORE", "BASHOPTS", "SHELLOPTS", "FPATH", "NULLCMD", "READNULLCMD", "ZDOTDIR", "TMPPREFIX", "PERLLIB",
    "PERLIO_DEBUG", "JAVA_TOOL_OPTIONS",
    // Interactive shells' prompts and prompt command, expanded or run before each prompt.
    "PROMPT_COMMAND", "PS0", "PS1", "PS2", "PS3",
    // Node and Java options and search paths.
    "NODE_OPTIONS", "NODE_PATH", "NODE_REPL_EXTERNAL_MODULE", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH",
    // Commands and programs that other programs start.
    "PATH", "SHELL", "BROWSER", "EDITOR", "VISUAL", "PAGER", "MANPAGER", "LESSOPEN", "LESSCLOSE", "SSH_ASKPASS",
};

// A prefix covers names that steer nothing (GIT_TOKEN), so the warning says which rule left a name out.
constexpr std::string_view k_steers =
    "warning: {}: {} {} steer the programs `{} run` starts, so it is not taken from the vault; skipped "
    "(set it in the environment you start `{} run` from if you need it)";

// The listed prefix the name begins with, or nothing.
std::optional<std::string_view> listed_prefix(std::string_view name) {
    for (const auto prefix : k_runs_code_prefixes)
        if (name.starts_with(prefix)) return prefix;
    return std::nullopt;
}

util::ErrorChain not_utf8(std::string_view label, std::string_view name) {
    return util::ErrorChain(util::text::fill("{}: {} is not UTF-8 text, so it cannot be exported", {label, name}));
}

}  // namespace

bool runs_code(std::string_view name) {
    if (listed_prefix(name)) return true;
    for (const auto word : k_runs_code_names)
        if (name == word) return true;
    return false;
}

bool is_env_name(std::string_view name) {
    if (name.empty() || !(is_letter(name[0]) || name[0] == '_')) return false;
    for (const char c : name.substr(1))
        if (!(is_letter(c) || is_digit(c) || c == '_')) return false;
    return true;
}

[[nodiscard]] std::expected<vault::SecretSet, error::Error> readable(const Opened& opened, const std::vector<std::string>& only) {
    if (only.empty()) return opened.vault().readable(std::nullopt);
    return opened.vault().readable(only);
}

[[nodiscard]] std::expected<crypto::Secret, util::ErrorChain> export_text(const vault::SecretSet& set, command_line::Format format,
                                                      std::string_view label) {
    crypto::Secret out;
    switch (format) {
        case command_line::Format::dotenv:
            for (const auto& s : set) {
                if (!is_env_name(s.name))
                    return std::unexpected(
                        util::ErrorChain(util::text::fill("{}: {} is not a valid dotenv name", {label, s.name})));
                if (!util::text::is_utf8(s.value.str())) return std::unexpected(not_utf8(label, s.name));
                out.append(s.name);
                out.append("=\"");
                // A shell sourcing the file expands "$" and backticks inside double quotes, and
                // takes a backslash before either, '"' or a backslash as that character alone.
                for (const char c : s.value.str()) {
                    switch (c) {
                        case '\n': out.append("\\n"); break;
                        case '"': out.append("\\\""); break;
                        case '$': out.append("\\$"); break;
                        case '`': out.append("\\`"); break;
                        case '\\': out.append("\\\\"); break;
                        default: out.append(std::string_view(&c, 1));
                    }
                }
                out.append("\"\n");
            }
            break;
        case command_line::Format::json: {
            for (const auto& s : set)
                if (!util::text::is_utf8(s.value.str())) return std::unexpected(not_utf8(label, s.name));
            // Members in ascending byte order of their names.
            std::map<std::string_view, const vault::SecretValue*> sorted;
            for (const auto& s : set) sorted.insert_or_assign(s.name, &s);
            out.append("{");
            bool first = true;
            for (const auto& [name, s] : sorted) {
                out.append(first ? "\n  " : ",\n  ");
                first = false;
                append_json_string(out, name);
                out.append(": ");
                append_json_string(out, s->value.str());
            }
            out.append(sorted.empty() ? "}\n" : "\n}\n");
            break;
        }
        case command_line::Format::yaml:
            for (const auto& s : set) {
                if (!util::text::is_utf8(s.value.str())) return std::unexpected(not_utf8(label, s.name));
                append_json_string(out, s.name, true);
                out.append(": ");
                append_json_string(out, s.value.str(), true);
                out.append("\n");
            }
            break;
    }
    return out;
}

namespace {

struct Read {
    std::string label;
    vault::SecretSet set;
};

// The target's readable secrets, with the target's work (saving pins in owner mode) done.
[[nodiscard]] std::expected<Read, util::ErrorChain> read_for(const context::Context& ctx, const std::optional<std::string>& env,
                                         const std::vector<std::string>& only) {
    auto target = Target::select(ctx, env);
    if (!target) return std::unexpected(std::move(target.error()));
    auto opened = target->open();
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::string label = opened->label();
    auto set = readable(*opened, only);
    if (!set) return std::unexpected(util::ErrorChain(std::move(set.error())));
    if (auto ok = target->done(std::move(*opened)); !ok) return std::unexpected(std::move(ok.error()));
    return Read{std::move(label), std::move(*set)};
}

}  // namespace

Result run(const context::Context& ctx, const std::optional<std::string>& env,
           const std::vector<command_line::OsString>& command, const std::vector<std::string>& only) {
    if (command.empty()) return std::unexpected(util::ErrorChain("no command to run"));
    auto read = read_for(ctx, env, only);
    if (!read) return std::unexpected(std::move(read.error()));
    const std::string& label = read->label;

    std::vector<std::pair<std::string, crypto::Secret>> vars;
    for (auto& s : read->set) {
        const bool has_zero = s.value.str().find('\0') != std::string_view::npos;
        if (is_env_name(s.name) && !has_zero && runs_code(s.name)) {
            const auto prefix = listed_prefix(s.name);
            const std::string why =
                prefix ? util::text::fill("begins with {}, like names that can", {*prefix}) : std::string("can");
            ctx.say(util::text::fill(k_steers, {label, s.name, why, ctx.brand.name, ctx.brand.name}));
        } else if (is_env_name(s.name) && !has_zero) {
            vars.emplace_back(s.name, std::move(s.value));
        } else {
            ctx.say(util::text::fill("warning: {}: {} cannot be an environment variable; skipped", {label, s.name}));
        }
    }
    read->set.clear();
    const std::error_code failed = platform::exec::replace(command, vars);
    vars.clear();
    return std::unexpected(util::ErrorChain::io(failed).context("could not run " + command.front()));
}

Result export_secrets(const context::Context& ctx, const std::optional<std::string>& env, command_line::Format format,
               const std::optional<std::filesystem::path>& out, bool force, const std::vector<std::string>& only) {
    auto read = read_for(ctx, env, only);
    if (!read) return std::unexpected(std::move(read.error()));
    const std::string& label = read->label;

    // The set's values are Secret buffers and the text is one too: both are wiped on every path.
    auto body = export_text(read->set, format, label);
    if (!body) return std::unexpected(std::move(body.error()));
    if (!out) return ctx.out(body->str());
    if (auto ok = util::private_files::create_private(*out, body->view(), force, "pass --force to replace it"); !ok) return ok;
    ctx.say(util::text::fill("wrote {} secrets from {} to {} (mode 0600)",
                       {std::to_string(read->set.size()), label, out->string()}));
    return {};
}

}  // namespace zv::cli::secrets
