#pragma once
// Text helpers shared by the export writers, the read-back and the viewer's
// message view. The decoders themselves live with the format (one decoder
// for text everywhere); this header gathers them with the export's own rules:
//   decode_utf16le_lossy (le/utf16.hpp): an odd last byte dropped, every
//     unpaired surrogate U+FFFD;
//   decode_utf8_lossy / append_utf8_lossy (le/utf8.hpp): every ill-formed run
//     (maximal subpart) one U+FFFD;
//   trim_white_space / is_white_space (le/white_space.hpp): Unicode White_Space.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvane/pst-format/le/line_breaks.hpp"  // normalize_line_breaks
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/le/white_space.hpp"

namespace kelvane {

// A string property's value as text: PT_UNICODE (0x001F) through the lossy
// UTF-16LE decode, PT_STRING8 (0x001E) as lossy UTF-8 (no code page);
// trailing U+0000 characters removed. Nothing for any other type and for a
// text that is empty after the trim.
[[nodiscard]] std::optional<std::string> decode_export_text(uint16_t property_type, std::span<const uint8_t> bytes);

}  // namespace kelvane
