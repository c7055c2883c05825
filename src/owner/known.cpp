// Refusing paths the local tree does not know, with the nearest known path as a suggestion.
#include <algorithm>
#include <numeric>
#include <vector>

#include "owner/owner.hpp"
#include "proto/codec.hpp"

namespace zv::owner {

using proto::path::EnvPath;

namespace {

// Unicode scalar values; a byte that does not start a well-formed character counts as one.
std::vector<char32_t> scalars(std::string_view text) {
    // Malformed input is kept rather than refused, so any two texts can be compared.
    std::vector<char32_t> out;
    // Each entry consumes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = proto::codec::utf8_at(text, i, cp);
        if (n == 0) {
            // The cast keeps a byte such as 0xFF at 255; a negative char would otherwise turn into
            // a huge value. Stepping one byte guarantees progress, since n is 0 here.
            out.push_back(static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

}  // namespace

// Keeps one row of the distance table: before round i, row[j] is the distance from the first i
// scalars of a to the first j of b. For "dev" and "de" the row goes 0 1 2, then 1 0 1, 2 1 0 and 3
// 2 1, so the result is 1.
std::size_t levenshtein(std::string_view a, std::string_view b) {
    const auto as = scalars(a);
    const auto bs = scalars(b);
    std::vector<std::size_t> row(bs.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 0; i < as.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i + 1;
        for (std::size_t j = 0; j < bs.size(); ++j) {
            const std::size_t above = row[j + 1];
            const std::size_t cost = as[i] == bs[j] ? 0 : 1;
            row[j + 1] = std::min({above + 1, row[j] + 1, diagonal + cost});
            // The value just overwritten is the next column's diagonal, so it must be read before
            // the write.
            diagonal = above;
        }
    }
    return row[bs.size()];
}

std::optional<EnvPath> Owner::closest_known(const EnvPath& path) const {
    const std::string text = path.to_string();
    // A third of the path's bytes, but at least 2: a 12-byte path allows 4 edits, a 5-byte one 2
    // instead of 1. Anything farther gives no suggestion.
    const std::size_t limit = std::max<std::size_t>(text.size() / 3, 2);
    std::optional<std::string> best;
    std::size_t best_distance = 0;
    for (const auto& [name, project] : state_.projects) {
        for (const auto& [candidate, node] : project.tree) {
            const std::size_t d = levenshtein(text, candidate);
            if (d > limit) continue;
            // Equal distances go to the lexicographically smaller path, so the choice does not
            // depend on the order of iteration.
            if (!best || d < best_distance || (d == best_distance && candidate < *best)) {
                best = candidate;
                best_distance = d;
            }
        }
    }
    if (!best) return std::nullopt;
    auto parsed = EnvPath::parse(*best);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Looks up the project by the first segment, then asks it about the whole path. The error records
// which of the two was missing, and the suggestion may come from another project.
std::expected<void, error::Error> Owner::require_known(const EnvPath& path) const {
    const std::string& name = path.segments().front().text();
    const auto project = state_.projects.find(name);
    const bool project_known = project != state_.projects.end();
    if (project_known && project->second.knows(path)) return {};
    std::string message =
        project_known ? "unknown environment " + path.to_string() : "unknown project " + name;
    std::optional<std::string> suggestion;
    if (auto near = closest_known(path)) suggestion = near->to_string();
    return std::unexpected(error::Error::UnknownPath{path.to_string(), std::move(suggestion), project_known,
                                                     std::move(message)});
}

}  // namespace zv::owner
