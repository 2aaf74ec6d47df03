#include "kelvane/pst-export/view/query.hpp"

#include <algorithm>

#include "kelvane/pst-format/le/text_case.hpp"
#include "kelvane/pst-format/le/white_space.hpp"

namespace kelvane {

std::string lower_case_full(std::string_view utf8) {
    // Of ASCII only the capital letters change, each by itself, so most
    // subjects and names need no case tables (a folder of a million rows is
    // lower-cased on its first query).
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return to_lower_full(utf8).value_or(std::string(utf8));
}

std::string normalise_query(std::string_view query) { return lower_case_full(trim_white_space(query)); }

}  // namespace kelvane
