/*
 * Turns unlisted NIDs or a writer's error into a SplitError; of a copy failure only the text is
 * kept.
 */
#include "kelvane/pst-split/split_error.hpp"

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

SplitError SplitError::unlisted(std::vector<NodeId> nids) {
    internal_check(!nids.empty(), "unlisted-message error without a message");
    return SplitError(Unlisted{std::move(nids)});
}

// The empty SourceNotUsable only fills the base until a branch below replaces it.
SplitError::SplitError(WriterError error) : VariantError(SourceNotUsable{}) {
    if (const FormatError* format = error.format()) {
        value = *format;
    } else if (const NdbWriteError* ndb = error.ndb()) {
        value = *ndb;
    } else {
        internal_check(error.copy_failure() != nullptr, "writer error of no known case");
        value = SourceNotUsable{error.copy_failure()->text};
    }
}

}  // namespace kelvane
