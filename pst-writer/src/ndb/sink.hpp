#pragma once
// The writer's output: the in-memory image or an OutputFile, behind one small
// interface. Each sink knows its size limit; allocations never pass it.
#include <cstdint>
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
// length last set. It grows geometrically, never beyond its limit.
class MemorySink final : public WriterSink {
public:
    explicit MemorySink(uint64_t limit) : limit_(limit) {}
    uint64_t limit() const override { return limit_; }
    [[nodiscard]] NdbWriteStatus write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    [[nodiscard]] NdbWriteStatus read_at(uint64_t offset, std::span<uint8_t> destination) override;
    [[nodiscard]] NdbWriteStatus set_length(uint64_t length) override;
    std::span<const uint8_t> view(uint64_t offset, size_t count) const override;

    std::vector<uint8_t> take() { return std::move(image_); }
    const std::vector<uint8_t>& image() const { return image_; }

private:
    void make_room(uint64_t length);
    uint64_t limit_;
    std::vector<uint8_t> image_;
};

class FileSink final : public WriterSink {
public:
    FileSink(OutputFile file, uint64_t limit) : file_(std::move(file)), limit_(limit) {}
    uint64_t limit() const override { return limit_; }
    [[nodiscard]] NdbWriteStatus write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
    [[nodiscard]] NdbWriteStatus read_at(uint64_t offset, std::span<uint8_t> destination) override;
    [[nodiscard]] NdbWriteStatus set_length(uint64_t length) override;
    std::span<const uint8_t> view(uint64_t, size_t) const override { return {}; }

    OutputFile take() { return std::move(file_); }

private:
    OutputFile file_;
    uint64_t limit_;
};

}  // namespace kelvane
