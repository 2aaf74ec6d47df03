#pragma once
// Fixed values of the compound-file layout ([MS-CFB] 2.1 to 2.6) shared by
// the reader and the writer.
#include <array>
#include <cstdint>

namespace kelvane::cfb {

inline constexpr std::array<uint8_t, 8> kSignature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr uint32_t kHeaderSize = 512;
inline constexpr uint32_t kDirEntrySize = 128;
inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kMiniStreamCutoff = 4096;
inline constexpr uint32_t kHeaderDifatEntries = 109;
inline constexpr uint32_t kMaxNameUnits = 31;  // a name and its terminator fill at most 64 bytes

// Special sector numbers ([MS-CFB] 2.1).
inline constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;
inline constexpr uint32_t kDifSect = 0xFFFFFFFC;
inline constexpr uint32_t kFatSect = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSect = 0xFFFFFFFF;
// Stream IDs of the directory ([MS-CFB] 2.6).
inline constexpr uint32_t kMaxRegSid = 0xFFFFFFFA;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;

// Object types and colours of a directory entry ([MS-CFB] 2.6.1).
inline constexpr uint8_t kTypeUnused = 0;
inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;
inline constexpr uint8_t kColorRed = 0;
inline constexpr uint8_t kColorBlack = 1;

// Field offsets of the header ([MS-CFB] 2.2).
namespace header {
inline constexpr uint32_t kMinorVersion = 24;
inline constexpr uint32_t kMajorVersion = 26;
inline constexpr uint32_t kByteOrder = 28;
inline constexpr uint32_t kSectorShift = 30;
inline constexpr uint32_t kMiniSectorShift = 32;
inline constexpr uint32_t kDirSectorCount = 40;
inline constexpr uint32_t kFatSectorCount = 44;
inline constexpr uint32_t kFirstDirSector = 48;
inline constexpr uint32_t kMiniStreamCutoff = 56;
inline constexpr uint32_t kFirstMiniFatSector = 60;
inline constexpr uint32_t kMiniFatSectorCount = 64;
inline constexpr uint32_t kFirstDifatSector = 68;
inline constexpr uint32_t kDifatSectorCount = 72;
inline constexpr uint32_t kDifat = 76;
}  // namespace header

// Field offsets of a directory entry ([MS-CFB] 2.6.1).
namespace dirent {
inline constexpr uint32_t kName = 0;
inline constexpr uint32_t kNameLength = 64;
inline constexpr uint32_t kType = 66;
inline constexpr uint32_t kColor = 67;
inline constexpr uint32_t kLeft = 68;
inline constexpr uint32_t kRight = 72;
inline constexpr uint32_t kChild = 76;
inline constexpr uint32_t kClsid = 80;
inline constexpr uint32_t kStateBits = 96;
inline constexpr uint32_t kCreationTime = 100;
inline constexpr uint32_t kModificationTime = 108;
inline constexpr uint32_t kStartSector = 116;
inline constexpr uint32_t kStreamSize = 120;
}  // namespace dirent

}  // namespace kelvane::cfb
