#include "kelvane/pst-format/le/text_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <limits>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

// Runs one ICU conversion into `out`, growing it once when ICU asks for more.
template <class Char, class Convert>
bool run_sized(std::basic_string<Char>& out, size_t first_guess, Convert&& convert) {
    out.assign(first_guess, Char{});
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t len = convert(out.data(), static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && len > 0 && attempt == 0) {
            out.assign(static_cast<size_t>(len), Char{});
            continue;
        }
        if (U_FAILURE(status)) return false;
        internal_check(len >= 0 && static_cast<size_t>(len) <= out.size(), "text conversion overran its buffer");
        out.resize(static_cast<size_t>(len));
        return true;
    }
    return false;
}

// The text mapped by one of ICU's full case mappings (u_strToUpper or
// u_strToLower, root locale).
template <class Map>
std::optional<std::string> map_case_full(std::string_view utf8, Map&& map) {
    if (utf8.empty()) return std::string();
    if (utf8.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) return std::nullopt;
    const int32_t in_len = static_cast<int32_t>(utf8.size());

    std::u16string wide;
    if (!run_sized(wide, utf8.size() + 1, [&](char16_t* buf, int32_t cap, UErrorCode* st) {
            int32_t len = 0;
            u_strFromUTF8(reinterpret_cast<UChar*>(buf), cap, &len, utf8.data(), in_len, st);
            return len;
        }))
        return std::nullopt;

    std::u16string mapped;
    if (!run_sized(mapped, wide.size() + 16, [&](char16_t* buf, int32_t cap, UErrorCode* st) {
            return map(reinterpret_cast<UChar*>(buf), cap, reinterpret_cast<const UChar*>(wide.data()),
                       static_cast<int32_t>(wide.size()), "", st);
        }))
        return std::nullopt;

    std::string out;
    if (!run_sized(out, mapped.size() * 3 + 1, [&](char* buf, int32_t cap, UErrorCode* st) {
            int32_t len = 0;
            u_strToUTF8(buf, cap, &len, reinterpret_cast<const UChar*>(mapped.data()),
                        static_cast<int32_t>(mapped.size()), st);
            return len;
        }))
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> to_upper_full(std::string_view utf8) { return map_case_full(utf8, u_strToUpper); }

std::optional<std::string> to_lower_full(std::string_view utf8) { return map_case_full(utf8, u_strToLower); }

}  // namespace kelvane
