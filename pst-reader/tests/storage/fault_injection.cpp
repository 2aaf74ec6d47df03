/*
 * Defines file calls under their C library names, so that calls from the test program reach these
 * versions first. They consult the plan that a Faults object installs for its lifetime, and either
 * fail with the planned errno, hand over to a callback, or forward to the next definition found by
 * dlsym.
 */
#include "fault_injection.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

namespace kelvane::testing {
namespace {

FaultPlan* g_plan = nullptr;

// RTLD_NEXT searches the objects after this one, so the lookup doesn't return the wrapper itself,
// which would recurse. The bits are copied because dlsym returns an object pointer, not a function
// pointer.
template <class F>
F next(const char* name) {
    static_assert(sizeof(F) == sizeof(void*));
    void* p = ::dlsym(RTLD_NEXT, name);
    F f;
    __builtin_memcpy(&f, &p, sizeof f);
    return f;
}

// A descriptor that fstat rejects matches no kind, so the real call gets to report the error.
bool is_kind(int fd, mode_t kind) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

int fail(int e) {
    errno = e;
    return -1;
}

}  // namespace

Faults::Faults(FaultPlan plan) { g_plan = new FaultPlan(std::move(plan)); }
Faults::~Faults() {
    delete g_plan;
    // Null sends later calls straight through again.
    g_plan = nullptr;
}

// Lets a plan's callback make the real link without re-entering the wrapper below.
int real_linkat(const char* source, const char* target) {
    static const auto f = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    return f(AT_FDCWD, source, AT_FDCWD, target, 0);
}

ssize_t real_pread(int fd, void* buf, std::size_t count, off_t offset) {
    static const auto f = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return f(fd, buf, count, offset);
}

}  // namespace kelvane::testing

using kelvane::testing::g_plan;

extern "C" {

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    if (g_plan && g_plan->pread) return g_plan->pread(fd, buf, count, offset);
    return kelvane::testing::real_pread(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto f = kelvane::testing::next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (g_plan && g_plan->pwrite_errno) return kelvane::testing::fail(g_plan->pwrite_errno);
    return f(fd, buf, count, offset);
}

int fsync(int fd) {
    static const auto f = kelvane::testing::next<int (*)(int)>("fsync");
    // Files and directories have separate settings, so a test can fail one sync and let the other
    // through.
    if (g_plan && g_plan->fsync_file_errno && kelvane::testing::is_kind(fd, S_IFREG)) {
        return kelvane::testing::fail(g_plan->fsync_file_errno);
    }
    if (g_plan && g_plan->fsync_directory_errno && kelvane::testing::is_kind(fd, S_IFDIR)) {
        return kelvane::testing::fail(g_plan->fsync_directory_errno);
    }
    return f(fd);
}

int close(int fd) {
    static const auto f = kelvane::testing::next<int (*)(int)>("close");
    if (g_plan && g_plan->close_errno && kelvane::testing::is_kind(fd, S_IFREG)) {
        // The descriptor is really closed before failure is reported, so it doesn't leak. Its kind
        // must be checked first, as fstat would fail afterwards.
        f(fd);
        return kelvane::testing::fail(g_plan->close_errno);
    }
    return f(fd);
}

int open(const char* path, int flags, ...) {
    static const auto f = kelvane::testing::next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (g_plan && g_plan->create_errno && (flags & O_CREAT) &&
        std::string_view(path).starts_with(g_plan->create_prefix)) {
        return kelvane::testing::fail(g_plan->create_errno);
    }
    // Matches the path exactly as passed, whereas creation above matches by prefix.
    if (g_plan && g_plan->read_open_errno && !(flags & O_CREAT) && g_plan->read_open_path == path) {
        return kelvane::testing::fail(g_plan->read_open_errno);
    }
    return f(path, flags, mode);
}

int linkat(int olddirfd, const char* source, int newdirfd, const char* target, int flags) {
    static const auto f = kelvane::testing::next<int (*)(int, const char*, int, const char*, int)>("linkat");
    // The callback receives only the two paths, so calls with directory descriptors or flags
    // bypass it.
    if (g_plan && g_plan->linkat && olddirfd == AT_FDCWD && newdirfd == AT_FDCWD && flags == 0) {
        return g_plan->linkat(source, target);
    }
    return f(olddirfd, source, newdirfd, target, flags);
}

int unlink(const char* path) {
    static const auto f = kelvane::testing::next<int (*)(const char*)>("unlink");
    // The planned failure leaves the file in place.
    if (g_plan && g_plan->unlink_errno && g_plan->unlink_path == path) {
        return kelvane::testing::fail(g_plan->unlink_errno);
    }
    return f(path);
}

}  // extern "C"
