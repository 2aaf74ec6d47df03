#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

const char* writer_error_code(const WriterError& error) {
    if (const FormatError* f = error.format()) return format_error_code(*f);
    if (const NdbWriteError* n = error.ndb()) return ndb_write_error_code(*n);
    return error_spec(kWriterErrorTable, error.kind()).code;
}

bool format_writer_error(const WriterError& error, const TextSink& sink) {
    if (const FormatError* f = error.format()) return display_format_error(*f, sink);
    if (const NdbWriteError* n = error.ndb()) return display_ndb_write_error(*n, sink);
    return sink(format_error_text(error_spec(kWriterErrorTable, error.kind()), error.copy_failure()->text));
}

const char* WriterError::code() const { return writer_error_code(*this); }

bool WriterError::display(const TextSink& sink) const { return format_writer_error(*this, sink); }

std::string WriterError::to_string() const { return display_text(*this); }

}  // namespace kelvane
