#pragma once
// WriterError: the one error type of everything that produces PST content.
// Format carries a reading error met in source content (it keeps its own
// code), Ndb a failure of the NDB writer or a refusal of the LTP writers
// (PST-X001..X007), Copy content the logical layer cannot carry (PST-X008,
// displayed "cannot copy: {}" without a code). The kinds follow the pattern
// of error_table.hpp. A reader's ContentError converts: its format error
// stays one, its refusal becomes the copy failure with the same text.
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <variant>

#include "kelvane/pst-format/content_error.hpp"
#include "kelvane/pst-format/error_table.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {

// The kinds, in the order of the value's alternatives: kind, code and
// message template ({0} the copy failure's text). Format and Ndb show the
// code and text of the error they carry.
#define KELVANE_WRITER_ERRORS(X) \
    X(Format, nullptr, nullptr)  \
    X(Ndb, nullptr, nullptr)     \
    X(Copy, kCopyFailureCode, kCopyFailureTemplate)

enum class WriterErrorKind : uint8_t { KELVANE_WRITER_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kWriterErrorTable[] = {KELVANE_WRITER_ERRORS(KELVANE_ERROR_SPEC)};

// A node or message that cannot be carried into the output.
struct CopyFailure {
    std::string text;
    [[nodiscard]] auto fields() const { return std::tie(text); }
};

// Converts from a FormatError, from an NdbWriteError and from a ContentError.
class WriterError
    : public VariantError<WriterError, WriterErrorKind, std::variant<FormatError, NdbWriteError, CopyFailure>,
                          kWriterErrorTable> {
public:
    using VariantError::VariantError;
    WriterError(ContentError error);

    [[nodiscard]] static WriterError copy(std::string text) { return WriterError(CopyFailure{std::move(text)}); }
    // The refusal of an LTP writer: PST-X004 "invalid input: {text}".
    [[nodiscard]] static WriterError invalid_input(std::string text) {
        return WriterError(NdbWriteError::invalid_input(std::move(text)));
    }

    [[nodiscard]] const FormatError* format() const { return get<FormatError>(); }
    [[nodiscard]] const NdbWriteError* ndb() const { return get<NdbWriteError>(); }
    [[nodiscard]] const CopyFailure* copy_failure() const { return get<CopyFailure>(); }
};

inline WriterError::WriterError(ContentError error) : VariantError(CopyFailure{}) {
    if (FormatError* format = std::get_if<FormatError>(&error.value)) {
        value = std::move(*format);
    } else {
        value = CopyFailure{std::move(std::get<ContentRefusal>(error.value).text)};
    }
}

template <class T>
using WriterResult = std::expected<T, WriterError>;
using WriterStatus = std::expected<void, WriterError>;

}  // namespace kelvane
