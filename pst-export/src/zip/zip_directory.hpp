#pragma once
// The reader's view of an archive's records: the end records that locate
// the central directory, the central directory headers, and the local
// header that each entry's central record must agree with.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kelvane/pst-export/zip/zip_entry.hpp"
#include "kelvane/pst-export/zip/zip_error.hpp"
#include "kelvane/pst-format/byte_source.hpp"

namespace kelvane {

struct ZipDirectoryLocation {
    uint64_t entry_count = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

// Finds the end record in the file's last 65557 bytes (the one nearest the
// end) and, when it holds a ZIP64 marker, the ZIP64 end record through its
// locator.
[[nodiscard]] std::expected<ZipDirectoryLocation, ZipError> locate_zip_directory(const ReadAt& file);

// Parses `entry_count` central directory headers from the start of
// `directory`; bytes after them are ignored. The list grows header by
// header, so a count larger than the directory holds fails on the first
// missing header.
[[nodiscard]] std::expected<std::vector<ZipEntry>, ZipError> parse_zip_central_directory(
    std::span<const uint8_t> directory, uint64_t entry_count);

// Reads the entry's local header and checks it against the central record:
// signature, name, method, CRC-32, both sizes (through its ZIP64 extra field
// where a 32-bit size is 0xFFFFFFFF) and that field's values wherever it is
// present. Gives the file offset of the entry's data. The header is read in
// one piece where its name and extra field are as long as the writer makes
// them for a whole entry (the central name; a ZIP64 field where the sizes
// need it).
[[nodiscard]] std::expected<uint64_t, ZipError> check_zip_local_header(const ReadAt& file, const ZipEntry& entry);
// The same, with the entry's compressed data read in the same piece where
// the file holds it all after the header: `data` then holds exactly those
// bytes; otherwise `data` is left empty and the caller reads them.
[[nodiscard]] std::expected<uint64_t, ZipError> check_zip_local_header(const ReadAt& file, const ZipEntry& entry,
                                                                       std::vector<uint8_t>& data);

}  // namespace kelvane
