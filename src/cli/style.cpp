/*
 * Maps styles to terminal escape sequences and decides once, when a Paint is made, whether apply
 * will use them or hand the text back unchanged.
 */
#include "cli/style.hpp"

#include <cstdlib>

namespace zv::cli::style {

std::string_view sequence(Style style) {
    switch (style) {
        case Style::Dim: return "\x1b[2m";
        case Style::Cyan: return "\x1b[36m";
        case Style::Yellow: return "\x1b[33m";
        case Style::Green: return "\x1b[32m";
        case Style::Bold: return "\x1b[1m";
    }
    // Reached just for a value outside the enumerators, since the switch returns for each of the
    // five.
    return "";
}

Paint Paint::for_terminal(bool is_terminal) {
    if (!is_terminal) return Paint(false);
    if (const char* no_colour = std::getenv("NO_COLOR"); no_colour && *no_colour) return Paint(false);
    if (const char* term = std::getenv("TERM"); term && std::string_view(term) == "dumb") return Paint(false);
    return Paint(true);
}

std::string Paint::apply(Style style, std::string_view text) const {
    if (!colour_ || text.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    // For "a\n\nb" this gives styled a, two bare newlines, then styled b. After a trailing newline
    // the last piece is empty and adds nothing.
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!piece.empty()) {
            out += sequence(style);
            out += piece;
            out += k_reset;
        }
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

}  // namespace zv::cli::style
