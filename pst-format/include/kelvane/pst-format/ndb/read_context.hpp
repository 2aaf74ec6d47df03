#pragma once
// What a read of an opened file works with: the file, the limits the read is
// held to and the pool that may read its blocks ahead of the calling thread.
// Readers take it in place of the three, so that the file's own limits travel
// with the file.
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"

namespace kelvane {

class OrderedPool;

struct ReadContext {
    // The file under its own limits (those it was opened with); with `pool`,
    // blocks are read on the pool's workers where a reader says so, without
    // one on the calling thread.
    ReadContext(const PstFile& f, OrderedPool* p = nullptr)  // NOLINT: implicit by design
        : file(f), limits(f.limits), pool(p) {}
    // The file under other limits than its own: for a read held to other
    // limits on purpose.
    ReadContext(const PstFile& f, const ReaderLimits& l, OrderedPool* p = nullptr) : file(f), limits(l), pool(p) {}
    // A context outlives no file: none is made from a temporary one.
    ReadContext(PstFile&&, OrderedPool* = nullptr) = delete;
    ReadContext(PstFile&&, const ReaderLimits&, OrderedPool* = nullptr) = delete;

    // The same file and limits with another pool (nullptr: none).
    [[nodiscard]] ReadContext with_pool(OrderedPool* p) const { return ReadContext(file, limits, p); }

    const PstFile& file;
    ReaderLimits limits;
    OrderedPool* pool = nullptr;
};

}  // namespace kelvane
