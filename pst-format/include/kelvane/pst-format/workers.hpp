#pragma once
// How many worker threads a step may use, in the one spelling every step
// that takes them uses.
#include <optional>

namespace kelvane {

// A count (0: everything on the calling thread), or unset for the step's
// default, which the step names beside its declaration (for a step that
// reads one opened file mostly pool_workers_for the file, for one that
// builds a store default_pool_workers()).
using Workers = std::optional<unsigned>;

}  // namespace kelvane
