/*
 * Copies a merge error's code and printed text into a skip reason.
 */
#include "kelvane/pst-merge/merge_error.hpp"

namespace kelvane {

SkipReason make_skip_reason(const MergeError& error) { return SkipReason{error.code(), error.to_string()}; }

}  // namespace kelvane
