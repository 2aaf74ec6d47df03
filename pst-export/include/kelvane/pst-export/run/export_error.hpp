#pragma once
// ExportError: why an export run ended without committing its archive. The
// display text never holds the code; the code travels beside it into the
// report's errors.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

enum class ExportErrorKind : uint8_t {
    SourceRejected,      // PST-T001 "source rejected: {}"
    Io,                  // PST-T002 "{path}: {message}"
    VerificationFailed,  // PST-T003 "verification failed: {}"
    OutputIsSource,      // PST-T004 "{path} is the source file"
};

class ExportError {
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
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] std::string to_string() const;

    bool operator==(const ExportError&) const = default;

private:
    ExportError(ExportErrorKind kind, std::string path, std::string text)
        : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}
    ExportErrorKind kind_;
    std::string path_;
    std::string text_;
};

}  // namespace kelvane
