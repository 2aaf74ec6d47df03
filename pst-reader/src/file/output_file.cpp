/*
 * Buffers writes to an output file so that runs of adjacent small writes become one larger write.
 * The buffer holds one contiguous stretch starting at buffer_offset_; a write that does not
 * continue it, or does not fit, flushes it first. Reads and length changes flush too, so they act
 * on everything written before them. finish_output_file must end the use of a file, as it flushes
 * the last bytes and hands back the descriptor, without an fsync.
 */
#include "kelvane/pst-reader/file/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace kelvane {

OutputFile::OutputFile(OwnedFile file) : file_(std::move(file)) { buffer_.reserve(kOutputBufferCapacity); }

namespace {

// Starts the write-back of bytes just written, without waiting for it. A
// hint only: what it cannot do, the final sync does (and reports).
void start_write_back(int fd, uint64_t offset, size_t count) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
}

}  // namespace

std::expected<void, std::error_code> OutputFile::flush() {
    if (buffer_.empty()) return {};
    auto written = write_all_at(file_.fd(), buffer_offset_, buffer_.data(), buffer_.size());
    // On failure the buffer is kept, so a later flush tries the same bytes at the same offset
    // again.
    if (!written) return written;
    if (write_back_early_) start_write_back(file_.fd(), buffer_offset_, buffer_.size());
    buffer_.clear();
    return {};
}

std::expected<void, std::error_code> OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    // With 50 bytes held from offset 100, a write at 150 is appended, while one at 160 or 120 goes
    // through the flush below.
    if (!buffer_.empty() && offset == buffer_offset_ + buffer_.size() && buffer_.size() + n <= kOutputBufferCapacity) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    // This must come before buffer_offset_ changes, because flush writes to that offset. It also
    // keeps overlapping writes in call order.
    if (auto flushed = flush(); !flushed) return flushed;
    buffer_offset_ = offset;
    // A write larger than the whole buffer goes straight to the file; one of exactly the capacity
    // is still buffered.
    if (n > kOutputBufferCapacity) {
        auto written = write_all_at(file_.fd(), offset, bytes.data(), n);
        if (written && write_back_early_) start_write_back(file_.fd(), offset, n);
        return written;
    }
    buffer_.assign(bytes.begin(), bytes.end());
    return {};
}

std::expected<void, std::error_code> OutputFile::read_at(uint64_t offset, std::span<uint8_t> destination) {
    if (auto flushed = flush(); !flushed) return flushed;
    return read_exact_at(file_.fd(), offset, destination.data(), destination.size());
}

std::expected<void, std::error_code> OutputFile::set_length(uint64_t length) {
    // Bytes still buffered beyond the new length would otherwise make the file grow again at a
    // later flush.
    if (auto flushed = flush(); !flushed) return flushed;
    if (::ftruncate(file_.fd(), static_cast<off_t>(length)) != 0) return std::unexpected(last_os_error());
    return {};
}

OutputFile new_output_file(OwnedFile file) { return OutputFile(std::move(file)); }

[[nodiscard]] std::expected<void, std::error_code> write_output_at(OutputFile& file, uint64_t offset,
                                                     std::span<const uint8_t> bytes) {
    return file.write_at(offset, bytes);
}

[[nodiscard]] std::expected<std::vector<uint8_t>, std::error_code> read_output_at(OutputFile& file, uint64_t offset,
                                                                    uint64_t count) {
    std::vector<uint8_t> bytes(count);
    auto read = file.read_at(offset, bytes);
    if (!read) return std::unexpected(read.error());
    return bytes;
}

[[nodiscard]] std::expected<void, std::error_code> set_output_length(OutputFile& file, uint64_t length) {
    return file.set_length(length);
}

[[nodiscard]] std::expected<OwnedFile, std::error_code> finish_output_file(OutputFile file) {
    auto flushed = file.flush();
    // Swapping with a temporary releases the buffer's memory; clear would keep its capacity.
    std::vector<uint8_t>().swap(file.buffer_);
    if (!flushed) {
        (void)file.file_.close();
        return std::unexpected(flushed.error());
    }
    return std::move(file.file_);
}


}  // namespace kelvane
