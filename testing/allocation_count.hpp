#pragma once
// Counts the calling thread's allocations through operator new while a
// CountedAllocations is alive: for the tests of readers and encoders that
// must reuse their buffers from one block or message to the next. Linking
// this helper replaces the global operator new and delete of the test
// executable, the nothrow forms with them (plain malloc and free
// underneath; the aligned forms stay the library's).
#include <cstdint>

namespace kelvane::testing {

class CountedAllocations {
public:
    CountedAllocations();
    ~CountedAllocations();
    CountedAllocations(const CountedAllocations&) = delete;
    CountedAllocations& operator=(const CountedAllocations&) = delete;

    uint64_t count() const { return count_; }

private:
    uint64_t count_ = 0;
    uint64_t* previous_ = nullptr;
};

}  // namespace kelvane::testing
