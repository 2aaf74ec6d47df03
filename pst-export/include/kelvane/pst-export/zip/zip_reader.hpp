#pragma once
// The ZIP reader with which an export proves its archive: lists the central
// directory and reads an entry whole (size and CRC-32 verified) or as a
// stream whose checks are made when it ends. Every entry's local header is
// checked against its central directory record (signature, name, method,
// CRC-32, both sizes, ZIP64 fields), when listing and again when the entry
// is read, so a wrong local header never passes.
//
// Every failure is an "invalid data" ZipError whose text is one of:
//   "too short for a ZIP archive", "no end of central directory",
//   "no ZIP64 locator", "bad ZIP64 end record", "bad central directory entry",
//   "central directory entry overruns", "ZIP64 extra field overruns",
//   "entry name is not UTF-8", "{name}: bad local header",
//   "{name}: local header differs from the central directory ({field})",
//   "{name}: compression method {n}", "{name}: cannot inflate: {zlib status}",
//   "{name}: size or CRC-32 mismatch", "{name}: longer than its recorded size",
// or the display text of a read outside the file.
//
// Memory: nothing is set aside from a count or size read from the archive.
// Every read is first held to the file's size; entries are listed as their
// headers are parsed out of the directory (itself within the file); a whole
// entry's output grows as inflate produces it, up to its recorded size; a
// stream holds one chunk of at most 1 MiB of compressed bytes.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/pst-export/zip/zip_entry.hpp"
#include "kelvane/pst-export/zip/zip_error.hpp"
#include "kelvane/pst-format/byte_source.hpp"

namespace kelvane {

// The tail searched for the end record: the record and the longest comment.
inline constexpr uint64_t kZipEndSearchWindow = kZipEndSize + 0xFFFF;  // 65557
// Compressed bytes a streamed read holds at once.
inline constexpr size_t kZipReadChunk = 0x100000;  // 1 MiB

class ZipInflater;  // a streaming raw inflate (zlib)

// A streamed read of one entry.
class ZipEntryReader {
public:
    ZipEntryReader(ZipEntryReader&&) noexcept;
    ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
    ~ZipEntryReader();

    [[nodiscard]] uint64_t produced() const { return produced_; }
    // The entry ended and passed its checks.
    [[nodiscard]] bool finished() const { return finished_; }

private:
    friend std::expected<ZipEntryReader, ZipError> open_zip_entry_stream(const ReadAt& file, const ZipEntry& entry);
    friend std::expected<size_t, ZipError> read_zip_entry_stream(ZipEntryReader& reader, std::span<uint8_t> buffer);
    ZipEntryReader() = default;
    const ReadAt* source_ = nullptr;
    std::string name_;
    std::unique_ptr<ZipInflater> decompressor_;
    uint64_t next_position_ = 0;
    uint64_t compressed_left_ = 0;
    std::vector<uint8_t> chunk_;
    size_t chunk_used_ = 0;
    uint64_t produced_ = 0;
    uint64_t expected_size_ = 0;
    uint32_t running_crc_ = 0xFFFFFFFF;
    uint32_t expected_crc_ = 0;
    uint16_t method_ = kZipMethodStored;
    bool stream_ended_ = false;  // the decompressor saw the end of the deflate data
    bool finished_ = false;
    std::unique_ptr<ZipError> failure_;  // a failed read: every later read gives it again
};

// The central directory's entries, in order, each local header checked.
[[nodiscard]] std::expected<std::vector<ZipEntry>, ZipError> read_zip_archive(const ReadAt& file);

// The entry's uncompressed bytes, their size and CRC-32 verified.
[[nodiscard]] std::expected<std::vector<uint8_t>, ZipError> read_zip_entry_data(const ReadAt& file,
                                                                                const ZipEntry& entry);

// A stream over the entry's bytes. `file` must outlive the reader.
[[nodiscard]] std::expected<ZipEntryReader, ZipError> open_zip_entry_stream(const ReadAt& file,
                                                                            const ZipEntry& entry);
// Fills up to `buffer.size()` bytes; 0 means the entry has ended and passed
// its size and CRC-32 checks (an empty buffer also gives 0). Once finished,
// every read gives 0; once a read failed, every later read fails the same.
[[nodiscard]] std::expected<size_t, ZipError> read_zip_entry_stream(ZipEntryReader& reader,
                                                                    std::span<uint8_t> buffer);

// Exactly `length` bytes at `offset`; a range outside the file fails before
// any memory is set aside for it.
[[nodiscard]] std::expected<std::vector<uint8_t>, ZipError> read_archive_bytes(const ReadAt& file, uint64_t offset,
                                                                               uint64_t length);

}  // namespace kelvane
