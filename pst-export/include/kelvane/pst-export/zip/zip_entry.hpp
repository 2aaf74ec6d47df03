#pragma once
// The ZIP archive as the export writes it (APPNOTE.TXT 6.3 with its ZIP64
// extensions): little-endian records, names in UTF-8 (flag bit 11), the fixed
// DOS date 1980-01-01 00:00, raw deflate (RFC 1951) at level 6 or stored, no
// data descriptors, comments or extra fields other than ZIP64 (0x0001).
// ZipEntry is what the writer records for every entry and what the reader
// gives back for every central directory record.
#include <cstdint>
#include <span>
#include <string>

namespace kelvane {

inline constexpr uint16_t kZipMethodStored = 0;
inline constexpr uint16_t kZipMethodDeflated = 8;

inline constexpr uint32_t kZipLocalHeaderSignature = 0x04034B50;
inline constexpr uint32_t kZipCentralHeaderSignature = 0x02014B50;
inline constexpr uint32_t kZipEndSignature = 0x06054B50;
inline constexpr uint32_t kZip64EndSignature = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;

inline constexpr uint16_t kZipFlagUtf8 = 0x0800;
inline constexpr uint16_t kZipDosTime = 0;
inline constexpr uint16_t kZipDosDate = 0x0021;  // 1980-01-01
inline constexpr uint16_t kZipVersion = 20;
inline constexpr uint16_t kZip64Version = 45;
// Version made by: 4.5 on NTFS (host 10, APPNOTE.TXT 4.4.2), whose external
// attributes are MS-DOS attributes as on host 0. Info-ZIP's unzip and
// zipinfo ignore the UTF-8 flag of entries made on MS-DOS (host 0) and turn
// their names from an OEM code page, so non-ASCII names would be listed and
// extracted garbled.
inline constexpr uint16_t kZipVersionMadeBy = (10 << 8) | 45;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint32_t kZipDirectoryAttribute = 0x10;  // MS-DOS directory

inline constexpr size_t kZipLocalHeaderSize = 30;
inline constexpr size_t kZipCentralHeaderSize = 46;
inline constexpr size_t kZipEndSize = 22;
inline constexpr size_t kZip64EndSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr size_t kZipMaxNameBytes = 0xFFFF;
// A 32-bit size or offset at or above this goes into the ZIP64 extra field.
inline constexpr uint64_t kZip32Max = 0xFFFFFFFF;
// An entry count at or above this goes into the ZIP64 end record.
inline constexpr uint64_t kZip16Max = 0xFFFF;

struct ZipEntry {
    std::string name;  // UTF-8 path inside the archive; a directory's ends in "/"
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint64_t local_header_offset = 0;
    uint32_t crc32 = 0;
    uint16_t method = kZipMethodStored;
    bool is_directory = false;

    bool operator==(const ZipEntry&) const = default;
};

// The CRC-32 of ZIP (IEEE 802.3, reflected, complemented at both ends); the
// CRC of no bytes is 0. Continues from `crc` (the CRC of the bytes before).
[[nodiscard]] uint32_t zip_crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace kelvane
