#pragma once
// WriterError: the one error type of everything that produces PST content.
// Format carries a reading error met in source content (it keeps its own
// code), Ndb a failure of the NDB writer or a refusal of the LTP writers
// (PST-X001..X007), Copy content the logical layer cannot carry (PST-X008,
// displayed "cannot copy: {}" without a code). The kinds follow the pattern
// of error_table.hpp.
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <variant>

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
    X(Copy, "PST-X008", "cannot copy: {0}")

enum class WriterErrorKind : uint8_t { KELVANE_WRITER_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kWriterErrorTable[] = {KELVANE_WRITER_ERRORS(KELVANE_ERROR_SPEC)};

// A node or message that cannot be carried into the output.
struct CopyFailure {
    std::string text;
};

class WriterError {
public:
    using Value = std::variant<FormatError, NdbWriteError, CopyFailure>;
    static_assert(std::variant_size_v<Value> == std::size(kWriterErrorTable));

    WriterError(FormatError error) : value_(std::move(error)) {}
    WriterError(NdbWriteError error) : value_(std::move(error)) {}
    WriterError(CopyFailure failure) : value_(std::move(failure)) {}

    [[nodiscard]] static WriterError copy(std::string text) { return WriterError(CopyFailure{std::move(text)}); }
    // The refusal of an LTP writer: PST-X004 "invalid input: {text}".
    [[nodiscard]] static WriterError invalid_input(std::string text) {
        return WriterError(NdbWriteError::invalid_input(std::move(text)));
    }

    [[nodiscard]] WriterErrorKind kind() const { return static_cast<WriterErrorKind>(value_.index()); }
    [[nodiscard]] const FormatError* format() const { return std::get_if<FormatError>(&value_); }
    [[nodiscard]] const NdbWriteError* ndb() const { return std::get_if<NdbWriteError>(&value_); }
    [[nodiscard]] const CopyFailure* copy_failure() const { return std::get_if<CopyFailure>(&value_); }

    // Code and display text (as format_writer_error writes it).
    [[nodiscard]] const char* code() const;
    bool display(const TextSink& sink) const;
    [[nodiscard]] std::string to_string() const;

private:
    Value value_;
};

// The error's code, eight ASCII characters: a Format error's own code (through
// any node wrappers), PST-X001..X007 by the NDB kind, PST-X008 for Copy.
[[nodiscard]] const char* writer_error_code(const WriterError& error);
// Writes the display text into the sink; false when the sink failed.
bool format_writer_error(const WriterError& error, const TextSink& sink);

template <class T>
using WriterResult = std::expected<T, WriterError>;
using WriterStatus = std::expected<void, WriterError>;

}  // namespace kelvane
