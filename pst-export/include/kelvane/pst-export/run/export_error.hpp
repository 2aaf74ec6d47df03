#pragma once
// ExportError: why an export run ended without committing its archive (the
// pattern of error_table.hpp). The display text never holds the code; the
// code travels beside it into the report's errors.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

// The kinds: kind, code and message template; the fields are the path as {0}
// and the text as {1}.
#define KELVANE_EXPORT_ERRORS(X)                                       \
    X(SourceRejected, "PST-T001", "source rejected: {1}")              \
    X(Io, "PST-T002", "{0}: {1}")                                      \
    X(VerificationFailed, "PST-T003", "verification failed: {1}")      \
    X(OutputIsSource, "PST-T004", "{0} is the source file")

enum class ExportErrorKind : uint8_t { KELVANE_EXPORT_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kExportErrorTable[] = {KELVANE_EXPORT_ERRORS(KELVANE_ERROR_SPEC)};

class ExportError : public TableError<ExportError, kExportErrorTable, ErrorDisplay::TextOnly> {
public:
    [[nodiscard]] static ExportError source_rejected(std::string text) {
        return ExportError(ExportErrorKind::SourceRejected, {}, std::move(text));
    }
    [[nodiscard]] static ExportError io(std::string path, std::string message) {
        return ExportError(ExportErrorKind::Io, std::move(path), std::move(message));
    }
    [[nodiscard]] static ExportError verification_failed(std::string text) {
        return ExportError(ExportErrorKind::VerificationFailed, {}, std::move(text));
    }
    [[nodiscard]] static ExportError output_is_source(std::string path) {
        return ExportError(ExportErrorKind::OutputIsSource, std::move(path), {});
    }

    [[nodiscard]] ExportErrorKind kind() const { return kind_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] auto fields() const { return std::tie(path_, text_); }

    bool operator==(const ExportError&) const = default;

private:
    ExportError(ExportErrorKind kind, std::string path, std::string text)
        : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}
    ExportErrorKind kind_;
    std::string path_;
    std::string text_;
};

}  // namespace kelvane
