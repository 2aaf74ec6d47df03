#pragma once
// Byte sources: every read names its offset and either delivers all the bytes
// asked for or fails. A ReadSource holds an owned memory image or an owned
// ReadAt object (an input file or any other); the readers work over either.
//
// The input file itself (a POSIX file read with pread) lives in pst-reader,
// which sits above this library; it implements ReadAt and is placed into a
// ReadSource as an Object.
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

class ReadAt {
public:
    virtual ~ReadAt() = default;
    // The length of the source; the same for the object's whole life.
    virtual uint64_t len() const = 0;
    // Fills all of `destination` from `offset`, or fails.
    [[nodiscard]] virtual FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const = 0;
    // True when read_at may be called from several threads at once (a file
    // read with pread, say); false, the default, for objects that keep state
    // of their own across reads.
    virtual bool concurrent_reads() const { return false; }
    // True when one large read costs less than many small ones (a file read
    // with a system call a read): an opened file then reads ahead of its
    // small reads and serves the next ones from what it read.
    virtual bool read_ahead() const { return false; }
};

// Bound-checked copy out of a memory image: ReadOutOfRange when offset + count
// overflows or passes the end.
[[nodiscard]] FormatStatus read_memory_at(std::span<const uint8_t> buffer, uint64_t offset,
                                          std::span<uint8_t> destination);

class ReadSource {
public:
    enum class Kind : uint8_t { Object, Memory };

    // An Object source: any ReadAt object, owned; an opened input file is one
    // (see pst-reader's make_file_source).
    [[nodiscard]] static ReadSource object(std::unique_ptr<ReadAt> object);
    // A Memory source: an owned file image.
    [[nodiscard]] static ReadSource memory(std::vector<uint8_t> image);

    ReadSource(ReadSource&&) noexcept = default;
    ReadSource& operator=(ReadSource&&) noexcept = default;

    Kind kind() const { return kind_; }
    uint64_t len() const;
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const;
    // The image of a Memory source; empty for the other kinds.
    std::span<const uint8_t> memory_image() const;
    // A memory image, or an object that allows concurrent reads.
    bool concurrent_reads() const;
    // An object that prefers large reads (never a memory image).
    bool read_ahead() const;

private:
    ReadSource() = default;
    Kind kind_ = Kind::Memory;
    std::vector<uint8_t> image_;
    std::unique_ptr<ReadAt> object_;
};

uint64_t get_source_len(const ReadSource& source);
[[nodiscard]] FormatStatus read_source_at(const ReadSource& source, uint64_t offset, std::span<uint8_t> destination);

}  // namespace kelvane
