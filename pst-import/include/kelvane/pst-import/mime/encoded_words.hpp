#pragma once
// RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=") in header
// texts, decoded into UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::mime {

// One encoded word found at the start of a text.
struct EncodedWord {
    size_t length = 0;      // bytes of the word, from "=?" to "?=" inclusive
    std::string charset;    // the label, without an RFC 2231 "*language" suffix
    std::string bytes;      // the decoded bytes, still in that charset
};

// The encoded word that starts at the beginning of `text`, or nothing. The
// charset is a non-empty run without "?", white space or control bytes; the
// encoding B or Q in either case; the encoded text runs to the next "?",
// which must be followed by "=".
[[nodiscard]] std::optional<EncodedWord> parse_encoded_word(std::string_view text);

// `text` (already unfolded) with every encoded word decoded. White space
// between two encoded words is dropped, and adjacent words in the same
// charset are decoded as one byte run (a character may be split between
// them). Bytes outside encoded words are taken as UTF-8, ill-formed runs
// replaced by U+FFFD; so are words in a charset that no label names.
[[nodiscard]] std::string decode_encoded_words(std::string_view text);

// An unstructured header value (Subject, Comments, ...): unfolded, white space
// at both ends removed, encoded words decoded.
[[nodiscard]] std::string decode_unstructured(std::string_view raw_value);

}  // namespace kelvane::mime
