#pragma once
// A POSIX file descriptor with one owner, closed when the owner goes away;
// the one pread and pwrite loop every file of the kit goes through; and the
// few I/O error kinds that the platform has no code for.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "kelvane/pst-format/error_category.hpp"

namespace kelvane {

// The kinds (error_category.hpp): a read that reached the end of the file
// before its last byte; a write that took no bytes at all; the commit's
// target found present; a name found taken before any system call refused
// it; a link or other entry where a file was to be replaced. The last three
// are already-exists kinds.
#define KELVANE_WRITE_IO_ERRORS(X)                                                            \
    X(unexpected_eof, std::errc::io_error, "unexpected end of file")                          \
    X(write_zero, std::errc::io_error, "write accepted no bytes")                             \
    X(target_appeared, std::errc::file_exists, "target appeared")                             \
    X(already_exists, std::errc::file_exists, "entity already exists")                        \
    X(not_a_file, std::errc::file_exists, "not a regular file (a link or another entry); not replaced")

enum class WriteIoError : int { KELVANE_WRITE_IO_ERRORS(KELVANE_CATEGORY_KIND) };

inline constexpr ErrorCategorySpec kWriteIoErrorTable[] = {KELVANE_WRITE_IO_ERRORS(KELVANE_CATEGORY_SPEC)};

[[nodiscard]] const std::error_category& write_io_category();
[[nodiscard]] std::error_code make_error_code(WriteIoError e);

// The errno of the last failed call as an error_code.
[[nodiscard]] std::error_code last_os_error();

class OwnedFile {
public:
    OwnedFile() = default;
    explicit OwnedFile(int fd) : fd_(fd) {}
    OwnedFile(OwnedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OwnedFile& operator=(OwnedFile&& other) noexcept;
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    ~OwnedFile();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Gives up ownership; the caller closes the descriptor.
    [[nodiscard]] int release();
    // Closes now; the close error, if any.
    [[nodiscard]] std::expected<void, std::error_code> close();
    // Forces the file's data and metadata to the disk (fsync).
    [[nodiscard]] std::expected<void, std::error_code> sync() const;
    // The file's current size (fstat).
    [[nodiscard]] std::expected<uint64_t, std::error_code> size() const;

private:
    int fd_ = -1;
};

// Writes all of `bytes` at `offset` (pwrite, continued after interruption and
// short writes; a write that takes nothing is WriteIoError::write_zero).
[[nodiscard]] std::expected<void, std::error_code> write_all_at(int fd, uint64_t offset, const uint8_t* bytes, size_t count);
// Reads what one pread gives at `offset`, at most `count` bytes (retried
// after interruption); 0 at the end of the file.
[[nodiscard]] std::expected<size_t, std::error_code> read_some_at(int fd, uint64_t offset, uint8_t* bytes, size_t count);
// Reads exactly `count` bytes at `offset` (pread; the end of the file before
// the last byte is WriteIoError::unexpected_eof).
[[nodiscard]] std::expected<void, std::error_code> read_exact_at(int fd, uint64_t offset, uint8_t* bytes, size_t count);

// Forces the directory that holds `path` to the disk, so that a name just
// created or removed in it survives a crash.
[[nodiscard]] std::expected<void, std::error_code> sync_parent_directory(const std::string& path);

}  // namespace kelvane

template <>
struct std::is_error_code_enum<kelvane::WriteIoError> : std::true_type {};
