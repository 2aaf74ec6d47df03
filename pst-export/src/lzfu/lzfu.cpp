/*
 * Unpacks a compressed RTF value: a 16-byte header of little-endian words, then either plain bytes
 * or a stream of literals and back references. decompress_lzfu checks the header and bounds the
 * payload, then copies it or hands it to decode_compressed, which rebuilds the text through a
 * 4096-byte ring dictionary. A short header, an unknown type, a token cut off or output over the
 * caller's limit gives nothing.
 */
#include "kelvane/pst-export/lzfu/lzfu.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

constexpr uint32_t kTypeStored = 0x414C454D;      // "MELA"
constexpr uint32_t kTypeCompressed = 0x75465A4C;  // "LZFu"
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kDictionarySize = 4096;

// The initial dictionary of [MS-OXRTFCP] 2.1.2.1.
constexpr std::string_view kInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kInitialDictionary.size() == 207);

// The most output one data byte can give: a control byte and eight
// references of 17 bytes each come from 17 data bytes.
constexpr uint64_t kMaxExpansion = 8;

std::optional<std::vector<uint8_t>> decode_compressed(std::span<const uint8_t> data, uint32_t raw_size,
                                                      uint64_t max_output) {
    std::array<uint8_t, kDictionarySize> dictionary{};
    std::memcpy(dictionary.data(), kInitialDictionary.data(), kInitialDictionary.size());
    // Writing starts right after the preset text, so the first reference can already copy from it.
    std::size_t write_pos = kInitialDictionary.size();

    // Bytes past RAWSIZE are cut anyway, so they are never produced.
    const uint64_t wanted = raw_size;
    std::vector<uint8_t> out;
    // The smallest of three bounds is reserved, so a header claiming gigabytes over 100 data bytes
    // reserves at most 800.
    out.reserve(static_cast<std::size_t>(std::min({wanted, kMaxExpansion * data.size(), max_output})));
    auto emit = [&](uint8_t byte) {
        dictionary[write_pos] = byte;
        write_pos = (write_pos + 1) % kDictionarySize;
        if (out.size() < wanted) out.push_back(byte);
    };

    std::size_t pos = 0;
    while (pos < data.size()) {
        const uint8_t control = data[pos++];
        for (int bit = 0; bit < 8; ++bit) {
            if ((control >> bit) & 1) {
                if (data.size() - pos < 2) return std::nullopt;
                const uint32_t word = (static_cast<uint32_t>(data[pos]) << 8) | data[pos + 1];
                pos += 2;
                // The top 12 bits are a dictionary position, the low 4 the length less 2: 0x0013
                // gives offset 1 and length 5, which copies "\rtf1" from the preset text.
                const std::size_t offset = word >> 4;
                const std::size_t length = (word & 0xF) + 2;
                // A reference to the write position itself marks the end of the stream.
                if (offset == write_pos) return out;
                // Copying goes byte by byte because the source may run into bytes this same
                // reference has just written; an offset one behind the write position repeats the
                // last byte.
                for (std::size_t k = 0; k < length; ++k) emit(dictionary[(offset + k) % kDictionarySize]);
            } else {
                if (pos >= data.size()) return std::nullopt;
                emit(data[pos++]);
            }
            // Checked after each token, so the output can pass the limit by at most 17 bytes
            // before it is refused.
            if (out.size() > max_output) return std::nullopt;
            if (out.size() >= wanted || pos >= data.size()) return out;
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> decompress_lzfu(std::span<const uint8_t> value, uint64_t max_output) {
    if (value.size() < kHeaderSize) return std::nullopt;
    const uint32_t comp_size = load_u32_le(value.data());
    const uint32_t raw_size = load_u32_le(value.data() + 4);
    const uint32_t comp_type = load_u32_le(value.data() + 8);
    if (comp_size < 12) return std::nullopt;
    // comp_size does not count its own 4 bytes, so they are added; a value shorter than it claims
    // is read as far as it goes. With comp_size at least 12, end is at least 16 and the
    // subtraction below cannot wrap.
    const uint64_t end = std::min<uint64_t>(value.size(), static_cast<uint64_t>(comp_size) + 4);
    const std::span<const uint8_t> data = value.subspan(kHeaderSize, static_cast<std::size_t>(end) - kHeaderSize);

    if (comp_type == kTypeStored) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(data.size(), raw_size));
        if (n > max_output) return std::nullopt;
        return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (comp_type == kTypeCompressed) return decode_compressed(data, raw_size, max_output);
    return std::nullopt;
}

}  // namespace kelvane
