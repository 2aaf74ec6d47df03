#pragma once
// The byte layout of the records the writer emits (APPNOTE.TXT 4.3.7,
// 4.3.12, 4.3.14 to 4.3.16, 4.5.3): local headers, central directory
// headers and the end records, each decided on ZIP64 from its own values.
#include <cstdint>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/zip/zip_entry.hpp"

namespace kelvane {

// A whole or directory entry's local header: ZIP64 (version 45, both 32-bit
// sizes 0xFFFFFFFF, a 20-byte extra field) when either size is 0xFFFFFFFF
// or more.
void append_zip_local_header(std::vector<uint8_t>& out, std::string_view name, uint16_t method, uint32_t crc32,
                             uint64_t compressed_size, uint64_t uncompressed_size);

// A streamed entry's local header: always ZIP64, method 8, CRC 0 and both
// 64-bit sizes 0, to be patched when the entry ends. 50 + the name's bytes.
void append_zip_stream_local_header(std::vector<uint8_t>& out, std::string_view name);
inline constexpr size_t kZipStreamCrcOffset = 14;  // from the header's start
inline constexpr size_t kZipStreamSizesFromEnd = 16;  // the two 64-bit sizes end the header

// A central directory header; its ZIP64 extra field holds, in this order,
// the uncompressed size, compressed size and local header offset that are
// 0xFFFFFFFF or more (none: no extra field).
void append_zip_central_header(std::vector<uint8_t>& out, const ZipEntry& entry);

// The ZIP64 end record and locator when the count is 0xFFFF or more or the
// directory's offset or size is 0xFFFFFFFF or more, then the end record.
// The ZIP64 record starts right after the central directory.
void append_zip_end_records(std::vector<uint8_t>& out, uint64_t entry_count, uint64_t directory_offset,
                            uint64_t directory_size);

}  // namespace kelvane
