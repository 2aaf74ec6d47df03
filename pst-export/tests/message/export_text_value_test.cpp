// text_value against decode_export_text: the same text for every value,
// whether the shortcut for ASCII-only UTF-16 applies or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kelvane/pst-export/common/export_text.hpp"
#include "kelvane/pst-export/message/export_properties.hpp"

namespace kelvane {
namespace {

TEST(ExportTextValue, SameAsTheGeneralDecoder) {
    // A fixed seed gives the same values on each run, so a failing round can be repeated.
    std::mt19937 random(20261216);
    // The units stand on both sides of the ASCII limit (0x7F and 0x80), include one with a zero
    // low byte (0x0100) and two surrogates, which may also come alone or in the wrong order.
    const uint16_t units[] = {0x0041, 0x0000, 0x007F, 0x0080, 0x00E9, 0x0100, 0x4E2D, 0xD83D, 0xDE00, 0x0020, 0x000D};
    for (int round = 0; round < 4000; ++round) {
        const size_t length = random() % 70;
        std::vector<uint8_t> bytes;
        const bool ascii_only = round % 2 == 0;
        for (size_t i = 0; i < length; ++i) {
            uint16_t u = ascii_only ? static_cast<uint16_t>(random() % 0x80) : units[random() % std::size(units)];
            // Puts NUL units inside the text, not only at its end.
            if (random() % 8 == 0) u = 0;
            bytes.push_back(static_cast<uint8_t>(u));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        if (round % 3 == 0) {
            for (int tail = 0; tail < static_cast<int>(random() % 4); ++tail) bytes.insert(bytes.end(), {0, 0});
        }
        if (round % 5 == 0) bytes.push_back(static_cast<uint8_t>(random()));  // an odd last byte
        // The same bytes are read under the Unicode, 8-bit and binary types, so a shortcut taken
        // for the wrong type would show.
        for (const uint16_t type : {uint16_t{0x001F}, uint16_t{0x001E}, uint16_t{0x0102}}) {
            EXPECT_EQ(text_value(type, bytes), decode_export_text(type, bytes)) << "round " << round << " type " << type;
        }
    }
}

}  // namespace
}  // namespace kelvane
