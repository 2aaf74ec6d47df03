#include "kelvane/pst-merge/merge_error.hpp"

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

const ErrorSpec& spec_of(const MergeError& error) {
    const ErrorSpec& spec = error_spec(kMergeErrorTable, error.kind());
    if (!spec.code) throw InternalFault("merge error of no known variant");
    return spec;
}

}  // namespace

const char* merge_error_code(const MergeError& error) {
    if (const WriterError* writer = error.writer()) return writer_error_code(*writer);
    return spec_of(error).code;
}

bool fmt_merge_error(const MergeError& error, const TextSink& sink) {
    struct Visitor {
        const MergeError& error;
        const TextSink& sink;
        bool operator()(const MergeError::TooFewInputs&) const { return sink(format_error_text(spec_of(error))); }
        bool operator()(const MergeError::UnusableInput& e) const {
            return sink(format_error_text(spec_of(error), e.label, e.problem));
        }
        bool operator()(const MergeError::SameFile& e) const {
            return sink(format_error_text(spec_of(error), e.first, e.second));
        }
        bool operator()(const MergeError::SameContent& e) const {
            return sink(format_error_text(spec_of(error), e.first, e.second));
        }
        bool operator()(const MergeError::OutputIsInput& e) const {
            return sink(format_error_text(spec_of(error), e.output));
        }
        bool operator()(const MergeError::OutsideIpmSubtree& e) const {
            return sink(format_error_text(spec_of(error), e.count, e.label));
        }
        bool operator()(const MergeError::ReconcileFailed& e) const {
            return sink(format_error_text(spec_of(error), e.detail));
        }
        bool operator()(const MergeError::OutputProblem& e) const {
            return sink(format_error_text(spec_of(error), e.path, e.problem));
        }
        bool operator()(const WriterError& e) const { return format_writer_error(e, sink); }
    };
    return std::visit(Visitor{error, sink}, error.value);
}

const char* MergeError::code() const { return merge_error_code(*this); }

bool MergeError::display(const TextSink& sink) const { return fmt_merge_error(*this, sink); }

std::string MergeError::to_string() const { return display_text(*this); }

SkipReason make_skip_reason(const MergeError& error) { return SkipReason{error.code(), error.message()}; }

}  // namespace kelvane
