/*
 * Turns a ViewError into its code string and its message text. Both start from the kind's row in
 * kViewErrorTable; the switch then picks which of the error's values (text, nid, index) fill that
 * row's text, and the ViewError members just forward to the free functions.
 */
#include "kelvane/pst-export/view/view_error.hpp"

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

const ErrorSpec& spec_of(ViewErrorKind kind) {
    const ErrorSpec& spec = error_spec(kViewErrorTable, kind);
    // A row without a code counts as an unknown kind, so neither function goes on with such a row.
    if (!spec.code) throw InternalFault("view error of no known kind");
    return spec;
}

}  // namespace

const char* view_error_code(const ViewError& error) { return spec_of(error.kind()).code; }

std::string fmt_view_error(const ViewError& error) {
    const ErrorSpec& spec = spec_of(error.kind());
    switch (error.kind()) {
        case ViewErrorKind::CannotOpen: return format_error_text(spec, error.text());
        case ViewErrorKind::NoFolder:
        case ViewErrorKind::NoMessage: return format_error_text(spec, error.nid());
        case ViewErrorKind::NoAttachment: return format_error_text(spec, error.nid(), error.index());
        case ViewErrorKind::Unreadable: return format_error_text(spec, error.nid(), error.text());
    }
    throw InternalFault("view error of no known kind");
}

const char* ViewError::code() const { return view_error_code(*this); }

bool ViewError::display(const TextSink& sink) const { return sink(fmt_view_error(*this)); }

std::string ViewError::to_string() const { return fmt_view_error(*this); }

}  // namespace kelvane
