#pragma once
// Memory freed by a long step stays with the allocator: its free pages are
// still counted as the process's own, and the next step's allocations do
// not always reuse them (each thread allocates from an arena of its own).
// An operation calls release_free_memory between its steps, so that what
// the process holds at its peak is the largest step, not their sum.

namespace kelvane {

// Gives the allocator's free pages back to the system (glibc's malloc_trim;
// nothing where the C library has no such call). Changes no allocation.
void release_free_memory() noexcept;

}  // namespace kelvane
