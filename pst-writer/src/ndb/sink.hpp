#pragma once
// The writer's output: the in-memory image or an OutputFile, behind one small
// interface. Each sink knows its size limit; allocations never pass it.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/output_file.hpp"

namespace kelvane {

class WriterSink {
public:
    virtual ~WriterSink() = default;
    virtual uint64_t limit() const = 0;
    [[nodiscard]] virtual NdbWriteStatus write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    [[nodiscard]] virtual NdbWriteStatus read_at(uint64_t offset, std::span<uint8_t> destination) = 0;
    [[nodiscard]] virtual NdbWriteStatus set_length(uint64_t length) = 0;
    // Bytes already written, without a copy, where the sink holds them in
    // memory; empty otherwise.
    virtual std::span<const uint8_t> view(uint64_t offset, size_t count) const = 0;
};

// A growable image: its length is the end of the furthest byte written or the
// length last set. While it is written it lives in chunks of 4 MiB (taken
// zeroed, never moved), so that growing never copies what is there; image()
// and take() join them into one buffer once, and later writes grow that
// buffer geometrically. Neither form ever reserves beyond the limit.
class MemorySink final : public WriterSink {
public:
    static constexpr size_t kChunkSize = size_t{4} << 20;

    explicit MemorySink(uint64_t limit) : limit_(limit) {}
    uint64_t limit() const override { return limit_; }
    [[nodiscard]] NdbWriteStatus write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    [[nodiscard]] NdbWriteStatus read_at(uint64_t offset, std::span<uint8_t> destination) override;
    [[nodiscard]] NdbWriteStatus set_length(uint64_t length) override;
    // Empty for a range across two chunks (the caller reads it instead).
    std::span<const uint8_t> view(uint64_t offset, size_t count) const override;

    std::vector<uint8_t> take() {
        join();
        return std::move(image_);
    }
    const std::vector<uint8_t>& image() const {
        join();
        return image_;
    }

private:
    struct FreeChunk {
        void operator()(uint8_t* p) const;
    };
    using Chunk = std::unique_ptr<uint8_t[], FreeChunk>;

    void make_room(uint64_t length);
    // The chunk that holds `offset`, taken (zeroed) when it is not there yet.
    uint8_t* chunk_for(uint64_t offset);
    // The chunks into image_, each released once copied.
    void join() const;

    uint64_t limit_;
    // Chunk i holds bytes [i × kChunkSize, (i + 1) × kChunkSize); a missing
    // one reads as zeros. Bytes at or past length_ are always zero.
    mutable std::vector<Chunk> chunks_;
    mutable uint64_t length_ = 0;
    mutable bool joined_ = false;
    mutable std::vector<uint8_t> image_;
};

// The longest run of zeros FileSink writes to keep its writes in order.
inline constexpr size_t kFileSinkBridgedGap = 0x10000;  // 64 KiB

// An OutputFile fed so that its buffer goes out whole: bytes in order fill
// the buffer up to its capacity before the rest starts the next run; a short
// jump forward past everything written so far (the map pages, written last)
// is bridged with the zeros the file would read there anyway; and reads of
// bytes already in the file or still in the buffer are served without
// pushing the run out early.
class FileSink final : public WriterSink {
public:
    FileSink(OutputFile file, uint64_t limit);
    uint64_t limit() const override { return limit_; }
    [[nodiscard]] NdbWriteStatus write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    [[nodiscard]] NdbWriteStatus read_at(uint64_t offset, std::span<uint8_t> destination) override;
    [[nodiscard]] NdbWriteStatus set_length(uint64_t length) override;
    std::span<const uint8_t> view(uint64_t, size_t) const override { return {}; }

    const OutputFile& file() const { return file_; }
    OutputFile take() { return std::move(file_); }

private:
    [[nodiscard]] NdbWriteStatus write_in_order(uint64_t offset, std::span<const uint8_t> bytes);

    OutputFile file_;
    uint64_t limit_;
    // No byte at or past this offset was ever written, and the file held
    // none there when it was handed over; UINT64_MAX when unknown.
    uint64_t untouched_from_ = UINT64_MAX;
};

}  // namespace kelvane
