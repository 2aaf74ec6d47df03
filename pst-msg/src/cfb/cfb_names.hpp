#pragma once
// Entry names and paths of a compound file. A path is a "/"-separated list of
// names from the root storage ("/" alone is the root); names are UTF-8 here
// and UTF-16 in the file. Names compare as [MS-CFB] 2.6.4 orders siblings:
// the shorter name first, then unit by unit after simple upper-casing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::cfb {

// The non-empty components of a path; empty components ("//", a trailing
// "/") are skipped. Nothing when the path does not begin with "/".
std::optional<std::vector<std::string_view>> split_path(std::string_view path);

// A name as UTF-16 units, or nothing when it is not well-formed UTF-8.
std::optional<std::u16string> name_units(std::string_view utf8);

// One unit simply upper-cased; a surrogate unit stays as it is.
char16_t upper_non_ascii_unit(char16_t u);
inline char16_t upper_unit(char16_t u) {
    if (u < 0x80) return u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 0x20) : u;
    return upper_non_ascii_unit(u);
}

// The comparison key of a name: every unit upper-cased.
std::u16string name_key(std::u16string_view units);

// [MS-CFB] 2.6.4 order of two comparison keys.
inline bool key_less(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}
struct KeyLess {
    bool operator()(std::u16string_view a, std::u16string_view b) const { return key_less(a, b); }
};

}  // namespace kelvane::cfb
