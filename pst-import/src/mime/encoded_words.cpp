/*
 * Turns header text with encoded words into UTF-8. The scan jumps from one '=' to the next and
 * tries a word at each; text that does not parse stays in the output as plain text. Bytes of
 * neighbouring words in the same charset are gathered and decoded together, because a multibyte
 * character may be split between two words. They must be flushed before plain text or another
 * charset follows, or the output would be out of order or wrongly decoded.
 */
#include "kelvane/pst-import/mime/encoded_words.hpp"

#include <cstring>

#include "kelvane/pst-format/le/ascii.hpp"
#include "mime/hex_digit.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-import/mime/charsets.hpp"
#include "kelvane/pst-import/mime/header_block.hpp"
#include "kelvane/pst-import/mime/transfer_encoding.hpp"

namespace kelvane::mime {
namespace {

// An '=' without two hex digits after it is kept as it is. "a=3Db_c" becomes "a=b c", since 3 * 16
// + 13 is 61, the code of '='.
std::string decode_q(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Parses a word at the very start of the text; more text may follow it. In "=?utf-8?q?a?=" the
// charset ends at 7, the body runs from 10 to 11, and the length is 13.
std::optional<EncodedWord> parse_encoded_word(std::string_view text) {
    if (!text.starts_with("=?")) return std::nullopt;
    size_t i = 2;
    const size_t cs_begin = i;
    while (i < text.size() && text[i] != '?') {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
        ++i;
    }
    // Guards the reads of the encoding letter and of the '?' after it, and refuses an empty
    // charset.
    if (i == cs_begin || i + 3 >= text.size()) return std::nullopt;
    std::string_view charset = text.substr(cs_begin, i - cs_begin);
    const char enc = ascii_to_lower(text[i + 1]);
    if ((enc != 'b' && enc != 'q') || text[i + 2] != '?') return std::nullopt;
    const size_t body_begin = i + 3;
    const void* q = std::memchr(text.data() + body_begin, '?', text.size() - body_begin);
    if (!q) return std::nullopt;
    const size_t body_end = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    // The first '?' in the body has to be the one that closes the word, so a stray one makes the
    // whole word plain text.
    if (body_end + 1 >= text.size() || text[body_end + 1] != '=') return std::nullopt;
    const std::string_view body = text.substr(body_begin, body_end - body_begin);
    for (const char c : body) {
        if (static_cast<uint8_t>(c) < 0x20 && c != '\t') return std::nullopt;
    }
    // A language tag may follow the charset, as in "utf-8*en"; it is cut off here.
    if (const size_t star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
    if (charset.empty()) return std::nullopt;
    EncodedWord word;
    word.length = body_end + 2;
    word.charset.assign(charset);
    word.bytes = enc == 'b' ? decode_base64(body).bytes : decode_q(body);
    return word;
}

std::string decode_encoded_words(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string pending;          // bytes of adjacent words in one charset
    std::string pending_charset;  // empty: nothing pending
    auto flush = [&] {
        if (pending_charset.empty()) return;
        out += decode_charset(std::string_view(pending_charset), pending).text;
        pending.clear();
        pending_charset.clear();
    };
    size_t i = 0;
    size_t plain_begin = 0;
    bool after_word = false;  // the last thing seen was an encoded word (white space may follow)
    while (i < text.size()) {
        const void* at = std::memchr(text.data() + i, '=', text.size() - i);
        if (!at) break;
        const size_t pos = static_cast<size_t>(static_cast<const char*>(at) - text.data());
        auto word = parse_encoded_word(text.substr(pos));
        if (!word) {
            // Moves past this '=' alone and leaves plain_begin where it is, so the skipped text is
            // still written with the next plain run.
            i = pos + 1;
            continue;
        }
        const std::string_view between = text.substr(plain_begin, pos - plain_begin);
        bool only_space = true;
        for (const char c : between) only_space = only_space && is_space(c);
        // White space between two encoded words is dropped, as is an empty gap, and the pending
        // bytes stay open for joining. White space before the first word is kept because
        // after_word is still false.
        if (!(after_word && only_space)) {
            flush();
            append_utf8_lossy(out, between);
        }
        if (!pending_charset.empty() && !ascii_iequals(pending_charset, word->charset)) flush();
        if (pending_charset.empty()) pending_charset = word->charset;
        pending += word->bytes;
        i = pos + word->length;
        plain_begin = i;
        after_word = true;
    }
    flush();
    append_utf8_lossy(out, text.substr(plain_begin));
    return out;
}

// Unfolding has to come first: is_space does not accept CR or LF, so a folded line between two
// words would otherwise count as plain text.
std::string decode_unstructured(std::string_view raw_value) { return decode_encoded_words(unfold_header_value(raw_value)); }

}  // namespace kelvane::mime
