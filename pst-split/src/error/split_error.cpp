#include "kelvane/pst-split/split_error.hpp"

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

SplitError SplitError::unlisted(std::vector<NodeId> nids) {
    internal_check(!nids.empty(), "unlisted-message error without a message");
    return SplitError(Unlisted{std::move(nids)});
}

SplitError::SplitError(WriterError error) : value(Unusable{}) {
    if (const FormatError* format = error.format()) {
        value = *format;
    } else if (const NdbWriteError* ndb = error.ndb()) {
        value = *ndb;
    } else {
        internal_check(error.copy_failure() != nullptr, "writer error of no known case");
        value = Unusable{error.copy_failure()->text};
    }
}

const char* split_error_code(const SplitError& error) {
    if (const FormatError* format = error.format()) return format_error_code(*format);
    if (const NdbWriteError* writer = error.writer()) return ndb_write_error_code(*writer);
    const char* code = error_spec(kSplitErrorTable, error.kind()).code;
    if (!code) throw InternalFault("split error of no known variant");
    return code;
}

bool fmt_split_error(const SplitError& error, const TextSink& sink) {
    struct Visitor {
        const TextSink& sink;
        const ErrorSpec& spec;
        bool operator()(const FormatError& e) const { return display_format_error(e, sink); }
        bool operator()(const NdbWriteError& e) const { return display_ndb_write_error(e, sink); }
        bool operator()(const SplitError::Unusable& e) const { return sink(format_error_text(spec, e.text)); }
        bool operator()(const SplitError::Unlisted& e) const {
            return sink(format_error_text(spec, e.nids.size(), e.nids.front()));
        }
        bool operator()(const SplitError::ListedTwice& e) const {
            return sink(format_error_text(spec, e.message, e.first_folder, e.second_folder));
        }
        bool operator()(const SplitError::Policy& e) const { return sink(format_error_text(spec, e.text)); }
        bool operator()(const SplitError::Reconcile& e) const { return sink(format_error_text(spec, e.text)); }
        bool operator()(const SplitError::Io& e) const { return sink(format_error_text(spec, e.path, e.message)); }
    };
    return std::visit(Visitor{sink, error_spec(kSplitErrorTable, error.kind())}, error.value);
}

const char* SplitError::code() const { return split_error_code(*this); }

bool SplitError::display(const TextSink& sink) const { return fmt_split_error(*this, sink); }

std::string SplitError::to_string() const { return display_text(*this); }

}  // namespace kelvane
