/*
 * Gives an export error a short code and a one-line text built from its kind, path and detail.
 */
#include "kelvane/pst-export/run/export_error.hpp"

#include <fmt/format.h>

#include <array>

namespace kelvane {
namespace {

constexpr std::array<std::string_view, 4> kExportErrorCodes = {"PST-T001", "PST-T002", "PST-T003", "PST-T004"};

}  // namespace

// The kind's numeric value is the table index, so the codes must stay in the enumerators' order,
// one for each kind.
std::string_view ExportError::code() const { return kExportErrorCodes[static_cast<size_t>(kind_)]; }

std::string ExportError::to_string() const {
    switch (kind_) {
        case ExportErrorKind::SourceRejected: return fmt::format("source rejected: {}", text_);
        case ExportErrorKind::Io: return fmt::format("{}: {}", path_, text_);
        case ExportErrorKind::VerificationFailed: return fmt::format("verification failed: {}", text_);
        case ExportErrorKind::OutputIsSource: return fmt::format("{} is the source file", path_);
    }
    return text_;
}

}  // namespace kelvane
