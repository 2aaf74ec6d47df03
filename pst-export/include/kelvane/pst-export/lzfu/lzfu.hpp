#pragma once
// Decoder of compressed RTF ([MS-OXRTFCP]), the value of PidTagRtfCompressed
// (0x1009): the stored form "MELA" and the LZ77 form "LZFu" with its 4096-byte
// dictionary preset by the 207-byte initial string.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/ndb/reader_limits.hpp"

namespace kelvane {

// The RTF bytes of `value`, or nothing when the value cannot be decoded: fewer
// than 16 bytes, COMPSIZE below 12, an unknown COMPTYPE, a token cut off by
// the end of the data, or an output that would pass `max_output` bytes before
// the RAWSIZE cut. The header's CRC is never checked. The output grows as it
// is produced; nothing is reserved from the sizes the header claims beyond
// what the data present can give.
[[nodiscard]] std::optional<std::vector<uint8_t>> decompress_lzfu(std::span<const uint8_t> value,
                                                                  uint64_t max_output = ReaderLimits{}.max_node_bytes);

}  // namespace kelvane
