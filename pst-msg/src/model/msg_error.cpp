#include "kelvane/pst-msg/msg_error.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

const ErrorSpec& spec_of(MsgErrorKind kind) {
    const ErrorSpec& spec = error_spec(kMsgErrorTable, kind);
    if (!spec.code) throw InternalFault(".msg error of no known kind");
    return spec;
}

}  // namespace

const char* MsgError::code() const { return spec_of(kind).code; }

bool MsgError::display(const TextSink& sink) const {
    return sink(fmt::format("{}: {}", code(), format_error_text(spec_of(kind), text)));
}

std::string MsgError::to_string() const { return display_text(*this); }

MsgError msg_error_from_io(const CfbError& error) { return MsgError::not_readable(error.message); }

}  // namespace kelvane
