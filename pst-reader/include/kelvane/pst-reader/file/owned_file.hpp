#pragma once
// A POSIX file descriptor with one owner, closed when the owner goes away;
// the one pread and pwrite loop every file of the kit goes through; and the
// few I/O error kinds that the platform has no code for.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace kelvane {

enum class WriteIoError : int {
    unexpected_eof = 1,   // a read reached the end of the file before its last byte
    write_zero = 2,       // a write took no bytes at all
    target_appeared = 3,  // the commit found its target present (an already-exists kind)
    already_exists = 4,   // a name is taken, found before any system call refused it (an already-exists kind)
    not_a_file = 5,       // a file was to be replaced, and a link or other entry stands there (an already-exists kind)
};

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
