/*
 * Turns a text property's raw bytes into a string, the decoder chosen by property type; other
 * types, and text empty once trailing NULs are gone, give nothing.
 */
#include "kelvane/pst-export/common/export_text.hpp"

namespace kelvane {

std::optional<std::string> decode_export_text(uint16_t property_type, std::span<const uint8_t> bytes) {
    std::string text;
    if (property_type == 0x001F) {
        text = decode_utf16le_lossy(bytes);
    } else if (property_type == 0x001E) {
        text = decode_utf8_lossy(bytes);
    } else {
        return std::nullopt;
    }
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace kelvane
