#pragma once
// Header values with parameters: Content-Type (RFC 2045 section 5.1) and
// Content-Disposition (RFC 2183), with RFC 2231 parameter values (charset,
// language, continuations) and, as mailers commonly write them, RFC 2047
// encoded words inside plain parameter values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::mime {

struct MimeParameter {
    std::string name;   // lower case, without RFC 2231 section markers
    std::string value;  // decoded into UTF-8
    std::string raw;    // the value as written (quotes and escapes undone, nothing decoded);
                        // for an RFC 2231 value its sections joined
};

struct ContentType {
    std::string type;     // lower case; empty when the value holds none
    std::string subtype;  // lower case; empty when there is no "/"
    std::vector<MimeParameter> parameters;
};

struct ContentDisposition {
    std::string value;  // lower case ("inline", "attachment", ...)
    std::vector<MimeParameter> parameters;
};

// Both take the unfolded header value. Comments are removed outside quoted
// strings; a parameter without "=" is passed over. When a name occurs more
// than once the first occurrence counts, and an RFC 2231 form of a name wins
// over its plain form.
[[nodiscard]] ContentType parse_content_type(std::string_view value);

// RFC 2045 section 5.1: a type and a subtype, each a token (printable ASCII
// without blank and tspecials). Anything else (no subtype, "text/", a
// blank or a "/" in a name) is syntactically invalid, and section 5.2 reads
// such a field as text/plain.
[[nodiscard]] bool is_valid_media_type(const ContentType& content_type);
[[nodiscard]] ContentDisposition parse_content_disposition(std::string_view value);

[[nodiscard]] const MimeParameter* find_parameter(const std::vector<MimeParameter>& parameters, std::string_view name);

}  // namespace kelvane::mime
