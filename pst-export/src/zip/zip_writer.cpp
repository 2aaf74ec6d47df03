/*
 * Writes an archive front to back: each entry's header and data are appended at the writer's
 * offset, and a ZipEntry is remembered for the central directory written at the end. Whole entries
 * are compressed in memory first, so their header is final when written. Streamed entries go
 * through begin, chunks and finish, which returns to the header to fill in the CRC and sizes.
 * While a stream is open, its compressed bytes must stay contiguous, so starting another entry or
 * writing the directory is refused through internal_check.
 */
#include "kelvane/pst-export/zip/zip_writer.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/result.hpp"
#include "zip/zip_deflate.hpp"
#include "zip/zip_records.hpp"

namespace kelvane {

// The writer's and a streamed entry's state, for the operations below.
class ZipWriterAccess {
public:
    // These return references, so the free functions below change the writer's and the entry's
    // state in place.
    static OutputFile& output(ZipWriter& w) { return w.output_; }
    static std::vector<ZipEntry>& entries(ZipWriter& w) { return w.entries_; }
    static uint64_t& offset(ZipWriter& w) { return w.offset_; }
    static bool& stream_open(ZipWriter& w) { return w.stream_open_; }
    static ZipStreamEntry make_entry() { return ZipStreamEntry(); }
    static std::string& name(ZipStreamEntry& e) { return e.name_; }
    static std::unique_ptr<ZipDeflater>& compressor(ZipStreamEntry& e) { return e.compressor_; }
    static uint64_t& header_offset(ZipStreamEntry& e) { return e.header_offset_; }
    static uint64_t& header_length(ZipStreamEntry& e) { return e.header_length_; }
    static uint64_t& bytes_in(ZipStreamEntry& e) { return e.bytes_in_; }
    static uint64_t& bytes_out(ZipStreamEntry& e) { return e.bytes_out_; }
    static uint32_t& running_crc(ZipStreamEntry& e) { return e.running_crc_; }
};

using A = ZipWriterAccess;

// Defaulted here, where zip_deflate.hpp is included, because destroying the owned ZipDeflater
// needs its complete type.
ZipStreamEntry::ZipStreamEntry(ZipStreamEntry&&) noexcept = default;
ZipStreamEntry& ZipStreamEntry::operator=(ZipStreamEntry&&) noexcept = default;
ZipStreamEntry::~ZipStreamEntry() = default;

namespace {

std::expected<void, ZipError> check_name(std::string_view name) {
    if (name.size() > kZipMaxNameBytes) {
        return std::unexpected(ZipError::invalid_data(
            fmt::format("entry name of {} bytes is longer than {} bytes", name.size(), kZipMaxNameBytes)));
    }
    return {};
}

// Writes `bytes` at the writer's offset and advances it.
std::expected<void, ZipError> append(ZipWriter& writer, std::span<const uint8_t> bytes) {
    // The offset moves only after a successful write, so it marks the end of what was fully
    // written; a failed append leaves it where it was.
    if (bytes.empty()) return {};
    if (auto w = write_output_at(A::output(writer), A::offset(writer), bytes); !w) {
        return std::unexpected(ZipError::io(w.error()));
    }
    A::offset(writer) += bytes.size();
    return {};
}

void check_no_stream(const ZipWriter& writer) {
    internal_check(!writer.stream_open(), "a ZIP entry was started while a streamed entry is open");
}

}  // namespace

// Despite its name, it writes the header and the data and records the entry. The entry is recorded
// last, so one whose write failed does not reach the central directory.
std::expected<void, ZipError> write_zip_local_header(ZipWriter& writer, std::string_view name, uint16_t method,
                                                     uint32_t crc32, std::span<const uint8_t> data,
                                                     uint64_t compressed_size, uint64_t uncompressed_size,
                                                     bool is_directory) {
    check_no_stream(writer);
    internal_check(data.size() == compressed_size, "ZIP entry data differs from its compressed size");
    if (auto ok = check_name(name); !ok) return ok;
    // Taken before the appends move the offset, since the central directory must point at the
    // header's first byte.
    const uint64_t header_offset = writer.offset();
    std::vector<uint8_t> header;
    append_zip_local_header(header, name, method, crc32, compressed_size, uncompressed_size);
    if (auto w = append(writer, header); !w) return w;
    if (auto w = append(writer, data); !w) return w;
    A::entries(writer).push_back(ZipEntry{std::string(name), compressed_size, uncompressed_size, header_offset, crc32,
                                          method, is_directory});
    return {};
}

// Needs no writer and touches none. A compression error is kept in the result and surfaces when
// the entry is added.
PreparedZipEntry prepare_zip_entry(std::span<const uint8_t> data) {
    PreparedZipEntry prepared;
    prepared.crc32 = zip_crc32(data);
    prepared.uncompressed_size = data.size();
    if (!data.empty()) {
        auto compressed = deflate_raw(data);
        if (!compressed) {
            prepared.failure = std::move(compressed).error();
            return prepared;
        }
        // Deflate is kept only when strictly smaller: 100 bytes that compress to 100 are stored.
        // Empty input skips the compressor and is stored too.
        if (compressed->size() < data.size()) {
            prepared.method = kZipMethodDeflated;
            prepared.bytes = std::move(*compressed);
            return prepared;
        }
    }
    prepared.method = kZipMethodStored;
    prepared.bytes.assign(data.begin(), data.end());
    return prepared;
}

std::expected<void, ZipError> add_prepared_zip_entry(ZipWriter& writer, std::string_view name,
                                                     const PreparedZipEntry& entry) {
    check_no_stream(writer);
    if (auto ok = check_name(name); !ok) return ok;
    // Checked before the method and bytes are used, as a failed preparation returns without
    // setting them.
    if (entry.failure) return std::unexpected(*entry.failure);
    return write_zip_local_header(writer, name, entry.method, entry.crc32, entry.bytes, entry.bytes.size(),
                                  entry.uncompressed_size, false);
}

std::expected<void, ZipError> add_zip_entry(ZipWriter& writer, std::string_view name, std::span<const uint8_t> data) {
    // Both checks run again further down; doing them here avoids compressing data for an entry
    // that would be refused.
    check_no_stream(writer);
    if (auto ok = check_name(name); !ok) return ok;
    return add_prepared_zip_entry(writer, name, prepare_zip_entry(data));
}

std::expected<void, ZipError> add_zip_directory_entry(ZipWriter& writer, std::string_view name) {
    internal_check(!name.empty() && name.back() == '/', "a ZIP directory entry's name ends in '/'");
    return write_zip_local_header(writer, name, kZipMethodStored, 0, {}, 0, 0, true);
}

std::expected<ZipStreamEntry, ZipError> begin_zip_stream_entry(ZipWriter& writer, std::string_view name) {
    check_no_stream(writer);
    if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
    // Created before anything is written, so a failure here leaves the output and the offset
    // unchanged.
    KV_TRY_ASSIGN(auto compressor, ZipDeflater::create(kZipStreamOutputBuffer));
    ZipStreamEntry entry = A::make_entry();
    A::name(entry) = std::string(name);
    A::header_offset(entry) = writer.offset();
    std::vector<uint8_t> header;
    append_zip_stream_local_header(header, name);
    // Kept because it varies with the name, and finishing needs it to find the sizes at the
    // header's end.
    A::header_length(entry) = header.size();
    if (auto w = append(writer, header); !w) return std::unexpected(w.error());
    A::compressor(entry) = std::move(compressor);

    // Set only once the header is written, so a failed begin does not block later entries.
    A::stream_open(writer) = true;
    return entry;
}

std::expected<void, ZipError> write_zip_stream_chunk(ZipWriter& writer, ZipStreamEntry& entry,
                                                     std::span<const uint8_t> bytes) {
    // Finishing takes the entry by value, and moving it in empties the caller's pointer, so later
    // use of that entry is caught here.
    internal_check(A::compressor(entry) != nullptr, "a ZIP stream chunk after the entry was finished");
    if (bytes.empty()) return {};
    // The running value is the complement of the CRC so far, while zip_crc32 takes and returns the
    // plain form, hence the inversion on the way in and out. The second chunk is thus seeded with
    // the first chunk's CRC.
    A::running_crc(entry) = ~zip_crc32(bytes, ~A::running_crc(entry));
    A::bytes_in(entry) += bytes.size();
    return A::compressor(entry)->feed(bytes, [&](std::span<const uint8_t> out) -> std::expected<void, ZipError> {
        // Compressed bytes are counted here, after they are written, because output need not match
        // the chunks one to one.
        if (auto w = append(writer, out); !w) return w;
        A::bytes_out(entry) += out.size();
        return {};
    });
}

std::expected<void, ZipError> finish_zip_stream_entry(ZipWriter& writer, ZipStreamEntry entry) {
    internal_check(A::compressor(entry) != nullptr, "a ZIP streamed entry finished twice");
    // Must run before the sizes are read: the compressor's last output still adds to `bytes_out`.
    auto finished = A::compressor(entry)->finish([&](std::span<const uint8_t> out) -> std::expected<void, ZipError> {
        if (auto w = append(writer, out); !w) return w;
        A::bytes_out(entry) += out.size();
        return {};
    });
    if (!finished) return finished;
    A::compressor(entry).reset();
    const uint32_t crc = ~A::running_crc(entry);
    uint8_t crc_bytes[4];
    store_u32_le(crc_bytes, crc);
    uint8_t sizes[16];
    // Uncompressed size first, the order append_local_zip64 laid down.
    store_u64_le(sizes, A::bytes_in(entry));
    store_u64_le(sizes + 8, A::bytes_out(entry));
    // The patches write at absolute positions and leave the writer's offset at the end of the
    // data. For a 5-byte name the header has 55 bytes, so the CRC goes to `at` + 14 and the sizes
    // to `at` + 39.
    const uint64_t at = A::header_offset(entry);
    if (auto w = write_output_at(A::output(writer), at + kZipStreamCrcOffset, crc_bytes); !w) {
        return std::unexpected(ZipError::io(w.error()));
    }
    if (auto w = write_output_at(A::output(writer), at + A::header_length(entry) - kZipStreamSizesFromEnd, sizes); !w) {
        return std::unexpected(ZipError::io(w.error()));
    }
    A::entries(writer).push_back(ZipEntry{std::move(A::name(entry)), A::bytes_out(entry), A::bytes_in(entry), at, crc,
                                          kZipMethodDeflated, false});
    // Reached only on success. After an error the stream counts as still open, so the writer
    // accepts no further entry and no central directory.
    A::stream_open(writer) = false;
    return {};
}

std::expected<ZipArchiveEnd, ZipError> write_zip_central_directory(ZipWriter writer) {
    check_no_stream(writer);
    // On every early return `writer` goes out of scope and closes the file.
    const uint64_t directory_offset = writer.offset();
    std::vector<uint8_t> block;
    block.reserve(kOutputBufferCapacity);
    for (const ZipEntry& entry : writer.entries()) {
        append_zip_central_header(block, entry);
        // Flushing at half the capacity keeps memory bounded however many entries there are, and
        // usually avoids growing the block.
        if (block.size() >= kOutputBufferCapacity / 2) {
            if (auto w = append(writer, block); !w) return std::unexpected(w.error());
            block.clear();
        }
    }
    if (auto w = append(writer, block); !w) return std::unexpected(w.error());
    block.clear();
    // Measured after the last headers are flushed and before the end records, which are not part
    // of the directory. Without entries it is 0 and only the end record follows.
    const uint64_t directory_size = writer.offset() - directory_offset;
    append_zip_end_records(block, writer.entries().size(), directory_offset, directory_size);
    if (auto w = append(writer, block); !w) return std::unexpected(w.error());
    // Makes the file end exactly after the end record, where readers look for it.
    if (auto s = set_output_length(A::output(writer), writer.offset()); !s) {
        return std::unexpected(ZipError::io(s.error()));
    }
    const uint64_t length = writer.offset();
    return ZipArchiveEnd{std::move(A::output(writer)), length};
}

}  // namespace kelvane
