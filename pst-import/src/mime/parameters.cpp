/*
 * Parses Content-Type and Content-Disposition header values into a lower-cased main value and a
 * list of decoded parameters. Both parsers cut the value at its semicolons, read segment 0 as the
 * main value and give the same segment list to the parameter pass, which starts at segment 1. That
 * pass first gathers the pieces of each parameter under its name, then sorts, joins and decodes
 * them, so numbered pieces may come in any order. Malformed input raises no error: it is skipped,
 * cut short or kept as literal text.
 */
#include "kelvane/pst-import/mime/parameters.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "kelvane/pst-format/le/ascii.hpp"
#include "mime/hex_digit.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-import/mime/charsets.hpp"
#include "kelvane/pst-import/mime/encoded_words.hpp"

namespace kelvane::mime {
namespace {

// Splits at ";" outside quoted strings and comments.
std::vector<std::string_view> split_segments(std::string_view value) {
    std::vector<std::string_view> out;
    size_t start = 0;
    bool quoted = false;
    int comment = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // An escaped character is stepped over, so a \" inside a string does not end it and the
        // semicolons after it stay protected.
        if (c == '\\' && (quoted || comment > 0)) {
            ++i;
        } else if (quoted) {
            if (c == '"') quoted = false;
        } else if (comment > 0) {
            if (c == '(') ++comment;
            if (c == ')') --comment;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (c == ';') {
            out.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    // The tail is added even when it is empty, so the result has at least one entry. The callers
    // read segments[0] without a check and depend on this. After an unclosed quote or comment, the
    // tail holds the rest of the value, semicolons included.
    out.push_back(value.substr(start));
    return out;
}

// The text with comments and white space removed (outside quoted strings).
std::string strip_comments(std::string_view text) {
    // Quotes have no special meaning in this loop; parse_parameters sends a value that opens with
    // a quote to unquote instead.
    std::string out;
    int comment = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (comment > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++comment;
            else if (c == ')') --comment;
            continue;
        }
        if (c == '(') {
            comment = 1;
            continue;
        }
        if (is_ascii_white_space(c)) continue;
        out.push_back(c);
    }
    return out;
}

// Expects text to begin with the opening quote, which it skips unseen. Reading stops at the first
// unescaped quote and ignores what follows; with no closing quote the rest of the text is taken.
std::string unquote(std::string_view text) {
    std::string out;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            out.push_back(text[++i]);
        } else if (c == '"') {
            break;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Turns %XX into one byte: %41 gives 4 * 16 + 1 = 65, the letter A. A percent sign without two hex
// digits after it stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One piece of a parameter whose name carried a star. extended means the name ended in a star, so
// the text is percent-decoded.
struct Section {
    uint32_t index;
    bool extended;
    std::string value;
};

// What the segments gave for one name. The plain value and the pieces are kept apart because a
// header may send both, and assemble then uses the pieces.
struct Collected {
    std::string name;
    bool has_plain = false;
    std::string plain;
    std::vector<Section> sections;  // RFC 2231 forms
};

std::string decode_plain(const std::string& raw) {
    if (raw.find("=?") != std::string::npos) return decode_encoded_words(raw);
    std::string out;
    append_utf8_lossy(out, raw);
    return out;
}

MimeParameter assemble(const Collected& c) {
    MimeParameter p;
    p.name = c.name;
    if (c.sections.empty()) {
        p.raw = c.plain;
        p.value = decode_plain(c.plain);
        return p;
    }
    std::vector<Section> sections = c.sections;
    // The sort is stable so that of two pieces with the same number the one written first is used;
    // the second then fails the check against expect. Numbers 0, 1, 3 yield the first two pieces,
    // and a list that starts at 1 yields an empty value.
    std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) { return a.index < b.index; });
    std::string charset;
    std::string bytes;
    uint32_t expect = 0;
    for (size_t k = 0; k < sections.size(); ++k) {
        const Section& s = sections[k];
        if (s.index != expect) break;  // a gap or a repeated section ends the value
        ++expect;
        std::string_view text = s.value;
        // Only the first piece can name a charset. In utf-8'en'%41 the quotes are at 5 and 8, so
        // the charset is utf-8 and the text left is %41. Without two quotes the whole text is kept
        // and no charset is set.
        if (k == 0 && s.extended) {
            const size_t q1 = text.find('\'');
            const size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
                charset.assign(text.substr(0, q1));
                text = text.substr(q2 + 1);
            }
        }
        // Pieces are joined as bytes and the charset is applied once at the end, so a multi-byte
        // character split between two pieces still decodes.
        bytes += s.extended ? percent_decode(text) : std::string(text);
    }
    p.raw = bytes;
    if (charset.empty()) {
        p.value = decode_plain(bytes);
    } else {
        p.value = decode_charset(std::string_view(charset), bytes).text;
    }
    return p;
}

std::vector<MimeParameter> parse_parameters(const std::vector<std::string_view>& segments) {
    std::vector<Collected> collected;
    std::unordered_map<std::string, size_t> by_name;  // many parameters must not cost quadratic time
    for (size_t s = 1; s < segments.size(); ++s) {
        const std::string_view seg = segments[s];
        const size_t eq = seg.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = ascii_lower(strip_comments(seg.substr(0, eq)));
        if (name.empty()) continue;
        std::string_view rest = trim_ascii_white_space(seg.substr(eq + 1));
        std::string value = !rest.empty() && rest.front() == '"' ? unquote(rest) : strip_comments(rest);
        bool extended = false;
        std::optional<uint32_t> index;
        // The final star has to go before the number is looked for: filename*1* becomes filename*1
        // with extended set, then filename with index 1.
        if (name.back() == '*') {
            extended = true;
            name.pop_back();
        }
        if (const size_t star = name.rfind('*'); star != std::string::npos && star + 1 < name.size()) {
            const std::string_view digits = std::string_view(name).substr(star + 1);
            // The limit of six digits keeps std::stoul and the cast within range. A longer or
            // non-numeric suffix stays part of the name.
            if (digits.size() <= 6 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                index = static_cast<uint32_t>(std::stoul(std::string(digits)));
                name.resize(star);
            }
        }
        // The map stores positions, not pointers, because push_back can move the elements. The
        // pointer below is taken only after the push.
        auto [slot, fresh] = by_name.try_emplace(name, collected.size());
        if (fresh) collected.push_back(Collected{name, false, {}, {}});
        Collected* it = &collected[slot->second];
        // The first plain value for a name wins; later ones are dropped.
        if (!extended && !index) {
            if (!it->has_plain) {
                it->has_plain = true;
                it->plain = std::move(value);
            }
        } else {
            // A name with a star but no number, such as filename*, counts as piece 0.
            it->sections.push_back(Section{index.value_or(0), extended, std::move(value)});
        }
    }
    std::vector<MimeParameter> out;
    out.reserve(collected.size());
    for (const Collected& c : collected) out.push_back(assemble(c));
    return out;
}

}  // namespace

ContentType parse_content_type(std::string_view value) {
    const auto segments = split_segments(value);
    ContentType ct;
    const std::string main = ascii_lower(strip_comments(segments[0]));
    const size_t slash = main.find('/');
    if (slash == std::string::npos) {
        ct.type = main;
    } else {
        ct.type = main.substr(0, slash);
        ct.subtype = main.substr(slash + 1);
    }
    ct.parameters = parse_parameters(segments);
    return ct;
}

// Both halves must be non-empty and free of controls, spaces, non-ASCII bytes and the separators
// listed. The parser splits at the first slash, so a/b/c leaves b/c as the subtype and is refused
// here.
bool is_valid_media_type(const ContentType& content_type) {
    const auto is_token = [](std::string_view name) {
        if (name.empty()) return false;
        for (const char c : name) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u >= 0x7F) return false;
            if (std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) return false;
        }
        return true;
    };
    return is_token(content_type.type) && is_token(content_type.subtype);
}

ContentDisposition parse_content_disposition(std::string_view value) {
    const auto segments = split_segments(value);
    ContentDisposition cd;
    cd.value = ascii_lower(strip_comments(segments[0]));
    cd.parameters = parse_parameters(segments);
    return cd;
}

// The comparison is exact and parsed names are lower case, so pass name in lower case. The result
// points into parameters and is valid only as long as that vector is unchanged; it is null when
// nothing matches.
const MimeParameter* find_parameter(const std::vector<MimeParameter>& parameters, std::string_view name) {
    for (const MimeParameter& p : parameters) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

}  // namespace kelvane::mime
