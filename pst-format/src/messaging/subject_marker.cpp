/*
 * Drops a subject's leading marker, byte 0x01 and the one UTF-8 character after it, from text or
 * from UTF-16LE bytes decoded first.
 */
#include "kelvane/pst-format/messaging/subject_marker.hpp"

#include <algorithm>

#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {

size_t subject_marker_length(std::string_view text) {
    if (text.empty() || text[0] != '\x01') return 0;
    if (text.size() == 1) return 1;
    const auto lead = static_cast<unsigned char>(text[1]);
    // The lead byte gives the character's length: 0xC3 gives 2, so 01 C3 A9 yields 3. The min
    // below covers a character cut short.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return 1 + std::min(length, text.size() - 1);
}

std::string strip_subject_marker(std::string_view text) {
    return std::string(text.substr(subject_marker_length(text)));
}

std::string subject_without_marker(std::span<const uint8_t> raw) {
    std::string decoded = decode_utf16le_lossy(raw);
    decoded.erase(0, subject_marker_length(decoded));
    return decoded;
}

std::string take_subject_without_marker(std::vector<uint8_t> raw) { return subject_without_marker(raw); }

}  // namespace kelvane
