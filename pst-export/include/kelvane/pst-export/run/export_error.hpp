#pragma once
// ExportError: why an export run ended without committing its archive (the
// pattern of error_table.hpp). The display text never holds the code; the
// code travels beside it into the report's errors.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kelvane/pst-format/error_kinds.hpp"
#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

// The kinds: kind, code and message template (the kinds export shares with
// the other operations, error_kinds.hpp).
#define KELVANE_EXPORT_ERRORS(X)                                       \
    X(SourceRejected, "PST-T001", "source rejected: {0}")              \
    X(Io, "PST-T002", "{0}: {1}")                                      \
    X(VerificationFailed, "PST-T003", "verification failed: {0}")      \
    X(OutputIsSource, "PST-T004", "{0} is the source file")

enum class ExportErrorKind : uint8_t { KELVANE_EXPORT_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kExportErrorTable[] = {KELVANE_EXPORT_ERRORS(KELVANE_ERROR_SPEC)};

using ExportErrorValue = std::variant<SharedErrorParts::SourceNotUsable, SharedErrorParts::Io,
                                      SharedErrorParts::VerificationFailed, SharedErrorParts::OutputIsSource>;

class ExportError : public SharedErrorKinds<ExportError>,
                    public VariantError<ExportError, ExportErrorKind, ExportErrorValue, kExportErrorTable> {
public:
    using VariantError::VariantError;

    [[nodiscard]] static ExportError source_rejected(std::string text) {
        return ExportError(SourceNotUsable{std::move(text)});
    }

private:
    friend SharedErrorKinds<ExportError>;
};

}  // namespace kelvane
