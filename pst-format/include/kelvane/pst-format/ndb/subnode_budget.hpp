#pragma once
// Where reading subnode trees is charged: the count of entries handed out
// and the count of work done reading and proving trees, each held to the
// opened file's limit for it (subnode_entry_budget, subnode_work_budget in
// subnode_tree.hpp). A reader names the budget its reads are charged to: the
// opened file's own, which every reader of the file shares, or counts of the
// caller's that bound one piece of work (one node, say) by itself under the
// same limits, leaving the file's counts as they are.
//
// Which trees were charged at all stays with the opened file: a tree is
// charged once, to the budget of the read that first hands it out, and costs
// nothing again under any budget.
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

// Counts of their own, for a budget apart from the file's; both start at 0.
struct SubnodeCounts {
    AtomicCount entries_read = 0;
    AtomicCount work = 0;
};

// A handle on the two counts a read charges; cheap to copy. The counts must
// outlive every read made under it.
class SubnodeBudget {
public:
    // The opened file's own counts (subnode_entries_read, subnode_work).
    explicit SubnodeBudget(const PstFile& file)
        : entries_read_(&file.subnode_entries_read), work_(&file.subnode_work) {}
    explicit SubnodeBudget(SubnodeCounts& counts) : entries_read_(&counts.entries_read), work_(&counts.work) {}

    AtomicCount& entries_read() const { return *entries_read_; }
    AtomicCount& work() const { return *work_; }

private:
    AtomicCount* entries_read_;
    AtomicCount* work_;
};

}  // namespace kelvane
