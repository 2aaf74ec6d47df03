/*
 * Serializes ZIP headers and end records field by field into a byte vector, little-endian, leaving
 * file access and offsets to the caller. ZIP64 is decided separately for each record: a value that
 * does not fit its narrow field is written there as all ones, and the real value goes into an
 * extra field or the ZIP64 end record. The same thresholds drive the clamping and the ZIP64
 * choice, so a marker and its 64-bit value appear together.
 */
#include "zip/zip_records.hpp"

#include <algorithm>

#include "kelvane/pst-format/le.hpp"

namespace kelvane {

namespace {

// The maximum is itself the ZIP64 marker, so 0xFFFFFFFF and 0x100000000 both come out as
// 0xFFFFFFFF, and both need a 64-bit copy elsewhere.
uint32_t clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, kZip32Max)); }
uint16_t clamp16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, kZip16Max)); }

void append_name(std::vector<uint8_t>& out, std::string_view name) { out.insert(out.end(), name.begin(), name.end()); }

// Writes 30 fixed bytes and then the name. The CRC lands at byte 14, which kZipStreamCrcOffset
// relies on. The caller must append exactly `extra_length` bytes afterwards, and the name's length
// must fit 16 bits.
void append_local_start(std::vector<uint8_t>& out, uint16_t version, uint16_t method, uint32_t crc32,
                        uint32_t compressed, uint32_t uncompressed, std::string_view name, uint16_t extra_length) {
    append_u32_le(out, kZipLocalHeaderSignature);
    append_u16_le(out, version);
    append_u16_le(out, kZipFlagUtf8);
    append_u16_le(out, method);
    append_u16_le(out, kZipDosTime);
    append_u16_le(out, kZipDosDate);
    append_u32_le(out, crc32);
    append_u32_le(out, compressed);
    append_u32_le(out, uncompressed);
    append_u16_le(out, static_cast<uint16_t>(name.size()));
    append_u16_le(out, extra_length);
    append_name(out, name);
}

// The uncompressed size goes first, the reverse of the parameter order. The 4-byte prefix and two
// 8-byte sizes make the 20 bytes announced as the extra length.
void append_local_zip64(std::vector<uint8_t>& out, uint64_t compressed, uint64_t uncompressed) {
    append_u16_le(out, kZip64ExtraId);
    append_u16_le(out, 16);
    append_u64_le(out, uncompressed);
    append_u64_le(out, compressed);
}

}  // namespace

void append_zip_local_header(std::vector<uint8_t>& out, std::string_view name, uint16_t method, uint32_t crc32,
                             uint64_t compressed_size, uint64_t uncompressed_size) {
    const bool zip64 = compressed_size >= kZip32Max || uncompressed_size >= kZip32Max;
    if (!zip64) {
        append_local_start(out, kZipVersion, method, crc32, static_cast<uint32_t>(compressed_size),
                           static_cast<uint32_t>(uncompressed_size), name, 0);
        return;
    }
    // Both sizes are marked even if only one is large, because the local extra field carries the
    // two together.
    append_local_start(out, kZip64Version, method, crc32, kZip32Max, kZip32Max, name, 20);
    append_local_zip64(out, compressed_size, uncompressed_size);
}

void append_zip_stream_local_header(std::vector<uint8_t>& out, std::string_view name) {
    append_local_start(out, kZip64Version, kZipMethodDeflated, 0, kZip32Max, kZip32Max, name, 20);
    append_local_zip64(out, 0, 0);
}

void append_zip_central_header(std::vector<uint8_t>& out, const ZipEntry& entry) {
    // Built before the header because the version and the extra length, both written earlier than
    // the field itself, depend on it. With only the offset too large, it holds 8 bytes and the
    // header announces 4 + 8 = 12.
    std::vector<uint8_t> extra;
    if (entry.uncompressed_size >= kZip32Max) append_u64_le(extra, entry.uncompressed_size);
    if (entry.compressed_size >= kZip32Max) append_u64_le(extra, entry.compressed_size);
    if (entry.local_header_offset >= kZip32Max) append_u64_le(extra, entry.local_header_offset);
    append_u32_le(out, kZipCentralHeaderSignature);
    append_u16_le(out, kZipVersionMadeBy);
    append_u16_le(out, extra.empty() ? kZipVersion : kZip64Version);
    append_u16_le(out, kZipFlagUtf8);
    append_u16_le(out, entry.method);
    append_u16_le(out, kZipDosTime);
    append_u16_le(out, kZipDosDate);
    append_u32_le(out, entry.crc32);
    append_u32_le(out, clamp32(entry.compressed_size));
    append_u32_le(out, clamp32(entry.uncompressed_size));
    append_u16_le(out, static_cast<uint16_t>(entry.name.size()));
    append_u16_le(out, static_cast<uint16_t>(extra.empty() ? 0 : 4 + extra.size()));
    append_u16_le(out, 0);  // file comment length
    append_u16_le(out, 0);  // disk number start
    append_u16_le(out, 0);  // internal attributes
    append_u32_le(out, entry.is_directory ? kZipDirectoryAttribute : 0);
    append_u32_le(out, clamp32(entry.local_header_offset));
    append_name(out, entry.name);
    if (!extra.empty()) {
        append_u16_le(out, kZip64ExtraId);
        append_u16_le(out, static_cast<uint16_t>(extra.size()));
        out.insert(out.end(), extra.begin(), extra.end());
    }
}

void append_zip_end_records(std::vector<uint8_t>& out, uint64_t entry_count, uint64_t directory_offset,
                            uint64_t directory_size) {
    const bool zip64 = entry_count >= kZip16Max || directory_offset >= kZip32Max || directory_size >= kZip32Max;
    if (zip64) {
        const uint64_t record_offset = directory_offset + directory_size;
        append_u32_le(out, kZip64EndSignature);
        // The size field leaves out the signature and itself, 4 + 8 = 12 bytes.
        append_u64_le(out, kZip64EndSize - 12);
        append_u16_le(out, kZip64Version);
        append_u16_le(out, kZip64Version);
        append_u32_le(out, 0);  // this disk
        append_u32_le(out, 0);  // disk of the central directory
        append_u64_le(out, entry_count);
        append_u64_le(out, entry_count);
        append_u64_le(out, directory_size);
        append_u64_le(out, directory_offset);
        append_u32_le(out, kZip64LocatorSignature);
        append_u32_le(out, 0);
        // The locator gives the absolute position of the ZIP64 end record, so `directory_offset`
        // must count from the archive's start.
        append_u64_le(out, record_offset);
        append_u32_le(out, 1);
    }
    // Written in both cases. With 70,000 entries the two counts here read 0xFFFF and the real
    // number stands in the ZIP64 record.
    append_u32_le(out, kZipEndSignature);
    append_u16_le(out, 0);
    append_u16_le(out, 0);
    append_u16_le(out, clamp16(entry_count));
    append_u16_le(out, clamp16(entry_count));
    append_u32_le(out, clamp32(directory_size));
    append_u32_le(out, clamp32(directory_offset));
    append_u16_le(out, 0);  // comment length
}

}  // namespace kelvane
