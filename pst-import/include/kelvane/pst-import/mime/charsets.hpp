#pragma once
// Character sets of MIME text: the labels of the WHATWG Encoding Standard
// mapped to their encodings, and decoding into UTF-8 with every invalid or
// unmapped sequence replaced by U+FFFD. UTF-8, UTF-16, ISO-8859-16 and
// x-user-defined are decoded by the kit's own code, the others through ICU
// converters.
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::mime {

// The encoding's name as the Encoding Standard spells it ("UTF-8",
// "windows-1252", "ISO-2022-JP", "replacement", ...) for a label, compared
// after trimming ASCII white space and without regard to ASCII case; nothing
// for a label the table does not hold.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

struct DecodedText {
    std::string text;            // UTF-8
    bool unknown_charset = false;  // the label named no encoding; decoded as UTF-8
    bool invalid_bytes = false;    // at least one sequence was replaced by U+FFFD
    bool problem() const { return unknown_charset || invalid_bytes; }
};

// Decodes `bytes` in the encoding that `encoding` names (a name given by
// encoding_for_label). A name outside the table decodes as UTF-8 and counts
// as unknown.
[[nodiscard]] DecodedText decode_with_encoding(std::string_view encoding, std::string_view bytes);

// Decodes `bytes` in the charset that `label` names; an unknown label (or
// none) decodes as UTF-8, and an unknown label sets unknown_charset.
[[nodiscard]] DecodedText decode_charset(std::optional<std::string_view> label, std::string_view bytes);

// UTF-8 with every ill-formed run replaced; `replaced` tells whether one was.
[[nodiscard]] std::string decode_utf8_replacing(std::string_view bytes, bool* replaced = nullptr);

}  // namespace kelvane::mime
