#pragma once
// An input file opened read-only, with the size it had when it was opened,
// read at explicit offsets. Only regular files are accepted: a FIFO must not
// block the caller and a directory must not turn into a later read error.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "kelvane/pst-format/byte_source.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"

namespace kelvane {

class InputFile final : public ReadAt {
public:
    InputFile(InputFile&& other) noexcept = default;
    InputFile& operator=(InputFile&& other) noexcept = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() override = default;

    uint64_t size() const { return size_; }
    int fd() const { return file_.fd(); }

    uint64_t len() const override { return size_; }
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override;
    // pread on one descriptor from several threads is safe.
    bool concurrent_reads() const override { return true; }
    // Every read is a system call.
    bool read_ahead() const override { return true; }

private:
    friend std::expected<InputFile, std::error_code> open_input_file(const std::string& path);
    friend InputFile adopt_input_file(OwnedFile file, uint64_t size);
    InputFile(OwnedFile file, uint64_t size) : file_(std::move(file)), size_(size) {}
    OwnedFile file_;
    uint64_t size_ = 0;
};

// Opens an existing regular file for reading. The platform's error is returned
// unchanged (EISDIR for a directory, EINVAL for anything else that is not a
// regular file); no descriptor stays open on failure.
[[nodiscard]] std::expected<InputFile, std::error_code> open_input_file(const std::string& path);

// An input file over a descriptor that is already open for reading (a file
// just written and reopened, a scratch file turned around), with its size.
[[nodiscard]] InputFile adopt_input_file(OwnedFile file, uint64_t size);

// The whole request's offset, count and the size recorded at open go into
// ReadOutOfRange for any failure: range, I/O error or early end of file.
[[nodiscard]] FormatStatus read_file_exact_at(const InputFile& file, uint64_t offset, std::span<uint8_t> destination);

// A File ReadSource over the input file.
[[nodiscard]] ReadSource make_file_source(InputFile file);

}  // namespace kelvane
