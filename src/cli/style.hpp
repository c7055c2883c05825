#pragma once
// Terminal colour: whether to use it, and the five styles wrapped around text.
#include <string>
#include <string_view>

namespace zv::cli::style {

enum class Style { Dim, Cyan, Yellow, Green, Bold };

// The Select Graphic Rendition sequence of a style, and the reset.
std::string_view sequence(Style style);
inline constexpr std::string_view k_reset = "\x1b[0m";

class Paint {
public:
    explicit Paint(bool colour) : colour_(colour) {}
    // Colour only on a terminal, with NO_COLOR unset or empty and TERM other than "dumb".
    static Paint for_terminal(bool is_terminal);

    bool colour() const { return colour_; }
    // Wraps every non-empty line in the style and a reset, so no line break falls inside a
    // styled stretch; the text unchanged without colour.
    std::string apply(Style style, std::string_view text) const;

private:
    bool colour_;
};

}  // namespace zv::cli::style
