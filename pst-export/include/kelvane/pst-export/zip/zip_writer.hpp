#pragma once
// The ZIP writer: appends entries one after the other to an OutputFile at
// explicit offsets, then writes the central directory and the end records
// and cuts the file to its length. Nothing depends on the clock, so the
// archive's bytes depend only on the entries and their order.
//
// Three ways to add an entry:
//   - whole:      add_zip_entry(writer, name, bytes) for data in memory
//                 (deflated when that makes it smaller, else stored);
//   - directory:  add_zip_directory_entry(writer, "Inbox/");
//   - streamed:   for data that arrives piece by piece (an MBOX folder):
//                     auto entry = begin_zip_stream_entry(writer, "Inbox.mbox");
//                     write_zip_stream_chunk(writer, *entry, bytes);  // any number of times
//                     finish_zip_stream_entry(writer, std::move(*entry));
//                 Each chunk is deflated and written out at once; the writer
//                 holds one chunk's compressed output at most (64 KiB pieces),
//                 never the entry. The local header carries ZIP64 sizes that
//                 are patched in place when the entry is finished.
// While a streamed entry is open no other entry may be started. Then, once,
// write_zip_central_directory(std::move(writer)) finishes the archive and
// hands the output file back with the archive's length.
//
// Every operation returns nothing or a ZipError: the output file's I/O error
// unchanged, or "invalid data" ("deflate: {}" with zlib's status name, a name
// longer than 65535 bytes). After an error the archive is incomplete and the
// writer must not be used again.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/zip/zip_entry.hpp"
#include "kelvane/pst-export/zip/zip_error.hpp"
#include "kelvane/pst-reader/file/output_file.hpp"

namespace kelvane {

// The output bytes of the compressor go out in pieces of this size.
inline constexpr size_t kZipStreamOutputBuffer = 65536;

class ZipDeflater;  // a streaming raw deflate at level 6 (zlib)

class ZipWriter {
public:
    // Over a freshly created output file: offset 0, no entries.
    explicit ZipWriter(OutputFile output) : output_(std::move(output)) {}
    ZipWriter(ZipWriter&&) noexcept = default;
    ZipWriter& operator=(ZipWriter&&) noexcept = default;

    // The entries written so far, in order.
    [[nodiscard]] const std::vector<ZipEntry>& entries() const { return entries_; }
    // Where the next byte of the archive goes.
    [[nodiscard]] uint64_t offset() const { return offset_; }
    [[nodiscard]] bool stream_open() const { return stream_open_; }

private:
    friend class ZipWriterAccess;
    OutputFile output_;
    std::vector<ZipEntry> entries_;
    uint64_t offset_ = 0;
    bool stream_open_ = false;
};

// A streamed entry begun and not yet finished.
class ZipStreamEntry {
public:
    ZipStreamEntry(ZipStreamEntry&&) noexcept;
    ZipStreamEntry& operator=(ZipStreamEntry&&) noexcept;
    ~ZipStreamEntry();

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] uint64_t header_offset() const { return header_offset_; }
    [[nodiscard]] uint64_t header_length() const { return header_length_; }  // 50 + the name's bytes
    [[nodiscard]] uint64_t bytes_in() const { return bytes_in_; }
    [[nodiscard]] uint64_t bytes_out() const { return bytes_out_; }
    // Starts at 0xFFFFFFFF; the entry's CRC-32 is its complement.
    [[nodiscard]] uint32_t running_crc() const { return running_crc_; }

private:
    friend class ZipWriterAccess;
    ZipStreamEntry() = default;
    std::string name_;
    std::unique_ptr<ZipDeflater> compressor_;
    uint64_t header_offset_ = 0;
    uint64_t header_length_ = 0;
    uint64_t bytes_in_ = 0;
    uint64_t bytes_out_ = 0;
    uint32_t running_crc_ = 0xFFFFFFFF;
};

// What finishing hands back: the output file (its buffer written out, not
// yet synced) and the archive's total length.
struct ZipArchiveEnd {
    OutputFile output;
    uint64_t length = 0;
};

// A whole entry: CRC-32, one-shot raw deflate at level 6; the deflated bytes
// when they are fewer than the data, else the data stored (method 0).
[[nodiscard]] std::expected<void, ZipError> add_zip_entry(ZipWriter& writer, std::string_view name,
                                                          std::span<const uint8_t> data);
// A whole entry's data made ready for the archive away from the writer (on
// any thread): its CRC-32 and its bytes as add_zip_entry would write them,
// or the compressor's failure.
struct PreparedZipEntry {
    uint32_t crc32 = 0;
    uint16_t method = 0;
    std::vector<uint8_t> bytes;      // deflated, or the data itself when stored
    uint64_t uncompressed_size = 0;
    std::optional<ZipError> failure;  // the compressor's, reported when the entry is added
};

[[nodiscard]] PreparedZipEntry prepare_zip_entry(std::span<const uint8_t> data);

// Adds a prepared entry; the archive's bytes and every error are those of
// add_zip_entry with the same data (a name refused before the compressor's
// failure).
[[nodiscard]] std::expected<void, ZipError> add_prepared_zip_entry(ZipWriter& writer, std::string_view name,
                                                                   const PreparedZipEntry& entry);

// A local header (ZIP64 when either size is 0xFFFFFFFF or more) followed by
// `data`, which is already compressed with `method`; records the entry.
[[nodiscard]] std::expected<void, ZipError> write_zip_local_header(ZipWriter& writer, std::string_view name,
                                                                   uint16_t method, uint32_t crc32,
                                                                   std::span<const uint8_t> data,
                                                                   uint64_t compressed_size,
                                                                   uint64_t uncompressed_size, bool is_directory);
// A directory entry: method 0, CRC 0, no data; `name` ends in "/".
[[nodiscard]] std::expected<void, ZipError> add_zip_directory_entry(ZipWriter& writer, std::string_view name);

[[nodiscard]] std::expected<ZipStreamEntry, ZipError> begin_zip_stream_entry(ZipWriter& writer,
                                                                             std::string_view name);
// An empty chunk writes nothing.
[[nodiscard]] std::expected<void, ZipError> write_zip_stream_chunk(ZipWriter& writer, ZipStreamEntry& entry,
                                                                   std::span<const uint8_t> bytes);
[[nodiscard]] inline std::expected<void, ZipError> write_zip_stream_chunk(ZipWriter& writer, ZipStreamEntry& entry,
                                                                          std::string_view text) {
    return write_zip_stream_chunk(
        writer, entry, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
// Ends the deflate stream, patches the local header's CRC-32 and ZIP64 sizes
// and records the entry.
[[nodiscard]] std::expected<void, ZipError> finish_zip_stream_entry(ZipWriter& writer, ZipStreamEntry entry);

// The central directory, the ZIP64 end record and locator when needed, the
// end record; the file is cut to the archive's length. On failure the output
// file is closed.
[[nodiscard]] std::expected<ZipArchiveEnd, ZipError> write_zip_central_directory(ZipWriter writer);

}  // namespace kelvane
