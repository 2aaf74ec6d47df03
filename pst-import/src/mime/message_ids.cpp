/*
 * Extracts message ids from a header value, without their angle brackets. If the value has a '<'
 * anywhere, just the bracketed parts count and the text between them is ignored; otherwise each
 * word is taken as an id.
 */
#include "kelvane/pst-import/mime/message_ids.hpp"

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-import/mime/header_block.hpp"

namespace kelvane::mime {
namespace {

// Drops white space inside the id too, so an id broken by folding is joined again.
std::string clean(std::string_view id) {
    std::string compact;
    for (const char c : id) {
        if (!is_ascii_white_space(c)) compact.push_back(c);
    }
    std::string out;
    append_utf8_lossy(out, compact);
    return out;
}

}  // namespace

std::vector<std::string> parse_message_ids(std::string_view raw_value) {
    const std::string value = unfold_header_value(raw_value);
    std::vector<std::string> out;
    if (value.find('<') == std::string::npos) {
        size_t i = 0;
        while (i < value.size()) {
            while (i < value.size() && is_ascii_white_space(value[i])) ++i;
            const size_t start = i;
            while (i < value.size() && !is_ascii_white_space(value[i])) ++i;
            if (i > start) out.push_back(clean(std::string_view(value).substr(start, i - start)));
        }
        return out;
    }
    size_t i = 0;
    while ((i = value.find('<', i)) != std::string::npos) {
        const size_t close = value.find('>', i + 1);
        // An id without its '>' runs to the end of the value: "<a@b> x <c@d" gives "a@b" and
        // "c@d". An empty "<>" adds nothing.
        const size_t end = close == std::string::npos ? value.size() : close;
        std::string id = clean(std::string_view(value).substr(i + 1, end - i - 1));
        if (!id.empty()) out.push_back(std::move(id));
        if (close == std::string::npos) break;
        i = close + 1;
    }
    return out;
}

}  // namespace kelvane::mime
