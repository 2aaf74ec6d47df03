#include "kelvane/pst-format/free_memory.hpp"

#include <cstdlib>  // the C library's version macros

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvane {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace kelvane
