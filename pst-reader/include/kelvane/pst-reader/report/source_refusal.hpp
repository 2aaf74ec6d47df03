#pragma once
// How the operations that need a clean source (export, split, dedup) word a
// source whose inspection failed: the first error as it displays, and advice
// that fits it. "repair it first" only where repair can read the file; a
// file that is no PST at all is pointed at import; for an ANSI store, a
// password-protected one or a file whose header cannot be read there is no
// advice (repair refuses each of them too).
#include <string>
#include <string_view>

#include "kelvane/pst-format/byte_source.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/report/inspect_report.hpp"

namespace kelvane {

inline constexpr std::string_view kAdviceRepairFirst = "repair it first";
inline constexpr std::string_view kAdviceImportMail = "to make a PST of mail files (EML, MBOX, .msg) use import";

// A finding as "CODE: message": its message, which mostly begins with its
// code already, with the code put in front where it does not.
[[nodiscard]] std::string finding_with_code(const Finding& finding);

// The first listed error as "CODE: message", or `none` when none is listed.
[[nodiscard]] std::string first_inspection_error(const InspectReport& report, std::string_view none);

// The advice for a source whose inspection failed: kAdviceRepairFirst,
// kAdviceImportMail, or empty. `source` is the inspected file, opened the
// way repair opens it (collecting problems instead of stopping at the first)
// to tell whether repair could read it.
[[nodiscard]] std::string_view source_refusal_advice(const InspectReport& failed, const ReadAt& source,
                                                     const ReaderLimits& limits);

// "fails inspection (CODE: message)", followed by "; " and the advice when
// there is one.
[[nodiscard]] std::string fails_inspection_text(const InspectReport& failed, const ReadAt& source,
                                                const ReaderLimits& limits, std::string_view none = "unknown");

}  // namespace kelvane
