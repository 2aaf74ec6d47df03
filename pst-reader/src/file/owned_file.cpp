/*
 * Owns file descriptors and wraps positioned I/O so that interrupted and partial transfers are
 * handled in one place. An OwnedFile holds one descriptor, with -1 meaning none, and closes it
 * when destroyed or assigned over. Reads go through read_some_at, which reports them to the read
 * tally; closing tells the tally to forget the descriptor.
 */
#include "kelvane/pst-reader/file/owned_file.hpp"

#include "kelvane/pst-reader/file/read_tally.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace kelvane {
namespace {

// One pread or pwrite moves at most this much (Linux caps a single transfer
// there).
constexpr size_t kMaxIoChunk = 0x7ffff000;

// Error codes compare categories by address, so one shared instance is needed for equal codes to
// compare equal.
const TableErrorCategory<WriteIoError, kWriteIoErrorTable>& write_io_table() {
    static const TableErrorCategory<WriteIoError, kWriteIoErrorTable> category("kelvane-write-io", "unknown error");
    return category;
}

}  // namespace

const std::error_category& write_io_category() { return write_io_table(); }

std::error_code make_error_code(WriteIoError e) { return write_io_table().code(e); }

// Call this right after the failing call, before anything else can change errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            // Forgetting comes before closing: once closed, the number may go to another thread's
            // new file, whose entry would then be wiped.
            tally_forget(fd_);
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

OwnedFile::~OwnedFile() {
    if (fd_ >= 0) {
        tally_forget(fd_);
        ::close(fd_);
    }
}

// The caller takes over closing the descriptor; the destructor will find -1 and do nothing.
int OwnedFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::expected<void, std::error_code> OwnedFile::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    // Cleared up front, so neither the destructor nor a second call closes a number that may
    // already belong to another file.
    fd_ = -1;
    // The descriptor is gone whatever close reports; it is not retried.
    tally_forget(fd);
    if (::close(fd) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<void, std::error_code> OwnedFile::sync() const {
    if (::fsync(fd_) != 0) return std::unexpected(last_os_error());
    return {};
}

std::expected<uint64_t, std::error_code> OwnedFile::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_os_error());
    return static_cast<uint64_t>(st.st_size);
}

std::expected<void, std::error_code> write_all_at(int fd, uint64_t offset, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, bytes, std::min(count, kMaxIoChunk), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // No progress and no errno: without this error the loop could spin forever.
        if (n == 0) return std::unexpected(make_error_code(WriteIoError::write_zero));
        bytes += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

// May return fewer bytes than asked, and 0 at the end of the file; read_exact_at loops until the
// count is met.
std::expected<size_t, std::error_code> read_some_at(int fd, uint64_t offset, uint8_t* bytes, size_t count) {
    for (;;) {
        const ssize_t n = ::pread(fd, bytes, std::min(count, kMaxIoChunk), static_cast<off_t>(offset));
        if (n >= 0) {
            tally_read(fd, static_cast<uint64_t>(n));
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
}

std::expected<void, std::error_code> read_exact_at(int fd, uint64_t offset, uint8_t* bytes, size_t count) {
    while (count > 0) {
        auto n = read_some_at(fd, offset, bytes, count);
        if (!n) return std::unexpected(n.error());
        // The file ended early; bytes already read stay in the caller's buffer.
        if (*n == 0) return std::unexpected(make_error_code(WriteIoError::unexpected_eof));
        bytes += *n;
        count -= *n;
        offset += *n;
    }
    return {};
}

std::expected<void, std::error_code> sync_parent_directory(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as out.pst has an empty parent, which open would reject, so the current
    // directory is used.
    if (parent.empty()) parent = ".";
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    OwnedFile dir(fd);
    return dir.sync();
}

}  // namespace kelvane
