#pragma once
// OutputFile: a file opened for reading and writing, written at explicit
// offsets through a 1 MiB buffer that holds one contiguous run of bytes not
// yet in the file. Every read, length change and finish pushes the run out
// first. Dropping an OutputFile without finish_output_file closes the file
// WITHOUT writing the buffered run: only finish_output_file completes a file.
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

#include "kelvane/pst-reader/file/owned_file.hpp"

namespace kelvane {

inline constexpr size_t kOutputBufferCapacity = 0x100000;  // 1 MiB

class OutputFile {
public:
    explicit OutputFile(OwnedFile file);
    OutputFile(OutputFile&&) noexcept = default;
    OutputFile& operator=(OutputFile&&) noexcept = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() = default;  // closes the file; the buffered run is dropped

    // The bytes may still sit in the buffer when this returns.
    [[nodiscard]] std::expected<void, std::error_code> write_at(uint64_t offset, std::span<const uint8_t> bytes);
    // Fills `destination` from `offset`, after pushing the buffered run out.
    [[nodiscard]] std::expected<void, std::error_code> read_at(uint64_t offset, std::span<uint8_t> destination);
    // Afterwards the file is exactly `length` bytes; new bytes read as zero.
    [[nodiscard]] std::expected<void, std::error_code> set_length(uint64_t length);
    // Pushes the buffered run to the file. On failure the run stays buffered.
    [[nodiscard]] std::expected<void, std::error_code> flush();
    // For a file that will be forced to disk: each run pushed to the file is
    // also handed to the system's write-back at once (without waiting for
    // it), so that the final sync finds most of the file on disk already
    // instead of writing all of it while the caller waits. Errors of the
    // write-back come back from that sync.
    void write_back_early() { write_back_early_ = true; }

    const OwnedFile& file() const { return file_; }
    size_t buffered_bytes() const { return buffer_.size(); }
    uint64_t buffer_offset() const { return buffer_offset_; }
    // The bytes of the buffered run, from buffer_offset(); valid until the
    // next call that is not const.
    std::span<const uint8_t> buffered_run() const { return buffer_; }

private:
    friend std::expected<OwnedFile, std::error_code> finish_output_file(OutputFile file);
    OwnedFile file_;
    std::vector<uint8_t> buffer_;
    uint64_t buffer_offset_ = 0;
    bool write_back_early_ = false;
};

// An OutputFile over an open file, with an empty buffer of 1 MiB reserved.
[[nodiscard]] OutputFile new_output_file(OwnedFile file);
[[nodiscard]] std::expected<void, std::error_code> write_output_at(OutputFile& file, uint64_t offset, std::span<const uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<uint8_t>, std::error_code> read_output_at(OutputFile& file, uint64_t offset, uint64_t count);
[[nodiscard]] std::expected<void, std::error_code> set_output_length(OutputFile& file, uint64_t length);
// Pushes the last run out and hands the file back. On failure the file is
// closed; in both cases the buffer is released.
[[nodiscard]] std::expected<OwnedFile, std::error_code> finish_output_file(OutputFile file);

}  // namespace kelvane
