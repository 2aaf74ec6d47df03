/*
 * Splits the header of a message or part into fields and finds where its body begins. The names
 * and raw values are views into the input, which must outlive the block; nothing is unfolded or
 * decoded until a caller asks for it. A blank line ends the block and is consumed, and a line
 * without a colon ends it too but is left to the body.
 */
#include "kelvane/pst-import/mime/header_block.hpp"

#include <cstring>

#include "kelvane/pst-format/le/ascii.hpp"

namespace kelvane::mime {
namespace {

struct Line {
    size_t begin;
    size_t content_end;  // before CR LF or LF
    size_t next;         // after the line end
};

Line line_at(std::string_view text, size_t pos) {
    const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!lf) return {pos, text.size(), text.size()};
    size_t end = static_cast<size_t>(static_cast<const char*>(lf) - text.data());
    const size_t next = end + 1;
    // The test against pos keeps an empty line from looking back at a byte of the line before it.
    if (end > pos && text[end - 1] == '\r') --end;
    return {pos, end, next};
}

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HeaderBlock split_header_block(std::string_view text, bool envelope_line) {
    HeaderBlock block;
    size_t pos = 0;
    if (envelope_line && text.starts_with("From ")) pos = line_at(text, 0).next;
    block.begin = pos;
    HeaderField* open = nullptr;  // the field the next continuation line extends
    while (pos < text.size()) {
        const Line line = line_at(text, pos);
        const std::string_view content = text.substr(line.begin, line.content_end - line.begin);
        if (content.empty()) {
            pos = line.next;  // the blank line closes the block
            break;
        }
        // A line of blanks alone is not empty, so it counts as a continuation and does not close
        // the block. A continuation before the first field is skipped.
        if (is_wsp(content.front())) {
            if (open) {
                // Widens the view from its old start to the end of this line, so the raw value
                // includes the line breaks in between.
                const size_t start = static_cast<size_t>(open->raw_value.data() - text.data());
                open->raw_value = text.substr(start, line.content_end - start);
            }
            pos = line.next;
            continue;
        }
        const void* colon = std::memchr(content.data(), ':', content.size());
        if (!colon) break;  // not a header line: the body starts here
        const size_t name_len = static_cast<size_t>(static_cast<const char*>(colon) - content.data());
        std::string_view name = content.substr(0, name_len);
        while (!name.empty() && is_wsp(name.back())) name.remove_suffix(1);
        block.fields.push_back(HeaderField{name, content.substr(name_len + 1), line.begin});
        // Must be taken again after every push_back, which may move the fields.
        open = &block.fields.back();
        pos = line.next;
    }
    block.end = pos;
    return block;
}

// Removes the line breaks but keeps the blanks that follow them, so "a\r\n b" becomes "a b".
// Blanks at both ends go.
std::string unfold_header_value(std::string_view raw_value) {
    std::string out;
    out.reserve(raw_value.size());
    for (const char c : raw_value) {
        if (c == '\r' || c == '\n') continue;
        out.push_back(c);
    }
    size_t a = 0;
    size_t b = out.size();
    while (a < b && is_wsp(out[a])) ++a;
    while (b > a && is_wsp(out[b - 1])) --b;
    return out.substr(a, b - a);
}

// The last field of a name wins. The pointer refers into the block and lasts as long as its fields
// stay unchanged.
const HeaderField* find_last_field(const HeaderBlock& block, std::string_view name) {
    for (auto it = block.fields.rbegin(); it != block.fields.rend(); ++it) {
        if (ascii_iequals(it->name, name)) return &*it;
    }
    return nullptr;
}

}  // namespace kelvane::mime
