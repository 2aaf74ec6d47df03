/*
 * Builds the text of mail header fields from UTF-8 strings: subjects, display names, addresses,
 * parameters and message identifiers. Text that is plain enough and short enough is written as it
 * stands; otherwise it becomes base64 encoded words or percent-encoded parameter values. Long
 * output is cut by utf8_runs at character borders and folded with CRLF and a space, which
 * continues the header field on the next line. The functions keep no state between calls, and the
 * length limits come from the included headers.
 */
#include "kelvane/pst-export/mime/header_text.hpp"

#include <fmt/format.h>

#include <vector>

#include "kelvane/pst-export/mime/base64.hpp"
#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane::export_mime {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kFold = "\r\n ";

// Control characters fail here, CR, LF and tab among them, so text holding a line break never
// takes the plain form that would end the header line early. Empty text passes.
bool is_printable_ascii(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

bool looks_like_encoded_word(std::string_view text) { return text.find("=?") != std::string_view::npos; }

// The lengths of runs of whole UTF-8 characters (an ill-formed run counts as
// one character) of at most `limit` bytes each, every run as long as it can be.
template <typename Cost>
std::vector<std::string_view> utf8_runs(std::string_view text, size_t limit, Cost cost) {
    std::vector<std::string_view> runs;
    size_t start = 0;
    size_t used = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // The loop moves on by this length alone, so it must be at least 1 or the loop would not
        // end.
        const size_t len = decode_utf8_step(text, pos).length;
        const size_t c = cost(text.substr(pos, len));
        // Cuts before the character that would pass the limit: with a limit of 4 and costs 1, 2, 2
        // the runs cost 3 and 2. The used > 0 test lets a single character dearer than the limit
        // form its own run instead of pushing an empty one.
        if (used > 0 && used + c > limit) {
            runs.push_back(text.substr(start, pos - start));
            start = pos;
            used = 0;
        }
        used += c;
        pos += len;
    }
    if (pos > start) runs.push_back(text.substr(start, pos - start));
    return runs;
}

// RFC 5987 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" / "."
// / "^" / "_" / "`" / "|" / "~".
bool is_attr_char(uint8_t b) {
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
    switch (b) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Must count exactly what append_percent_encoded writes, because format_mime_parameter picks its
// form and its cuts from this number.
size_t percent_length(std::string_view bytes) {
    size_t n = 0;
    for (const char c : bytes) n += is_attr_char(static_cast<uint8_t>(c)) ? 1 : 3;
    return n;
}

void append_percent_encoded(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (is_attr_char(b)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[b >> 4]);
            out.push_back(kHexUpper[b & 15]);
        }
    }
}

}  // namespace

std::string encode_mime_header_word(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() <= kMaxPlainHeaderText && is_printable_ascii(text) && !looks_like_encoded_word(text)) {
        return std::string(text);
    }
    std::string out;
    // Each encoded word adds 15 characters around its base64: 10 for the opening "=?UTF-8?B?", 2
    // for "?=" and 3 for the fold.
    out.reserve(text.size() * 4 / 3 + text.size() / kEncodedWordBytes * 15 + 16);
    bool first = true;
    for (const std::string_view run : utf8_runs(text, kEncodedWordBytes, [](std::string_view c) { return c.size(); })) {
        // Readers drop white space between adjacent encoded words, so the fold adds nothing to the
        // decoded text.
        if (!first) out += kFold;
        first = false;
        out += "=?UTF-8?B?";
        out += mime::encode_base64(run);
        out += "?=";
    }
    return out;
}

std::string quote_mime_display_name(std::string_view name) {
    if (is_printable_ascii(name) && !looks_like_encoded_word(name)) {
        std::string quoted = "\"";
        for (const char c : name) {
            // These two characters have a meaning inside a quoted string, so a"b is written as
            // "a\"b".
            if (c == '\\' || c == '"') quoted.push_back('\\');
            quoted.push_back(c);
        }
        quoted.push_back('"');
        if (quoted.size() <= kMaxPlainHeaderText) return quoted;
    }
    return encode_mime_header_word(name);
}

std::string_view written_mime_address(const ExportAddress& address) {
    return address.email ? std::string_view(*address.email) : kNoInternetAddress;
}

std::string format_mime_address(const ExportAddress& address) {
    const std::string_view email = written_mime_address(address);
    if (address.name.empty()) return fmt::format("<{}>", email);
    return fmt::format("{} <{}>", quote_mime_display_name(address.name), email);
}

std::string format_mime_parameter(std::string_view name, std::string_view value) {
    std::string out(name);
    // The 3 counts the equals sign and the two quotes. A value with a backslash or quote is not
    // escaped but goes on to the percent-encoded forms.
    if (is_printable_ascii(value) && value.find_first_of("\\\"") == std::string_view::npos &&
        !looks_like_encoded_word(value) && name.size() + value.size() + 3 <= kMaxParameterPiece) {
        out += "=\"";
        out += value;
        out += '"';
        return out;
    }
    constexpr std::string_view kCharset = "UTF-8''";
    // For the name "name" and the value "é.txt" this is 4 + 2 + 7 + 10 = 23, as é takes two bytes
    // and so six characters.
    if (name.size() + 2 + kCharset.size() + percent_length(value) <= kMaxParameterPiece) {
        out += "*=";
        out += kCharset;
        append_percent_encoded(out, value);
        return out;
    }
    // RFC 2231 section 3: numbered sections, each of whole characters so
    // that a reader decoding section by section sees no broken sequence.
    out.clear();
    size_t index = 0;
    for (const std::string_view run : utf8_runs(value, kParameterSectionChars, percent_length)) {
        if (index > 0) {
            out += ';';
            out += kFold;
        }
        out += name;
        out += '*';
        out += std::to_string(index);
        out += "*=";
        // Only section 0 names the charset; it holds for the sections that follow.
        if (index == 0) out += kCharset;
        append_percent_encoded(out, run);
        ++index;
    }
    return out;
}

std::optional<std::string> format_message_id_header(std::string_view name, std::string_view value) {
    // Identifiers cannot be carried as encoded words, so a value with other bytes gives no header
    // at all and the caller leaves the line out.
    if (!is_printable_ascii(value)) return std::nullopt;
    std::string out(name);
    out += ": ";
    if (out.size() + value.size() <= kMaxHeaderLine) {
        out += value;
        out += "\r\n";
        return out;
    }
    // The identifiers: runs between spaces, cut again between "><".
    std::vector<std::string_view> ids;
    size_t pos = 0;
    while (pos < value.size()) {
        while (pos < value.size() && value[pos] == ' ') ++pos;
        size_t end = pos;
        while (end < value.size() && value[end] != ' ') {
            ++end;
            // Tested after the step forward, so an identifier that starts at "<" still advances.
            // "<a><b> <c>" yields "<a>", "<b>" and "<c>".
            if (end < value.size() && value[end - 1] == '>' && value[end] == '<') break;
        }
        if (end > pos) ids.push_back(value.substr(pos, end - pos));
        pos = end;
    }
    // Folded to lines of 78 characters where the identifiers allow it
    // (RFC 5322 section 2.1.1).
    constexpr size_t kFoldWidth = 78;
    size_t line = out.size();
    bool first = true;
    for (const std::string_view id : ids) {
        // The 1 is the joining space. The first identifier stays on the line of the header name,
        // and an identifier is never cut, so a long one makes a longer line.
        if (!first && line + 1 + id.size() > kFoldWidth) {
            out += kFold;
            // The space that begins the folded line already takes one column.
            line = 1;
        } else if (!first) {
            out += ' ';
            ++line;
        }
        out += id;
        line += id.size();
        first = false;
    }
    out += "\r\n";
    return out;
}

}  // namespace kelvane::export_mime
