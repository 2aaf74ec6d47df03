/*
 * Supplies a ZipError's one text argument: the I/O code's text for Io, otherwise text_.
 */
#include "kelvane/pst-export/zip/zip_error.hpp"

#include "kelvane/pst-reader/file/io_error.hpp"

namespace kelvane {

std::tuple<std::string> ZipError::fields() const {
    if (kind_ == ZipErrorKind::Io) return {display_io_error(code_)};
    return {text_};
}

}  // namespace kelvane
