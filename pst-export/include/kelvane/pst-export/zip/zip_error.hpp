#pragma once
// ZipError: the error of the ZIP writer and reader. Either an I/O error of
// the output or input file (the platform's error code, shown as
// display_io_error shows it), or "invalid data" with its own text: a
// compressor failure, a damaged archive, a read outside the file. Its kinds
// have no codes (the pattern of error_table.hpp): the export carries its
// text under a code of its own.
#include <cstdint>
#include <string>
#include <system_error>
#include <tuple>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

#define KELVANE_ZIP_ERRORS(X)       \
    X(Io, nullptr, "{0}")           \
    X(InvalidData, nullptr, "{0}")

enum class ZipErrorKind : uint8_t { KELVANE_ZIP_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kZipErrorTable[] = {KELVANE_ZIP_ERRORS(KELVANE_ERROR_SPEC)};

class ZipError : public TableError<ZipError, kZipErrorTable, ErrorDisplay::TextOnly> {
public:
    [[nodiscard]] static ZipError io(std::error_code code) { return ZipError(ZipErrorKind::Io, code, {}); }
    [[nodiscard]] static ZipError invalid_data(std::string text) {
        return ZipError(ZipErrorKind::InvalidData, {}, std::move(text));
    }

    [[nodiscard]] ZipErrorKind kind() const { return kind_; }
    // The platform's error of an Io error; empty for invalid data.
    [[nodiscard]] const std::error_code& io_code() const { return code_; }
    // The template's argument: the I/O error's text, or the invalid-data
    // text.
    [[nodiscard]] std::tuple<std::string> fields() const;

    bool operator==(const ZipError&) const = default;

private:
    ZipError(ZipErrorKind kind, std::error_code code, std::string text)
        : kind_(kind), code_(code), text_(std::move(text)) {}
    ZipErrorKind kind_;
    std::error_code code_;
    std::string text_;
};

}  // namespace kelvane
