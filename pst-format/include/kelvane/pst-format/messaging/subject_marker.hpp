#pragma once
// The subject prefix marker ([MS-OXCMSG] 2.2.1.46): some clients store a
// U+0001 and the length of the reply or forward prefix before the subject.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The bytes the marker takes at the start of `text`: the U+0001 and the
// character after it, one scalar value of 1 to 4 bytes of UTF-8; 0 without
// a marker.
size_t subject_marker_length(std::string_view text);
// Drops a leading U+0001 and the character after it (the marker some clients
// put before a reply or forward prefix); any other text is returned as it is.
std::string strip_subject_marker(std::string_view text);
// strip_subject_marker of the lossy decoding of a PT_UNICODE value.
std::string take_subject_without_marker(std::vector<uint8_t> raw);
// The same over the value's bytes where they lie.
std::string subject_without_marker(std::span<const uint8_t> raw);

}  // namespace kelvane
