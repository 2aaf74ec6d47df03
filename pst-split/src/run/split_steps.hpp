#pragma once
// The steps of a split run that a caller may watch: before each, an observer
// is asked whether to go on. An observer's error is taken as the step's own
// failure; an observer may also act on the files (as another program might
// while the run goes on) and let the step proceed. Tests use it to fail every
// step in turn; run_split runs without one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kelvane/pst-split/split_run.hpp"

namespace kelvane {

enum class SplitStep : uint8_t {
    measure_part,    // writing planned part i into a scratch file
    manifest_first,  // storing the manifest before any part exists
    part_write,      // writing part i under its ".partial" name
    part_hash,       // re-opening part i and hashing it after writing
    manifest_part,   // storing the manifest after part i
    part_reread,     // re-reading part i: hash and inspection
    verify,          // verifying every part against the source
    source_recheck,  // hashing the source again
    commit,          // committing part i
    manifest_final,  // storing the manifest once every part is committed
    manifest_failed, // storing the manifest that records the failure
};

using SplitStepObserver = std::function<SplitStatus(SplitStep step, size_t index)>;

// Parts from this size on are hashed, when read again, beside the checks of
// their inspection (on a thread of their own), so that the two cost the
// longer of them; smaller ones one after the other, where the thread would
// cost more than it saves. Either way the run's outcome is the same; tests
// lower the size to take the other way over small stores.
inline constexpr uint64_t kHashBesideChecksFrom = 16ull << 20;

[[nodiscard]] SplitOutcome run_split_observed(const std::string& source_path, const SplitOptions& options,
                                              const SplitStepObserver& observer,
                                              uint64_t hash_beside_from = kHashBesideChecksFrom);

}  // namespace kelvane
