/*
 * Turns the raw value of an address header into mailboxes and named groups. The value is unfolded,
 * then cut into tokens, and the later steps work on half-open index ranges of that token vector
 * instead of on characters. Quoting and comments are settled while cutting, so a comma or "@"
 * inside quotes is plain text and structure is found from special tokens alone. Malformed input
 * raises no error of its own here: unclosed constructs run to the end of the value, and pieces
 * that give neither a name nor an address are left out.
 */
#include "kelvane/pst-import/mime/addresses.hpp"

#include <cstdint>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-import/mime/encoded_words.hpp"
#include "kelvane/pst-import/mime/header_block.hpp"

namespace kelvane::mime {
namespace {

enum class Kind : uint8_t { word, quoted, literal, special };

struct Token {
    Kind kind;
    char special = 0;  // for Kind::special
    // Whitespace, a comment or a stray ")" came before this token. Names need it to put spaces
    // back; addresses ignore it.
    bool space_before = false;
    std::string text;  // words: the atom; quoted: the content, escapes undone; literal: "[...]"
};

bool is_special(char c) { return c == '<' || c == '>' || c == '@' || c == ',' || c == ';' || c == ':'; }
// CR and LF are not whitespace here and would end up inside words, so the value must be unfolded
// before it is tokenized.
bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::vector<Token> tokenize(std::string_view v) {
    std::vector<Token> out;
    bool space = false;
    size_t i = 0;
    while (i < v.size()) {
        const char c = v[i];
        if (is_wsp(c)) {
            space = true;
            ++i;
        } else if (c == '(') {
            // Comments nest: "(a (b) c)" ends at its second ")". A backslash skips the character
            // after it, so an escaped parenthesis leaves the depth alone. The comment then counts
            // as a space, so "Ann(x)Lee" gives two separated words.
            int depth = 1;
            for (++i; i < v.size() && depth > 0; ++i) {
                if (v[i] == '\\') ++i;
                else if (v[i] == '(') ++depth;
                else if (v[i] == ')') --depth;
            }
            space = true;
        } else if (c == '"') {
            Token t{Kind::quoted, 0, space, {}};
            for (++i; i < v.size(); ++i) {
                // A backslash that is the very last character has nothing to escape and is kept as
                // text.
                if (v[i] == '\\' && i + 1 < v.size()) {
                    t.text.push_back(v[++i]);
                } else if (v[i] == '"') {
                    ++i;
                    break;
                } else {
                    t.text.push_back(v[i]);
                }
            }
            out.push_back(std::move(t));
            space = false;
        } else if (c == '[') {
            const size_t close = v.find(']', i);
            const size_t end = close == std::string_view::npos ? v.size() : close + 1;
            out.push_back(Token{Kind::literal, 0, space, std::string(v.substr(i, end - i))});
            i = end;
            space = false;
        } else if (is_special(c)) {
            out.push_back(Token{Kind::special, c, space, std::string(1, c)});
            ++i;
            space = false;
        } else if (c == ')' ) {
            ++i;  // a stray closing parenthesis means nothing
            space = true;
        } else {
            // The branches above have taken each character that stops this loop, so a word holds
            // at least one character and the outer loop advances.
            const size_t start = i;
            while (i < v.size() && !is_wsp(v[i]) && !is_special(v[i]) && v[i] != '(' && v[i] != ')' && v[i] != '"' &&
                   v[i] != '[') {
                ++i;
            }
            out.push_back(Token{Kind::word, 0, space, std::string(v.substr(start, i - start))});
            space = false;
        }
    }
    return out;
}

bool is_special_token(const Token& t, char c) { return t.kind == Kind::special && t.special == c; }

bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (c == '.' ) {
            // The index i + 1 stays in range because a dot in last place was refused above.
            if (s[i + 1] == '.') return false;
            continue;
        }
        // Bytes from 0x80 up pass, so UTF-8 text does not by itself force quotes.
        if (c <= 0x20 || c == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' ||
            c == ':' || c == ';' || c == '@' || c == '\\' || c == ',' || c == '"') {
            return false;
        }
    }
    return true;
}

std::string phrase(const std::vector<Token>& t, size_t a, size_t b) {
    std::string joined;
    for (size_t i = a; i < b; ++i) {
        // Spacing follows the source, with any run of whitespace made one space: "J. Lee" keeps
        // its space, "a:b" gains none. Decoding waits until the tokens are joined, since an
        // encoded word may have been cut at a special character.
        if (!joined.empty() && t[i].space_before) joined.push_back(' ');
        joined += t[i].text;
    }
    return decode_encoded_words(joined);
}

std::string address_text(const std::vector<Token>& t, size_t a, size_t b) {
    std::string raw;
    for (size_t i = a; i < b; ++i) {
        const Token& tok = t[i];
        if (tok.kind == Kind::quoted) {
            // Quotes are dropped where they are not needed: "ann.lee" in quotes becomes ann.lee,
            // while "ann lee" keeps them. The tokenizer undid the escapes, so they are put back
            // for quotes and backslashes.
            if (is_dot_atom(tok.text)) {
                raw += tok.text;
            } else {
                raw.push_back('"');
                for (const char c : tok.text) {
                    if (c == '"' || c == '\\') raw.push_back('\\');
                    raw.push_back(c);
                }
                raw.push_back('"');
            }
        } else if (tok.kind == Kind::special) {
            // Other specials are dropped, and spaces between tokens are not written, so "ann @
            // host" becomes "ann@host".
            if (tok.special == '@') raw.push_back('@');
        } else {
            raw += tok.text;
        }
    }
    // Addresses are not decoded; only ill-formed UTF-8 is replaced.
    std::string out;
    append_utf8_lossy(out, raw);
    return out;
}

// The end of one mailbox: the first comma or semicolon outside angle brackets.
size_t mailbox_end(const std::vector<Token>& t, size_t i) {
    // Within angle brackets a comma may belong to a route, as in "<@a,@b:ann@c>", so only ">" is
    // looked for there. Without one, the mailbox takes all remaining tokens.
    bool angle = false;
    for (; i < t.size(); ++i) {
        if (t[i].kind != Kind::special) continue;
        const char c = t[i].special;
        if (angle) {
            if (c == '>') angle = false;
            continue;
        }
        if (c == '<') angle = true;
        else if (c == ',' || c == ';') break;
    }
    return i;
}

std::optional<Mailbox> parse_mailbox(const std::vector<Token>& t, size_t a, size_t b) {
    if (a >= b) return std::nullopt;
    for (size_t i = a; i < b; ++i) {
        if (!is_special_token(t[i], '<')) continue;
        // The first "<" decides: what precedes it is the name, and tokens after the matching ">"
        // are ignored. "<>" still returns a mailbox, with neither field set here.
        Mailbox m;
        const std::string name = phrase(t, a, i);
        if (!name.empty()) m.display_name = name;
        size_t close = i + 1;
        while (close < b && !is_special_token(t[close], '>')) ++close;
        size_t from = i + 1;
        for (size_t k = i + 1; k < close; ++k) {
            // The last colon wins: "<@a,@b:ann@c>" leaves "ann@c". Colons inside a "[...]" literal
            // are part of that token and do not count.
            if (is_special_token(t[k], ':')) from = k + 1;  // an obsolete route ends at its colon
        }
        const std::string addr = address_text(t, from, close);
        if (!addr.empty()) m.address = addr;
        return m;
    }
    bool at = false;
    size_t words = 0;
    for (size_t i = a; i < b; ++i) {
        if (is_special_token(t[i], '@')) at = true;
        if (t[i].kind != Kind::special) ++words;
    }
    Mailbox m;
    // Without angle brackets, an "@" or a lone word makes an address, so "ann" is one; "Ann Lee"
    // has two words and no "@", so it becomes a display name.
    if (at || words == 1) {
        const std::string addr = address_text(t, a, b);
        if (addr.empty()) return std::nullopt;
        m.address = addr;
    } else {
        const std::string name = phrase(t, a, b);
        if (name.empty()) return std::nullopt;
        m.display_name = name;
    }
    return m;
}

}  // namespace

std::vector<AddressEntry> parse_address_list(std::string_view raw_value) {
    const std::string value = unfold_header_value(raw_value);
    const std::vector<Token> t = tokenize(value);
    std::vector<AddressEntry> out;
    size_t i = 0;
    while (i < t.size()) {
        // Empty items, as in "a,,b", and stray closers are passed over. This also ensures that the
        // mailbox_end call below starts on a token it moves past.
        if (is_special_token(t[i], ',') || is_special_token(t[i], ';') || is_special_token(t[i], '>')) {
            ++i;
            continue;
        }
        // A colon before any angle bracket, comma or "@" opens a group.
        size_t j = i;
        while (j < t.size() && t[j].kind != Kind::special) ++j;
        // Only the first special token is tested, so in "Team: ann@c, bob@d;" the colon opens a
        // group, while in "ann@c:d" the "@" comes first and it does not.
        if (j < t.size() && is_special_token(t[j], ':')) {
            AddressGroup g;
            g.name = phrase(t, i, j);
            i = j + 1;
            while (i < t.size() && !is_special_token(t[i], ';')) {
                if (is_special_token(t[i], ',')) {
                    ++i;
                    continue;
                }
                // A member stops at a comma or semicolon without consuming it; the loop then skips
                // the comma or ends the group at the semicolon.
                const size_t end = mailbox_end(t, i);
                if (auto m = parse_mailbox(t, i, end)) g.members.push_back(std::move(*m));
                i = end;
            }
            if (i < t.size()) ++i;  // the semicolon
            // A group is kept even without members, as in "Team:;", and one lacking its semicolon
            // reaches to the end of the value.
            out.emplace_back(std::move(g));
            continue;
        }
        const size_t end = mailbox_end(t, i);
        if (auto m = parse_mailbox(t, i, end)) out.emplace_back(std::move(*m));
        i = end;
    }
    return out;
}

}  // namespace kelvane::mime
