/*
 * Cuts entry paths into components and turns names into the upper-cased UTF-16 keys by which
 * siblings are ordered.
 */
#include "cfb/cfb_names.hpp"

#include <unicode/uchar.h>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane::cfb {

std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
    if (!path.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        const size_t slash = path.find('/', i);
        // Without another slash the last component runs to the end of the path: "/a//b/" gives "a"
        // and "b", and "/" gives an empty list.
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > i) parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

std::optional<std::u16string> name_units(std::string_view utf8) {
    auto bytes = encode_utf16le(utf8);
    if (!bytes) return std::nullopt;
    std::u16string units(bytes->size() / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(load_u16_le(bytes->data() + 2 * i));
    return units;
}

char16_t upper_non_ascii_unit(char16_t u) {
    if (u >= 0xD800 && u <= 0xDFFF) return u;
    const UChar32 upper = u_toupper(static_cast<UChar32>(u));
    // A unit whose upper case needs more than 16 bits is kept, so a key has as many units as its
    // name and lengths still compare.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : u;
}

std::u16string name_key(std::u16string_view units) {
    std::u16string key(units);
    for (char16_t& u : key) u = upper_unit(u);
    return key;
}

}  // namespace kelvane::cfb
