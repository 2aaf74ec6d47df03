#include "kelvane/pst-writer/logical/writer_error.hpp"

namespace kelvane {

const char* writer_error_code(const WriterError& error) {
    if (const FormatError* f = error.format()) return format_error_code(*f);
    if (const NdbWriteError* n = error.ndb()) return ndb_write_error_code(*n);
    return "PST-X008";
}

bool format_writer_error(const WriterError& error, const TextSink& sink) {
    if (const FormatError* f = error.format()) return display_format_error(*f, sink);
    if (const NdbWriteError* n = error.ndb()) return display_ndb_write_error(*n, sink);
    return sink("cannot copy: ") && sink(error.copy_failure()->text);
}

const char* WriterError::code() const { return writer_error_code(*this); }

std::string WriterError::to_string() const {
    std::string out;
    format_writer_error(*this, [&out](std::string_view s) {
        out.append(s);
        return true;
    });
    return out;
}

}  // namespace kelvane
