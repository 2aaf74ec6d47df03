#include "kelvane/pst-format/messaging/subject_marker.hpp"

#include <algorithm>

#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {

std::string strip_subject_marker(std::string_view text) {
    if (text.empty() || text[0] != '\x01') return std::string(text);
    if (text.size() == 1) return std::string();
    // The character after the marker: one scalar value, 1 to 4 bytes of UTF-8.
    const auto lead = static_cast<unsigned char>(text[1]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    length = std::min(length, text.size() - 1);
    return std::string(text.substr(1 + length));
}

std::string take_subject_without_marker(std::vector<uint8_t> raw) {
    std::string decoded = decode_utf16le_lossy(raw);
    std::vector<uint8_t>().swap(raw);
    return strip_subject_marker(decoded);
}

}  // namespace kelvane
