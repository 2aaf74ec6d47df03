#include "kelvane/pst-export/common/export_text.hpp"

namespace kelvane {

std::string format_nid_hex(uint64_t value, HexCase letter_case) {
    const char* digits = letter_case == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buffer[16];
    int n = 0;
    do {
        buffer[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    while (n > 0) out += buffer[--n];
    return out;
}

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
