// The matcher: one pass over the words, descending into a subcommand when its word is met.
// Options of a command are accepted only between its word and its subcommand's word, except the
// global ones, which every command below accepts too; each level keeps its own values.
#include <algorithm>

#include "cli/command_line_match.hpp"
#include "util/text.hpp"

namespace zv::cli::command_line {

namespace {

// A word that reads as an option; "-" alone is a plain word (it often names stdin).
bool looks_like_option(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty value gives one empty piece,
// so the result is never empty. Without a comma, substr(0, npos) takes all that remains.
std::vector<std::string> split_commas(std::string_view value) {
    std::vector<std::string> pieces;
    for (;;) {
        std::size_t comma = value.find(',');
        pieces.emplace_back(value.substr(0, comma));
        if (comma == std::string_view::npos) return pieces;
        value.remove_prefix(comma + 1);
    }
}

std::string join_words(std::span<const ListedWord> words) {
    std::string out;
    for (const ListedWord& w : words) out += (out.empty() ? "" : ", ") + std::string(w.word);
    return out;
}

// Why `value` does not fit the argument's kind, or nothing when it fits.
std::optional<std::string> misfit(const ArgSpec& arg, std::string_view value) {
    switch (arg.kind) {
        case Kind::path:
            if (value.empty()) return fill("invalid value '' for '{}': a path cannot be empty", {arg_display(arg)});
            return std::nullopt;
        case Kind::u64:
            // Only the validity of the number matters here; the parsed result is dropped and the
            // match keeps the text.
            if (!util::text::parse_u64(value))
                return fill("invalid value '{}' for '{}': expected a whole number from 0 to "
                            "18446744073709551615 in decimal digits",
                            {value, arg_display(arg)});
            return std::nullopt;
        case Kind::listed:
            // The comparison is exact, so a listed word in another letter case is refused.
            if (std::ranges::find(arg.words, value, &ListedWord::word) == arg.words.end())
                return fill("invalid value '{}' for '{}' (possible values: {})",
                            {value, arg_display(arg), join_words(arg.words)});
            return std::nullopt;
        case Kind::none:
        case Kind::text:
        case Kind::os_string:
            return std::nullopt;
    }
    return std::nullopt;
}

// Walks the words once, with `pos_` moving only forward. It keeps pointers into the description
// and a view of the words, so both must outlive it. An instance serves for one run, because the
// result is moved out at the end.
class Matcher {
public:
    Matcher(const CommandSpec& top, std::span<const std::string> words) : words_(words) { enter(top); }

    [[nodiscard]] std::expected<Matched, Exit> run() {
        for (;;) {
            auto step = level();
            if (!step) return std::unexpected(std::move(step.error()));
            if (!*step) return std::move(matched_);
        }
    }

private:
    std::span<const std::string> words_;
    std::size_t pos_ = 0;
    std::vector<const CommandSpec*> path_;
    Matched matched_;

    // Keeps `path_` and `matched_` in step, one entry each per level. The push may reallocate
    // `matched_`, so references to an earlier level are invalid afterwards.
    void enter(const CommandSpec& cmd) {
        path_.push_back(&cmd);
        matched_.push_back({cmd.name, {}});
    }

    // The unexpected converts to an expected of whatever value type the caller returns. The usage
    // shown is that of the deepest command in `path_` at the time of the call.
    std::unexpected<Exit> fail(std::string message) const {
        return std::unexpected(Exit{2, Stream::err, render_error(path_, message)});
    }

    bool at_end() const { return pos_ == words_.size(); }

    // The option named `name` here: any of this command's own, else a global one from above.
    const ArgSpec* find_option(std::string_view name) const {
        // Counts from the deepest command upwards, so the nearest match wins. Testing `i` before
        // the decrement ends the loop without wrapping; `i + 1 == size` marks the current command,
        // whose non-global options count too.
        for (std::size_t i = path_.size(); i-- > 0;)
            for (const ArgSpec& a : path_[i]->args)
                if (!a.is_word() && (i + 1 == path_.size() || a.global) && a.long_name() == name) return &a;
        return nullptr;
    }

    // Matches the words of the current command. True: descended into a subcommand; false: done.
    [[nodiscard]] std::expected<bool, Exit> level() {
        const CommandSpec& cmd = *path_.back();
        MatchedLevel& here = matched_.back();
        // With no words left, the user gets the whole help page on stderr with status 2. If
        // options were given but no subcommand, the shorter error after the loop applies instead.
        if (at_end() && cmd.subcommand == Subcommand::required)
            return std::unexpected(Exit{2, Stream::err, render_help(path_)});

        std::vector<const ArgSpec*> positionals;
        const ArgSpec* trailing = nullptr;
        for (const ArgSpec& a : cmd.args) {
            if (a.form == Form::positional) positionals.push_back(&a);
            if (a.form == Form::trailing) trailing = &a;
        }
        std::size_t next_positional = 0;
        auto place = [&](const std::string& word) -> std::expected<void, Exit> {
            if (next_positional == positionals.size()) {
                if (trailing)
                    return fail(fill("unexpected argument '{}'; {} is taken only after '--'",
                                     {word, arg_display(*trailing)}));
                return fail(fill("unexpected argument '{}'", {word}));
            }
            // Positionals fill in declaration order, and the index moves on before the check
            // because a misfit ends the parse anyway.
            const ArgSpec& arg = *positionals[next_positional++];
            if (auto why = misfit(arg, word)) return fail(*why);
            here.values[std::string(arg.id)].push_back(word);
            return {};
        };

        while (!at_end()) {
            const std::string& word = words_[pos_++];
            if (word == "--") {
                // Everything after the separator is a plain word of this command.
                while (!at_end()) {
                    const std::string& rest = words_[pos_++];
                    // A trailing argument takes all the rest unchecked, so `-- ls -l` stores "ls"
                    // and "-l". Without one, the words go to the positionals, which lets a
                    // positional value begin with '-'.
                    if (trailing) {
                        here.values[std::string(trailing->id)].push_back(rest);
                    } else if (auto placed = place(rest); !placed) {
                        return std::unexpected(std::move(placed.error()));
                    }
                }
                break;
            }
            if (looks_like_option(word)) {
                // Help is answered as soon as it is met, so arguments still missing do not matter,
                // but an error in an earlier word has already ended the parse.
                if (word == "-h" || word == "--help") return std::unexpected(Exit{0, Stream::out, render_help(path_)});
                if (!cmd.version.empty() && (word == "-V" || word == "--version"))
                    return std::unexpected(Exit{0, Stream::out, cmd.name + " " + cmd.version + "\n"});
                if (auto taken = option(word, here); !taken) return std::unexpected(std::move(taken.error()));
                continue;
            }
            if (!cmd.subcommands.empty()) {
                // Tested before the lookup, so a described subcommand named "help" could not be
                // reached.
                if (word == "help") return std::unexpected(help_for_subcommands());
                const CommandSpec* sub = cmd.find_subcommand(word);
                if (!sub) return fail(fill(k_unknown_subcommand, {word}));
                // This must come before enter(): afterwards `here` may dangle, and the error would
                // show the subcommand's usage instead of this command's.
                if (auto ok = check_required(cmd, here); !ok) return std::unexpected(std::move(ok.error()));
                enter(*sub);
                return true;
            }
            if (auto placed = place(word); !placed) return std::unexpected(std::move(placed.error()));
        }

        if (cmd.subcommand == Subcommand::required) return fail(std::string(k_missing_subcommand));
        if (auto ok = check_required(cmd, here); !ok) return std::unexpected(std::move(ok.error()));
        return false;
    }

    // Expects `pos_` to be just past `word`, so a separate value is the next word. The value is
    // stored at the level where the option was written, even when a command above declares it.
    [[nodiscard]] std::expected<void, Exit> option(const std::string& word, MatchedLevel& here) {
        const std::size_t eq = word.find('=');
        // Only the first '=' divides: "--out=a=b" is the name "--out" with the value "a=b".
        // Without one, `eq` is npos and the name is the whole word.
        const std::string_view name = std::string_view(word).substr(0, eq);
        const bool joined = eq != std::string::npos;
        // The bare forms are handled before this call, so a match here means something like
        // "--help=x".
        const bool builtin_flag = name == "--help" || (!path_.back()->version.empty() && name == "--version");
        if (builtin_flag) return fail(fill("the flag '{}' takes no value", {name}));

        // Single-dash words skip the lookup and are reported as unknown.
        const ArgSpec* arg = name.starts_with("--") ? find_option(name) : nullptr;
        if (!arg) return fail(fill("unknown option '{}'", {name}));
        const std::string id(arg->id);
        // Duplicates are looked for on this level only, so a global option may be given once
        // before a subcommand's word and once after it.
        if (arg->form != Form::repeatable && here.values.contains(id))
            return fail(fill("the argument '{}' was given more than once", {arg_display(*arg)}));

        if (arg->form == Form::flag) {
            if (joined) return fail(fill("the flag '{}' takes no value", {name}));
            // Creates the entry with an empty list; the presence of the key is what records the
            // flag.
            here.values[id];
            return {};
        }

        std::string value;
        if (joined) {
            // Nothing after the '=' gives an empty value, which is left to the kind check.
            value = word.substr(eq + 1);
        } else if (!at_end() && !looks_like_option(words_[pos_])) {
            // A lone "-" is accepted as a value, but "--" reads as an option and is not consumed.
            value = words_[pos_++];
        } else {
            std::string message = fill("the option '{}' needs a value", {arg_display(*arg)});
            // A word still waiting here was refused for its leading '-', so the message adds the
            // spelling that would accept it.
            if (!at_end())
                message += fill("; a value that begins with '-' is written {}=VALUE", {arg->long_name()});
            return fail(message);
        }
        if (auto why = misfit(*arg, value)) return fail(*why);
        auto& values = here.values[id];
        if (arg->split_commas) {
            // Pieces are appended, so "a,b" followed by a second "c" yields a, b, c in that order.
            std::ranges::move(split_commas(value), std::back_inserter(values));
        } else {
            values.push_back(std::move(value));
        }
        return {};
    }

    // Presence of the key is what counts, so an empty text value satisfies a required argument.
    // The first one missing in declaration order is reported.
    [[nodiscard]] std::expected<void, Exit> check_required(const CommandSpec& cmd, const MatchedLevel& here) const {
        for (const ArgSpec& a : cmd.args)
            if (a.required && !here.values.contains(a.id)) {
                std::string shown = arg_display(a);
                return fail(fill(k_missing_argument, {shown}));
            }
        return {};
    }

    // `help` followed by the words of the subcommand wanted.
    Exit help_for_subcommands() {
        // Remembered to tell whether a subcommand word has followed `help`. From here on only
        // `path_` grows, not `matched_`, which is harmless because each way out returns an Exit.
        const std::size_t depth = path_.size();
        while (!at_end()) {
            const std::string& word = words_[pos_++];
            // `help --help` is about `help` itself; `help env --help` about `env`.
            if (word == "-h" || word == "--help")
                return Exit{0, Stream::out, path_.size() == depth ? render_help_command(path_) : render_help(path_)};
            const CommandSpec* sub = path_.back()->find_subcommand(word);
            // The subcommands found so far are already in `path_`, so the error shows the usage of
            // the last one recognized.
            if (!sub) return fail(fill(k_unknown_subcommand, {word})).error();
            path_.push_back(sub);
        }
        // With no words after `help`, this is the page of the current command.
        return Exit{0, Stream::out, render_help(path_)};
    }
};

}  // namespace

[[nodiscard]] std::expected<Matched, Exit> match(const CommandSpec& top, std::span<const std::string> words) {
    return Matcher(top, words).run();
}

}  // namespace zv::cli::command_line
