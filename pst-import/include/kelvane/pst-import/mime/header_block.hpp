#pragma once
// The header block of an Internet message or of a MIME part (RFC 5322
// section 2.2): its fields in order, each with its name and its raw value
// bytes, and where the block lies in the text. Nothing is decoded here.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::mime {

struct HeaderField {
    std::string_view name;       // the bytes before the colon, white space before the colon removed
    std::string_view raw_value;  // the bytes after the colon up to the end of the field's last line,
                                 // the line ends of folded lines included, the final line end not
    size_t offset = 0;           // position of the field's first byte in the text that was split
};

struct HeaderBlock {
    std::vector<HeaderField> fields;
    size_t begin = 0;  // the block's first byte
    size_t end = 0;    // the body's first byte: after the blank line that closes the block, or
                       // where a line that is no header line stopped it, or the end of the text
};

// Splits the header block at the start of `text`. Lines end with LF (a CR
// before it belongs to the line end). The block ends at the first empty line,
// or before the first line that neither holds a colon nor starts with white
// space (that line begins the body). A line starting with a space or tab
// continues the field before it; one with no field before it is passed over.
// With `envelope_line`, a first line that starts with "From " (the envelope
// line that mailbox files put before a message) is not part of the block.
[[nodiscard]] HeaderBlock split_header_block(std::string_view text, bool envelope_line);

// A raw value unfolded (RFC 5322 section 2.2.3: every line end removed, the
// white space after it kept), with the white space at both ends removed.
[[nodiscard]] std::string unfold_header_value(std::string_view raw_value);

// The last field whose name equals `name` without regard to ASCII case.
[[nodiscard]] const HeaderField* find_last_field(const HeaderBlock& block, std::string_view name);

}  // namespace kelvane::mime
