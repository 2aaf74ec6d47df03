/*
 * Turns reader errors into the scan's Problem values and decides from a scan's results whether the
 * store shows damage.
 */
#include "kelvane/pst-repair/scan/damage_scan.hpp"

#include <algorithm>

namespace kelvane {

Problem problem_of(const FormatError& error) { return Problem{error.code(), error.to_string()}; }

void collect_structural_problems(const ProblemList& errors, std::vector<Problem>& target) {
    for (const FormatError& e : errors) target.push_back(problem_of(e));
}

bool shows_damage(const DamageScan& scan) {
    // One entry in these lists, or a refusal, settles the answer before folders and messages are
    // walked.
    if (!scan.structural.empty() || !scan.missing.empty() || !scan.missing_folders.empty() ||
        !scan.lost_node_ranges.empty() || scan.refusal)
        return true;
    // An empty list gives false here, so a wholly empty scan shows no damage.
    const bool bad_folder = std::any_of(scan.folders.begin(), scan.folders.end(),
                                        [](const ScannedFolder& f) { return !is_recoverable(f.status); });
    const bool bad_message = std::any_of(scan.messages.begin(), scan.messages.end(),
                                         [](const ScannedMessage& m) { return !is_recoverable(m.status); });
    return bad_folder || bad_message;
}

}  // namespace kelvane
