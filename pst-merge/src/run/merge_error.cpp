/*
 * Turns a merge error into its stable parts for reports: a code chosen by kind and a sentence
 * built from the variant's fields. Errors that come from the writer are passed on to the writer's
 * own functions for both, so they keep the writer's code and wording. The member functions and
 * make_skip_reason are thin layers over these two free functions.
 */
#include "kelvane/pst-merge/merge_error.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

const char* merge_error_code(const MergeError& error) {
    // There is no default case, so a kind added to the enum but not here can be flagged by the
    // compiler. At run time it would reach the throw below.
    switch (error.kind()) {
        case MergeErrorKind::TooFewInputs: return "PST-G001";
        case MergeErrorKind::UnusableInput: return "PST-G002";
        case MergeErrorKind::SameFile: return "PST-G003";
        case MergeErrorKind::OutputIsInput: return "PST-G004";
        case MergeErrorKind::OutsideIpmSubtree: return "PST-G005";
        case MergeErrorKind::ReconcileFailed: return "PST-G006";
        case MergeErrorKind::OutputProblem: return "PST-G007";
        case MergeErrorKind::Writer: return writer_error_code(*error.writer());
    }
    throw InternalFault("merge error of no known variant");
}

bool fmt_merge_error(const MergeError& error, const TextSink& sink) {
    // std::visit needs a call operator that accepts each alternative, so a new error variant does
    // not compile until its wording is added here. Each operator returns the sink's result, which
    // lets the caller of fmt_merge_error see whether the sink accepted the text.
    struct Visitor {
        const TextSink& sink;
        bool operator()(const MergeError::TooFewInputs&) const {
            return sink("at least two input files are needed");
        }
        bool operator()(const MergeError::UnusableInput& e) const {
            return sink(fmt::format("{}: {}", e.label, e.problem));
        }
        bool operator()(const MergeError::SameFile& e) const {
            return sink(fmt::format("{} is the same file as {}", e.second, e.first));
        }
        bool operator()(const MergeError::OutputIsInput& e) const {
            return sink(fmt::format("output {} is one of the inputs", e.output));
        }
        bool operator()(const MergeError::OutsideIpmSubtree& e) const {
            return sink(fmt::format("{}: {} message(s) outside the mailbox folder tree (IPM subtree); not mergeable",
                                    e.label, e.count));
        }
        bool operator()(const MergeError::ReconcileFailed& e) const {
            return sink(fmt::format("reconciliation failed: {}", e.detail));
        }
        bool operator()(const MergeError::OutputProblem& e) const {
            return sink(fmt::format("{}: {}", e.path, e.problem));
        }
        bool operator()(const WriterError& e) const { return format_writer_error(e, sink); }
    };
    return std::visit(Visitor{sink}, error.value);
}

const char* MergeError::code() const { return merge_error_code(*this); }

std::string MergeError::message() const {
    std::string out;
    // Appending accepts every part, so the sink returns true and the overall result can be
    // ignored. Text that arrives in several parts is joined in order.
    fmt_merge_error(*this, [&out](std::string_view part) {
        out.append(part);
        return true;
    });
    return out;
}

SkipReason make_skip_reason(const MergeError& error) { return SkipReason{error.code(), error.message()}; }

}  // namespace kelvane
