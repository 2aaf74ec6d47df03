/*
 * Holds the output image behind one interface for positioned writes and reads, either in memory or
 * in a file. MemorySink starts with separately allocated chunks, where a range never written has
 * no chunk and reads as zeros; join moves them into one vector, and from then on each method works
 * on that vector instead. FileSink passes writes to an OutputFile, whose buffer holds one
 * contiguous run, and arranges them so that the run keeps growing. Its reads look in that run
 * before they go to the file.
 */
#include "sink.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

// The chunks come from calloc, so they must go back through free and not delete.
void MemorySink::FreeChunk::operator()(uint8_t* p) const { std::free(p); }

void MemorySink::make_room(uint64_t length) {
    if (length <= image_.capacity()) return;
    // Double, but never reserve past the limit: an image near 2 GiB must not
    // ask for 4.
    const uint64_t doubled = std::max<uint64_t>(image_.capacity() * 2, 1 << 20);
    // With a limit of 2 GiB, a capacity of 1.5 GiB grows to 2 and not 3. A length above the limit
    // still gets its room: this only sizes the buffer and does not enforce the limit.
    const uint64_t cap = std::max(length, std::min(doubled, limit_));
    image_.reserve(static_cast<size_t>(cap));
}

uint8_t* MemorySink::chunk_for(uint64_t offset) {
    const size_t index = static_cast<size_t>(offset / kChunkSize);
    // Chunks skipped on the way stay null and cost only a pointer. A new chunk must be zeroed,
    // since a write may cover just part of it and the rest has to read as zeros.
    if (index >= chunks_.size()) chunks_.resize(index + 1);
    if (!chunks_[index]) {
        // calloc: fresh pages from the system come zeroed without a pass.
        chunks_[index].reset(static_cast<uint8_t*>(std::calloc(kChunkSize, 1)));
        if (!chunks_[index]) throw std::bad_alloc();
    }
    return chunks_[index].get();
}

// Each chunk is freed as soon as it is copied, so the image is never held twice in full once the
// pages are filled. Although const, this changes the sink's state and ends views into the chunks.
void MemorySink::join() const {
    if (joined_) return;
    image_.reserve(static_cast<size_t>(length_));
    for (size_t i = 0; uint64_t(i) * kChunkSize < length_; ++i) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkSize, length_ - uint64_t(i) * kChunkSize));
        if (i < chunks_.size() && chunks_[i]) {
            image_.insert(image_.end(), chunks_[i].get(), chunks_[i].get() + n);
            chunks_[i].reset();
        } else {
            image_.resize(image_.size() + n);
        }
    }
    std::vector<Chunk>().swap(chunks_);
    joined_ = true;
}

NdbWriteStatus MemorySink::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    const uint64_t end = offset + bytes.size();
    if (joined_) {
        make_room(end);
        // The resize zeroes only the gap before `offset`; the new bytes are then appended without
        // being zeroed first.
        if (offset >= image_.size()) {
            image_.resize(static_cast<size_t>(offset));
            image_.insert(image_.end(), bytes.begin(), bytes.end());
            return {};
        }
        if (end > image_.size()) image_.resize(static_cast<size_t>(end));
        std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
        return {};
    }
    uint64_t at = offset;
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t within = static_cast<size_t>(at % kChunkSize);
        // A write is cut at chunk borders: 10 bytes that start 4 before a border go out as 4 and
        // then 6.
        const size_t n = std::min(bytes.size() - done, kChunkSize - within);
        std::memcpy(chunk_for(at) + within, bytes.data() + done, n);
        done += n;
        at += n;
    }
    length_ = std::max(length_, end);
    return {};
}

NdbWriteStatus MemorySink::read_at(uint64_t offset, std::span<uint8_t> destination) {
    if (joined_) {
        // Written as a subtraction so that a huge offset or size cannot wrap and pass the check.
        internal_check(offset <= image_.size() && destination.size() <= image_.size() - offset,
                       "read back beyond the written image");
        std::memcpy(destination.data(), image_.data() + offset, destination.size());
        return {};
    }
    internal_check(offset <= length_ && destination.size() <= length_ - offset, "read back beyond the written image");
    uint64_t at = offset;
    size_t done = 0;
    while (done < destination.size()) {
        const size_t index = static_cast<size_t>(at / kChunkSize);
        const size_t within = static_cast<size_t>(at % kChunkSize);
        const size_t n = std::min(destination.size() - done, kChunkSize - within);
        if (index < chunks_.size() && chunks_[index]) {
            std::memcpy(destination.data() + done, chunks_[index].get() + within, n);
        } else {
            std::memset(destination.data() + done, 0, n);
        }
        done += n;
        at += n;
    }
    return {};
}

NdbWriteStatus MemorySink::set_length(uint64_t length) {
    if (joined_) {
        make_room(length);
        image_.resize(static_cast<size_t>(length));
        return {};
    }
    if (length < length_) {
        // What is cut must read as zeros if the image grows again.
        const size_t keep = static_cast<size_t>((length + kChunkSize - 1) / kChunkSize);
        if (chunks_.size() > keep) chunks_.resize(keep);
        const size_t within = static_cast<size_t>(length % kChunkSize);
        // With chunk size C, a cut from 2.5C to 1.25C keeps 2 chunks and clears the second from
        // 0.25C to its end. Bytes past the old end are zero already. The test for `within` comes
        // first because a length of 0 makes `keep` 0, and keep - 1 would wrap.
        if (within != 0 && keep - 1 < chunks_.size() && chunks_[keep - 1]) {
            const uint64_t old_end = std::min<uint64_t>(length_, uint64_t(keep) * kChunkSize);
            std::memset(chunks_[keep - 1].get() + within, 0, static_cast<size_t>(old_end - length));
        }
    }
    length_ = length;
    return {};
}

// Before the join, a range that crosses a chunk border or lies in an unwritten chunk gives an
// empty span. A caller that gets one for a nonzero count has to use read_at, which handles both.
std::span<const uint8_t> MemorySink::view(uint64_t offset, size_t count) const {
    if (joined_) {
        internal_check(offset <= image_.size() && count <= image_.size() - offset, "read back beyond the written image");
        return {image_.data() + offset, count};
    }
    internal_check(offset <= length_ && count <= length_ - offset, "read back beyond the written image");
    const size_t index = static_cast<size_t>(offset / kChunkSize);
    const size_t within = static_cast<size_t>(offset % kChunkSize);
    if (count == 0 || count > kChunkSize - within || index >= chunks_.size() || !chunks_[index]) return {};
    return {chunks_[index].get() + within, count};
}

FileSink::FileSink(OutputFile file, uint64_t limit) : file_(std::move(file)), limit_(limit) {
    // untouched_from_ marks the offset from which nothing has been written yet, neither in the
    // file nor in the buffered run.
    if (auto size = file_.file().size(); size) untouched_from_ = std::max<uint64_t>(*size, file_.buffer_offset() + file_.buffered_bytes());
}

NdbWriteStatus FileSink::write_in_order(uint64_t offset, std::span<const uint8_t> bytes) {
    const uint64_t run_end = file_.buffer_offset() + file_.buffered_bytes();
    // A write that continues the run first fills the buffer to the brim, and the rest follows as a
    // second write. With room for 10 bytes, a write of 25 is split into 10 and 15.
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
    // A short gap after the run is filled with zeros so that the run stays contiguous. This is
    // allowed only where nothing was written before: with a run that ends at 1000 and
    // untouched_from_ at 5000, the zeros could overwrite earlier data.
    if (file_.buffered_bytes() > 0 && offset > run_end && offset - run_end <= kFileSinkBridgedGap &&
        run_end >= untouched_from_) {
        KV_TRY(write_in_order(run_end, std::span<const uint8_t>(kZeros).first(static_cast<size_t>(offset - run_end))));
    }
    auto written = write_in_order(offset, bytes);
    // The mark moves even when the write failed, since part of it may have landed. UINT64_MAX
    // means the mark is unknown, and it stays so, which keeps bridging off.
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
    // After a successful change, whatever lies from the new length on is unwritten, whether the
    // file was cut or extended. After a failure that is no longer known, so bridging is turned
    // off.
    if (untouched_from_ != UINT64_MAX) untouched_from_ = set ? length : UINT64_MAX;
    if (!set) return std::unexpected(make_output_io_error(set.error()));
    return {};
}

}  // namespace kelvane
