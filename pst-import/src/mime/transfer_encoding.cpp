/*
 * Decodes mail body text from its transfer encoding. The header value is first mapped to an
 * encoding, and decode_transfer_encoding then picks the decoder or copies the body through.
 * Damaged input does not stop the work: the decoders keep the bytes they can recover and set the
 * problem flag of the result. Base64 is read as one stream in which white space is skipped, while
 * quoted-printable goes line by line, because a line's ending decides whether it joins the next.
 */
#include "kelvane/pst-import/mime/transfer_encoding.hpp"

#include <array>
#include <cstring>

#include "kelvane/pst-format/le/ascii.hpp"
#include "mime/hex_digit.hpp"

namespace kelvane::mime {
namespace {

// Gives the six-bit value of an alphabet character, or -1 for other bytes. It is constexpr because
// the lookup table in decode_base64 is built from it at compile time.
constexpr int base64_value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One line of quoted-printable text (without its line end), decoded into
// out. Returns true when the line ends in a soft line break.
bool decode_qp_line(std::string_view line, std::string& out, bool& problem) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The blanks at the end must be gone before this test, or a soft break followed by spaces
    // would be read as a stray equals sign.
    bool soft = false;
    if (!line.empty() && line.back() == '=') {
        soft = true;
        line.remove_suffix(1);
    }
    size_t i = 0;
    while (i < line.size()) {
        const void* eq = std::memchr(line.data() + i, '=', line.size() - i);
        const size_t stop = eq ? static_cast<size_t>(static_cast<const char*>(eq) - line.data()) : line.size();
        out.append(line.data() + i, stop - i);
        i = stop;
        if (i == line.size()) break;
        // A malformed escape keeps its equals sign and moves on by one character only, so the next
        // escape is still found: =4=41 gives =4A.
        if (i + 2 < line.size() && hex_digit_value(line[i + 1]) >= 0 && hex_digit_value(line[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(line[i + 1]) * 16 + hex_digit_value(line[i + 2])));
            i += 3;
        } else {
            out.push_back('=');
            problem = true;
            i += 1;
        }
    }
    return soft;
}

}  // namespace

TransferEncoding transfer_encoding_from_value(std::string_view value) {
    value = trim_ascii_white_space(value);
    size_t end = 0;
    while (end < value.size() && !is_ascii_white_space(value[end]) && value[end] != '(' && value[end] != ';') ++end;
    const std::string name = ascii_lower(value.substr(0, end));
    // An empty value, or one that starts with a comment or semicolon, leaves an empty name and is
    // treated as unencoded.
    if (name.empty() || name == "7bit" || name == "8bit" || name == "binary") return TransferEncoding::identity;
    if (name == "base64") return TransferEncoding::base64;
    if (name == "quoted-printable") return TransferEncoding::quoted_printable;
    return TransferEncoding::unknown;
}

DecodedBody decode_base64(std::string_view text) {
    // Each byte's class: 0-63 its value, then white space, padding, other.
    enum : uint8_t { kSpace = 64, kPad = 65, kOther = 66 };
    static constexpr auto kClass = [] {
        std::array<uint8_t, 256> t{};
        t.fill(kOther);
        for (int c = 0; c < 256; ++c) {
            const int v = base64_value(static_cast<uint8_t>(c));
            if (v >= 0) t[c] = static_cast<uint8_t>(v);
        }
        for (const uint8_t c : {' ', '\t', '\r', '\n', '\f', '\v'}) t[c] = kSpace;
        t['='] = kPad;
        return t;
    }();
    DecodedBody out;
    // Room for the largest possible output: three bytes for each four characters, plus spare room
    // for a partial last group. The loop writes through w without bounds checks and relies on
    // this; the resize at the end cuts off what was not used.
    out.bytes.resize(text.size() / 4 * 3 + 3);
    char* w = out.bytes.data();
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = p + text.size();
    uint32_t group = 0;
    int count = 0;
    bool padded = false;
    while (p < end) {
        // Four alphabet bytes in a row: the common case, one group at once.
        if (count == 0 && end - p >= 4) {
            const uint8_t a = kClass[p[0]], b = kClass[p[1]], c = kClass[p[2]], d = kClass[p[3]];
            // The classes above 63 all have bit 6 set, so one test of the combined value proves
            // that all four are digits. TWFu gives 19, 22, 5, 46, which pack into 0x4D616E, the
            // bytes of Man.
            if ((a | b | c | d) < 64) {
                const uint32_t g = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
                w[0] = static_cast<char>(g >> 16);
                w[1] = static_cast<char>(g >> 8);
                w[2] = static_cast<char>(g);
                w += 3;
                p += 4;
                continue;
            }
        }
        // One character at a time, for groups broken up by white space or stray bytes and for the
        // end of the text. Once count is back at 0 the fast path can resume.
        const uint8_t v = kClass[*p++];
        if (v < 64) {
            group = (group << 6) | v;
            if (++count == 4) {
                w[0] = static_cast<char>(group >> 16);
                w[1] = static_cast<char>(group >> 8);
                w[2] = static_cast<char>(group);
                w += 3;
                group = 0;
                count = 0;
            }
        } else if (v == kPad) {
            // Two or three digits are enough for a last group. The break leaves p just after this
            // padding character, where the check of the tail goes on.
            if (count >= 2) {
                padded = true;  // the padding of the last group
                break;
            }
            out.problem = true;  // padding where no group can end
        } else if (v == kOther) {
            out.problem = true;
        }
    }
    if (padded) {
        // The last group holds one or two bytes.
        if (count == 2) {
            *w++ = static_cast<char>(group >> 4);
        } else {
            *w++ = static_cast<char>(group >> 10);
            *w++ = static_cast<char>(group >> 2);
        }
        // Three digits need one padding character, which has been read already; two digits need a
        // second. QQ== holds 16 and 16, so group is 1040 and 1040 >> 4 is 65, the letter A.
        bool second_pad = count == 3;
        for (; p < end; ++p) {
            const uint8_t v = kClass[*p];
            if (v == kSpace) continue;
            if (v == kPad && !second_pad) {
                second_pad = true;
                continue;
            }
            out.problem = true;  // data after the end of the encoded text
            break;
        }
        if (!second_pad) out.problem = true;
    } else if (count == 1) {
        out.problem = true;  // six bits cannot make a byte
    } else if (count == 2) {
        *w++ = static_cast<char>(group >> 4);
        // Missing padding still yields the byte that the two digits hold, but counts as a problem.
        out.problem = true;
    } else if (count == 3) {
        *w++ = static_cast<char>(group >> 10);
        *w++ = static_cast<char>(group >> 2);
        out.problem = true;
    }
    out.bytes.resize(static_cast<size_t>(w - out.bytes.data()));
    return out;
}

DecodedBody decode_quoted_printable(std::string_view text) {
    DecodedBody out;
    out.bytes.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
        size_t line_end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
        size_t next = lf ? line_end + 1 : text.size();
        size_t content_end = line_end;
        // The carriage return is kept out of the line so that trailing blanks and a soft break
        // before it are recognised.
        if (lf && content_end > pos && text[content_end - 1] == '\r') --content_end;
        const bool soft = decode_qp_line(text.substr(pos, content_end - pos), out.bytes, out.problem);
        // A hard line end is copied as it was, CRLF or LF. After a soft break nothing is added,
        // which joins the two lines.
        if (!soft) out.bytes.append(text.substr(content_end, next - content_end));
        pos = next;
    }
    return out;
}

DecodedBody decode_transfer_encoding(TransferEncoding encoding, std::string_view body) {
    switch (encoding) {
        case TransferEncoding::base64: return decode_base64(body);
        case TransferEncoding::quoted_printable: return decode_quoted_printable(body);
        case TransferEncoding::identity: return DecodedBody{std::string(body), false};
        case TransferEncoding::unknown: break;
    }
    // An unknown encoding passes the body through unchanged but flagged, so the caller can tell it
    // from identity.
    return DecodedBody{std::string(body), true};
}

}  // namespace kelvane::mime
