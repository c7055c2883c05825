/*
 * Decides which environment a command works on: the explicit option first, then an environment
 * variable, then the nearest project file at or above the working directory. The first source that
 * supplies a value settles it, and a malformed path there is an error, not a reason to try the
 * next one. An empty or non-UTF-8 variable counts as absent. Whatever the source, the text goes
 * through `parse`, which names that source in its error.
 */
#include "cli/select.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/files.hpp"

#include "state/toml.hpp"
#include "util/text.hpp"

namespace zv::cli::select {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_not_a_path = "{}: {} is not an environment path: {}";
constexpr std::string_view k_nothing_selected =
    "no environment selected: pass --env <path>, set {}, or add a {} with env = \"project/env\"";
constexpr std::string_view k_only_env =
    "{} may contain only `env`; it contains `{}`, which {} refuses (a repository cannot redirect {} or change "
    "its settings)";
constexpr std::string_view k_no_env = "{} does not set env";
constexpr std::string_view k_env_not_string = "{}: env must be a string like \"acme/dev\"";

[[nodiscard]] std::expected<std::string, util::ErrorChain> read_text(const fs::path& file) {
    const std::string layer = "reading " + file.string();
    auto bytes = platform::files::read_file(file);
    if (!bytes) return std::unexpected(util::ErrorChain::io(bytes.error()).context(layer));
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!util::text::is_utf8(text)) return std::unexpected(util::ErrorChain(std::string(util::text::k_file_not_utf8)).context(layer));
    return text;
}

}  // namespace

[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> parse(std::string_view source, std::string_view text) {
    auto path = proto::path::EnvPath::parse(text);
    if (!path) return std::unexpected(util::ErrorChain(util::text::fill(k_not_a_path, {source, proto::path::quote(text), path.error().message()})));
    return std::move(*path);
}

// From /a/b it tries /a/b, /a and then /. The root has no relative part, which ends the loop;
// without that test it would spin, since the parent of / is / itself. `stat` follows symbolic
// links, so a link to a regular file matches, while a directory of that name or a failed `stat` is
// passed over.
std::optional<fs::path> find_upward(const fs::path& start, std::string_view name) {
    fs::path dir = start;
    for (;;) {
        const fs::path candidate = dir / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        if (!dir.has_relative_path()) return std::nullopt;
        dir = dir.parent_path();
    }
}

[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> read_project_file(const home::Brand& brand, const fs::path& file) {
    const std::string shown = file.string();
    auto text = read_text(file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = state::parse_document(*text);
    if (!doc) return std::unexpected(util::ErrorChain(state::one_line(shown, state::render_fault(*text, doc.error()))));

    // Any top-level key besides `env` refuses the whole file, even when `env` itself is valid.
    // Sorting fixes which key the message names: with `url` and `token` both present, it is
    // `token`.
    std::vector<std::string> keys;
    for (const auto& [key, value] : *doc) keys.emplace_back(key.str());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
        if (key != "env")
            return std::unexpected(util::ErrorChain(util::text::fill(k_only_env, {shown, key, brand.name, brand.name})));

    const toml::node* env = doc->get("env");
    if (env == nullptr) return std::unexpected(util::ErrorChain(util::text::fill(k_no_env, {shown})));
    // A value of another type, such as env = 5, is refused here and not turned into text.
    const auto value = env->value<std::string>();
    if (!env->is_string() || !value) return std::unexpected(util::ErrorChain(util::text::fill(k_env_not_string, {shown})));
    return parse(shown, *value);
}

[[nodiscard]] std::expected<proto::path::EnvPath, util::ErrorChain> selected_env(const home::Brand& brand, const std::optional<std::string>& env) {
    if (env) return parse("--env", *env);

    // The variable's name is the brand's prefix followed by ENV, so a prefix of "X_" reads X_ENV;
    // the same name appears in the error when nothing is selected.
    const std::string var = std::string(brand.env_prefix) + "ENV";
    if (const char* v = std::getenv(var.c_str()); v != nullptr && *v != '\0' && util::text::is_utf8(v)) return parse(var, v);

    // The error-code overload reports an unreadable or deleted working directory as an ordinary
    // error instead of throwing.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(util::ErrorChain::io(ec));
    const auto file = find_upward(cwd, brand.project_file);
    if (!file) return std::unexpected(util::ErrorChain(util::text::fill(k_nothing_selected, {var, brand.project_file})));
    return read_project_file(brand, *file);
}

}  // namespace zv::cli::select
