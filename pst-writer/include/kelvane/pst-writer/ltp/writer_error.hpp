#pragma once
// WriterError: the one error type of everything that produces PST content.
// Format carries a reading error met in source content (it keeps its own
// code), Ndb a failure of the NDB writer or a refusal of the LTP writers
// (PST-X001..X007), Copy content the logical layer cannot carry (PST-X008,
// displayed "cannot copy: {}" without a code).
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace kelvane {

// A node or message that cannot be carried into the output.
struct CopyFailure {
    std::string text;
};

class WriterError {
public:
    WriterError(FormatError error) : value_(std::move(error)) {}
    WriterError(NdbWriteError error) : value_(std::move(error)) {}
    WriterError(CopyFailure failure) : value_(std::move(failure)) {}

    static WriterError copy(std::string text) { return WriterError(CopyFailure{std::move(text)}); }
    // The refusal of an LTP writer: PST-X004 "invalid input: {text}".
    static WriterError invalid_input(std::string text) {
        return WriterError(NdbWriteError::invalid_input(std::move(text)));
    }

    const FormatError* format() const { return std::get_if<FormatError>(&value_); }
    const NdbWriteError* ndb() const { return std::get_if<NdbWriteError>(&value_); }
    const CopyFailure* copy_failure() const { return std::get_if<CopyFailure>(&value_); }

    // Code and display text (as format_writer_error writes it).
    const char* code() const;
    std::string to_string() const;

private:
    std::variant<FormatError, NdbWriteError, CopyFailure> value_;
};

// The error's code, eight ASCII characters: a Format error's own code (through
// any node wrappers), PST-X001..X007 by the NDB kind, PST-X008 for Copy.
const char* writer_error_code(const WriterError& error);
// Writes the display text into the sink; false when the sink failed.
bool format_writer_error(const WriterError& error, const TextSink& sink);

template <class T>
using WriterResult = std::expected<T, WriterError>;
using WriterStatus = std::expected<void, WriterError>;

}  // namespace kelvane
