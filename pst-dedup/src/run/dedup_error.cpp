/*
 * Gives a DedupError its code and its display text. Both come from the kDedupErrorTable row of the
 * error's kind, except for a wrapped WriterError, which keeps its own code and formatter. The
 * members of DedupError forward to the free functions here.
 */
#include "kelvane/pst-dedup/run/dedup_error.hpp"

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

const char* dedup_error_code(const DedupError& error) {
    if (const WriterError* writer = error.get<WriterError>()) return writer_error_code(*writer);
    const char* code = error_spec(kDedupErrorTable, error.kind()).code;
    // A row without a code is an internal fault, so callers get a non-null code or an exception.
    if (!code) throw InternalFault("dedup error of no known variant");
    return code;
}

bool fmt_dedup_error(const DedupError& error, const TextSink& sink) {
    // std::visit needs a match for every alternative, so a new one must get its text here.
    struct Visitor {
        const TextSink& sink;
        const ErrorSpec& spec;
        bool operator()(const DedupError::SourceNotUsable& e) const { return sink(format_error_text(spec, e.text)); }
        bool operator()(const DedupError::VerificationFailed& e) const { return sink(format_error_text(spec, e.text)); }
        bool operator()(const DedupError::OutputIsSource& e) const { return sink(format_error_text(spec, e.path)); }
        bool operator()(const DedupError::Io& e) const { return sink(format_error_text(spec, e.path, e.message)); }
        bool operator()(const WriterError& e) const { return format_writer_error(e, sink); }
    };
    return std::visit(Visitor{sink, error_spec(kDedupErrorTable, error.kind())}, error.value);
}

const char* DedupError::code() const { return dedup_error_code(*this); }

bool DedupError::display(const TextSink& sink) const { return fmt_dedup_error(*this, sink); }

std::string DedupError::to_string() const { return display_text(*this); }

}  // namespace kelvane
