#include "kelvane/pst-export/view/view_error.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

const ViewErrorSpec& spec_of(ViewErrorKind kind) {
    for (const ViewErrorSpec& spec : kViewErrorTable)
        if (spec.kind == kind) return spec;
    throw InternalFault("view error of no known kind");
}

}  // namespace

const char* view_error_code(const ViewError& error) { return spec_of(error.kind()).code; }

std::string fmt_view_error(const ViewError& error) {
    const auto text = fmt::runtime(spec_of(error.kind()).text);
    switch (error.kind()) {
        case ViewErrorKind::CannotOpen: return fmt::format(text, error.text());
        case ViewErrorKind::NoFolder:
        case ViewErrorKind::NoMessage: return fmt::format(text, error.nid());
        case ViewErrorKind::NoAttachment: return fmt::format(text, error.nid(), error.index());
        case ViewErrorKind::Unreadable: return fmt::format(text, error.nid(), error.text());
    }
    throw InternalFault("view error of no known kind");
}

}  // namespace kelvane
