#include "kelvane/pst-reader/report/source_refusal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

std::string finding_with_code(const Finding& finding) {
    if (finding.message.starts_with(finding.code + ": ")) return finding.message;
    return fmt::format("{}: {}", finding.code, finding.message);
}

std::string first_inspection_error(const InspectReport& report, std::string_view none) {
    if (report.errors.empty()) return std::string(none);
    return finding_with_code(report.errors.front());
}

std::string_view source_refusal_advice(const InspectReport& failed, const ReadAt& source, const ReaderLimits& limits) {
    if (failed.errors.empty()) return {};
    const auto is = [](std::string_view code) { return [code](const Finding& f) { return f.code == code; }; };
    // Repair refuses a password-protected store as the reading does.
    if (std::ranges::any_of(failed.errors, is(FormatError::password_protected().code()))) return {};
    if (failed.errors.front().code == FormatError::not_pst().code()) return kAdviceImportMail;
    // Repair starts from this open; a file it cannot open (an ANSI store, a
    // header that cannot be read) it cannot repair either.
    if (!open_pst_with_problems(PstSource(source), limits)) return {};
    return kAdviceRepairFirst;
}

std::string fails_inspection_text(const InspectReport& failed, const ReadAt& source, const ReaderLimits& limits,
                                  std::string_view none) {
    std::string out = fmt::format("fails inspection ({})", first_inspection_error(failed, none));
    if (const std::string_view advice = source_refusal_advice(failed, source, limits); !advice.empty()) {
        out += "; ";
        out += advice;
    }
    return out;
}

}  // namespace kelvane
