/*
 * Routes the program's plain and nothrow allocations through malloc and adds one to whatever
 * counter the calling thread's pointer names, or none when it is null. Each CountedAllocations
 * saves the previous pointer and puts it back, so nested ones count only in the innermost and must
 * end in reverse order on their own thread.
 */
#include "allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace kelvane::testing {
namespace {
thread_local uint64_t* t_count = nullptr;
}  // namespace

CountedAllocations::CountedAllocations() : previous_(t_count) { t_count = &count_; }

CountedAllocations::~CountedAllocations() { t_count = previous_; }

}  // namespace kelvane::testing

void* operator new(std::size_t n) {
    if (kelvane::testing::t_count) ++*kelvane::testing::t_count;
    // malloc(0) may return null, which would look like exhausted memory, so zero asks for one
    // byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (kelvane::testing::t_count) ++*kelvane::testing::t_count;
    return std::malloc(n ? n : 1);
}

void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
