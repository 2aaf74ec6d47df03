/*
 * Gives each RepairError its code and its display text. Both come from the row that
 * kRepairErrorTable holds for the error's kind, and the member functions pass on to the free ones.
 */
#include "kelvane/pst-repair/run/repair_error.hpp"

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

const char* repair_error_code(const RepairError& error) {
    const char* code = error_spec(kRepairErrorTable, error.kind()).code;
    // A table row without a code throws here, so callers such as the report envelope are not
    // handed a null pointer.
    if (!code) throw InternalFault("repair error of no known variant");
    return code;
}

bool fmt_repair_error(const RepairError& error, const TextSink& sink) {
    // One overload per alternative of the variant; the Io one fills in two texts, path and
    // message, the others one.
    struct Visitor {
        const TextSink& sink;
        const ErrorSpec& spec;
        bool operator()(const RepairError::UnsupportedDamage& e) const { return sink(format_error_text(spec, e.text)); }
        bool operator()(const RepairError::VerificationFailed& e) const { return sink(format_error_text(spec, e.text)); }
        bool operator()(const RepairError::OutputIsSource& e) const { return sink(format_error_text(spec, e.path)); }
        bool operator()(const RepairError::Io& e) const { return sink(format_error_text(spec, e.path, e.message)); }
    };
    return std::visit(Visitor{sink, error_spec(kRepairErrorTable, error.kind())}, error.value);
}

const char* RepairError::code() const { return repair_error_code(*this); }

bool RepairError::display(const TextSink& sink) const { return fmt_repair_error(*this, sink); }

std::string RepairError::to_string() const { return display_text(*this); }

}  // namespace kelvane
