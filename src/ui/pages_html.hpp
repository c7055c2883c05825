#pragma once
// What the page renderers share: one growing buffer that escapes text as it goes, the icons, and
// compact JSON for data attributes.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::ui::pages::html {

class Html {
public:
    // Markup, appended unchanged.
    Html& raw(std::string_view markup) {
        out_ += markup;
        return *this;
    }
    // Text, escaped.
    Html& text(std::string_view s);
    template <std::integral T>
    Html& num(T n) {
        out_ += std::to_string(n);
        return *this;
    }
    // `open` is a whole start tag such as `<div class="ct">`; `close` the tag's name.
    Html& el(std::string_view open, std::string_view close, std::string_view content) {
        raw(open).text(content);
        out_ += "</";
        out_ += close;
        out_ += '>';
        return *this;
    }
    // A table cell whose text may be cut short: focusable, so the whole text shows on hover and on
    // keyboard focus (the style sheet opens it), and in its title.
    Html& clip(std::string_view classes, std::string_view content) {
        raw(classes.empty() ? std::string_view("<div") : std::string_view(R"(<div class=")"));
        if (!classes.empty()) raw(classes).raw("\"");
        // An empty cell has nothing to show and is not focusable.
        if (!content.empty()) raw(R"( tabindex="0" title=")").text(content).raw("\"");
        raw(">").text(content);
        out_ += "</div>";
        return *this;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// `/e/{env}/{page}`, not yet escaped.
std::string env_href(std::string_view env, std::string_view page);
// Appends `s` as a JSON string literal (bytes that are not UTF-8 become U+FFFD).
void json_string(std::string& out, std::string_view s);
// A JSON number, or null.
void json_version(std::string& out, std::optional<std::uint64_t> v);
// "d1", "d2" or "d3" for a tree depth.
std::string_view depth_class(std::uint32_t depth);
// The current Unix time in whole seconds; 0 before 1970.
std::int64_t now_seconds();
// a - b, saturated to the 64-bit range.
std::int64_t minus(std::int64_t a, std::int64_t b);

namespace icon {
inline constexpr std::string_view lock =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/></svg>)";
inline constexpr std::string_view unlock =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 7.7-1.5"/></svg>)";
inline constexpr std::string_view terminal =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 17l6-6-6-6"/><path d="M12 19h8"/></svg>)";
inline constexpr std::string_view unlink =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M9 17H7a5 5 0 0 1 0-10h2"/><path d="M15 7h2a5 5 0 0 1 3.5 8.5"/><path d="M8 12h3"/><path d="M3 3l18 18"/></svg>)";
inline constexpr std::string_view alert =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4"/><path d="M12 17h.01"/></svg>)";
inline constexpr std::string_view key =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="7.5" cy="15.5" r="4.5"/><path d="M10.7 12.3L21 2"/><path d="M16 7l3 3"/><path d="M18.5 4.5l2 2"/></svg>)";
inline constexpr std::string_view folder =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>)";
inline constexpr std::string_view theme =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z"/></svg>)";
inline constexpr std::string_view copy =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/></svg>)";
inline constexpr std::string_view plus =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 5v14"/><path d="M5 12h14"/></svg>)";
inline constexpr std::string_view compare =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="6" cy="6" r="3"/><circle cx="18" cy="18" r="3"/><path d="M8.1 8.1l7.8 7.8"/></svg>)";
inline constexpr std::string_view eye =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/></svg>)";
inline constexpr std::string_view history =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 12a9 9 0 1 0 2.6-6.4L3 8"/><path d="M3 3v5h5"/><path d="M12 7v5l3 2"/></svg>)";
inline constexpr std::string_view trash =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 6h18"/><path d="M8 6V4h8v2"/><path d="M19 6l-1 14H6L5 6"/></svg>)";
inline constexpr std::string_view close =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M18 6L6 18"/><path d="M6 6l12 12"/></svg>)";
inline constexpr std::string_view restore =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M9 14L4 9l5-5"/><path d="M4 9h11a5 5 0 0 1 0 10h-3"/></svg>)";
inline constexpr std::string_view verified =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 2l8 4v6c0 5-3.5 8.5-8 10-4.5-1.5-8-5-8-10V6z"/><path d="M9 12l2 2 4-4"/></svg>)";
inline constexpr std::string_view mark =
    R"(<svg class="mark" viewBox="0 0 64 64" aria-hidden="true"><path fill-rule="evenodd" d="M32 4L56 14V30C56 45 46 56 32 60C18 56 8 45 8 30V14Z M22 22H42V27L29 40H42V45H22V40L35 27H22Z"/></svg>)";
}  // namespace icon

}  // namespace zv::ui::pages::html
