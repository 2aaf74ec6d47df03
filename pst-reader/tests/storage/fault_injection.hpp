#pragma once
// Faults injected at the system-call boundary of this test program: the
// program's own definitions of pread, pwrite, fsync, close, open, linkat and
// unlink
// stand in front of the C library's and fail as the armed plan says, or pass
// the call on. Nothing is armed unless a test arms it, and every plan is
// disarmed when its Faults object goes away.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace kelvane::testing {

struct FaultPlan {
    int pwrite_errno = 0;           // every pwrite fails with it
    int fsync_file_errno = 0;       // fsync of a regular file fails with it
    int fsync_directory_errno = 0;  // fsync of a directory fails with it
    int close_errno = 0;            // close of a regular file fails with it (the descriptor is closed)
    std::string create_prefix;      // open with O_CREAT of a path starting with it ...
    int create_errno = 0;           // ... fails with this
    std::string read_open_path;     // open without O_CREAT of exactly this path ...
    int read_open_errno = 0;        // ... fails with this
    std::string unlink_path;        // unlink of exactly this path ...
    int unlink_errno = 0;           // ... fails with this
    // Runs in place of linkat(source, target) when set; call real_linkat to
    // pass the call on.
    std::function<int(const char* source, const char* target)> linkat;
    // Runs in place of every pread when set; call real_pread to pass the call
    // on.
    std::function<ssize_t(int fd, void* buf, std::size_t count, off_t offset)> pread;
};

int real_linkat(const char* source, const char* target);
ssize_t real_pread(int fd, void* buf, std::size_t count, off_t offset);

class Faults {
public:
    explicit Faults(FaultPlan plan);
    ~Faults();
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
};

}  // namespace kelvane::testing
