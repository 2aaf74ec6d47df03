#pragma once
// The steps of a split run that a caller may watch: before each, an observer
// is asked whether to go on. An observer's error is taken as the step's own
// failure; an observer may also act on the files (as another program might
// while the run goes on) and let the step proceed. Tests use it to fail every
// step in turn; run_split runs without one.
//
// With part workers, the parts of a run of several are written, hashed and
// read back on the workers, several at a time, each worker claiming the next
// part in plan order; the calling thread takes them in plan order (it stores
// the manifest after each part), stops at the first failure and removes the
// ".partial" files of the parts written ahead of it, so that the outcome and
// the output directory are those of taking the parts one after the other.
// The manifest_part step comes for every part, on the calling thread, in
// plan order; a part's part_reread comes after its manifest_part, while
// later parts may still be written, and its outcome is taken once every
// part is recorded. The observer is asked about
// the steps part_write, part_hash and part_reread on the worker that takes
// them, in no fixed order between parts, and must be safe to call from
// several threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kelvane/pst-format/workers.hpp"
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
// their inspection (on a thread of their own), whose block check takes its
// bytes from the hash's reads: the part is read about once for the two.
// Only the smallest ones are hashed and inspected one after the other (each
// reading the part), where starting the thread would cost more than the
// second read. Either way the run's outcome is the same; tests lower the
// size to take the other way over small stores.
inline constexpr uint64_t kHashBesideChecksFrom = 256ull << 10;

// run_split with an observer; `part_workers` 0 or unset (the default) takes
// every step on the calling thread, in order. run_split runs with one part worker
// a core.
[[nodiscard]] SplitOutcome run_split_observed(const std::string& source_path, const SplitOptions& options,
                                              const SplitStepObserver& observer,
                                              uint64_t hash_beside_from = kHashBesideChecksFrom,
                                              Workers part_workers = {});

}  // namespace kelvane
