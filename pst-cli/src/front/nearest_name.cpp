/*
 * Suggests the candidate a mistyped name probably meant, ignoring ASCII case. A candidate that
 * starts with the typed text wins at once; otherwise the one with the fewest edits is taken,
 * within a small bound. The result is a view of the candidate's own text, so it is valid as long
 * as that text is.
 */
#include "kelvane/pst-cli/nearest_name.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kelvane/pst-format/le/ascii.hpp"

namespace kelvane {
namespace {

// The optimal string alignment distance: Levenshtein's edits and the swap
// of two neighbours.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b; row and
    // column 0 stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // "slpit" is thus 1 away from "split"; by substitutions alone it would be 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string_view> nearest_name(std::string_view typed, std::span<const std::string_view> candidates) {
    // What is typed on a command line is short; a long text is no name.
    constexpr std::size_t kLongestCompared = 64;
    constexpr std::size_t kMostEdits = 2;
    if (typed.empty() || typed.size() > kLongestCompared) return std::nullopt;
    const std::string lowered = ascii_lower(typed);
    // One letter fits too many names to count as a prefix. Among several matches the first in the
    // list wins.
    if (typed.size() >= 2) {
        for (std::string_view candidate : candidates) {
            if (ascii_lower(candidate).starts_with(lowered)) return candidate;
        }
    }
    std::optional<std::string_view> best;
    std::size_t best_distance = kMostEdits + 1;
    for (std::string_view candidate : candidates) {
        const std::size_t distance = edit_distance(lowered, ascii_lower(candidate));
        // The strict comparison keeps the earlier candidate on a tie. The second test refuses a
        // match that costs as many edits as letters typed: "xy" is 2 away from any two-letter
        // name.
        if (distance < best_distance && distance < typed.size()) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace kelvane
