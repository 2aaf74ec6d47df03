#include "sink.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

void MemorySink::make_room(uint64_t length) {
    if (length <= image_.capacity()) return;
    // Double, but never reserve past the limit: an image near 2 GiB must not
    // ask for 4.
    const uint64_t doubled = std::max<uint64_t>(image_.capacity() * 2, 1 << 20);
    const uint64_t cap = std::max(length, std::min(doubled, limit_));
    image_.reserve(static_cast<size_t>(cap));
}

NdbWriteStatus MemorySink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    const uint64_t end = offset + bytes.size();
    make_room(end);
    if (offset >= image_.size()) {
        image_.resize(static_cast<size_t>(offset));
        image_.insert(image_.end(), bytes.begin(), bytes.end());
        return {};
    }
    if (end > image_.size()) image_.resize(static_cast<size_t>(end));
    std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
    return {};
}

NdbWriteStatus MemorySink::read_at(uint64_t offset, std::span<uint8_t> destination) {
    internal_check(offset <= image_.size() && destination.size() <= image_.size() - offset,
                   "read back beyond the written image");
    std::memcpy(destination.data(), image_.data() + offset, destination.size());
    return {};
}

NdbWriteStatus MemorySink::set_length(uint64_t length) {
    make_room(length);
    image_.resize(static_cast<size_t>(length));
    return {};
}

std::span<const uint8_t> MemorySink::view(uint64_t offset, size_t count) const {
    internal_check(offset <= image_.size() && count <= image_.size() - offset, "read back beyond the written image");
    return {image_.data() + offset, count};
}

FileSink::FileSink(OutputFile file, uint64_t limit) : file_(std::move(file)), limit_(limit) {
    if (auto size = file_.file().size(); size) untouched_from_ = std::max<uint64_t>(*size, file_.buffer_offset() + file_.buffered_bytes());
}

NdbWriteStatus FileSink::write_in_order(uint64_t offset, std::span<const uint8_t> bytes) {
    const uint64_t run_end = file_.buffer_offset() + file_.buffered_bytes();
    if (file_.buffered_bytes() > 0 && offset == run_end) {
        const size_t room = kOutputBufferCapacity - file_.buffered_bytes();
        if (bytes.size() > room) {
            KV_TRY(write_output_checked(file_, offset, bytes.first(room)));
            offset += room;
            bytes = bytes.subspan(room);
        }
    }
    return write_output_checked(file_, offset, bytes);
}

NdbWriteStatus FileSink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    static constexpr std::array<uint8_t, kFileSinkBridgedGap> kZeros{};
    const uint64_t run_end = file_.buffer_offset() + file_.buffered_bytes();
    if (file_.buffered_bytes() > 0 && offset > run_end && offset - run_end <= kFileSinkBridgedGap &&
        run_end >= untouched_from_) {
        KV_TRY(write_in_order(run_end, std::span<const uint8_t>(kZeros).first(static_cast<size_t>(offset - run_end))));
    }
    auto written = write_in_order(offset, bytes);
    if (untouched_from_ != UINT64_MAX) untouched_from_ = std::max(untouched_from_, offset + bytes.size());
    return written;
}

NdbWriteStatus FileSink::read_at(uint64_t offset, std::span<uint8_t> destination) {
    const size_t n = destination.size();
    const uint64_t start = file_.buffer_offset();
    const std::span<const uint8_t> run = file_.buffered_run();
    if (!run.empty()) {
        if (offset >= start && offset - start <= run.size() && n <= run.size() - (offset - start)) {
            if (n > 0) std::memcpy(destination.data(), run.data() + (offset - start), n);
            return {};
        }
        // Apart from the run, the file's own bytes are the ones last written:
        // read them where they are, and push the run out only when that fails.
        const bool apart = (offset <= start && n <= start - offset) || offset >= start + run.size();
        if (apart && read_exact_at(file_.file().fd(), offset, destination.data(), n)) return {};
    }
    auto read = file_.read_at(offset, destination);
    if (!read) return std::unexpected(make_output_io_error(read.error()));
    return {};
}

NdbWriteStatus FileSink::set_length(uint64_t length) {
    auto set = file_.set_length(length);
    if (untouched_from_ != UINT64_MAX) untouched_from_ = set ? length : UINT64_MAX;
    if (!set) return std::unexpected(make_output_io_error(set.error()));
    return {};
}

}  // namespace kelvane
