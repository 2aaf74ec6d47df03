#include "kelvane/pst-format/le/text_case.hpp"

#include <unicode/unorm2.h>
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

// UTF-8 as ICU's UTF-16; nothing when the text is not well-formed UTF-8.
std::optional<std::u16string> to_wide(std::string_view utf8) {
    if (utf8.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 4)) return std::nullopt;
    std::u16string wide;
    if (!run_sized(wide, utf8.size() + 1, [&](char16_t* buf, int32_t cap, UErrorCode* st) {
            int32_t len = 0;
            u_strFromUTF8(reinterpret_cast<UChar*>(buf), cap, &len, utf8.data(), static_cast<int32_t>(utf8.size()), st);
            return len;
        }))
        return std::nullopt;
    return wide;
}

std::optional<std::string> to_narrow(std::u16string_view wide) {
    std::string out;
    if (!run_sized(out, wide.size() * 3 + 1, [&](char* buf, int32_t cap, UErrorCode* st) {
            int32_t len = 0;
            u_strToUTF8(buf, cap, &len, reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                        st);
            return len;
        }))
        return std::nullopt;
    return out;
}

// `wide` run through one ICU conversion from UTF-16 to UTF-16 (`convert`
// takes the source, its length, the buffer, its capacity and the status).
template <class Convert>
std::optional<std::u16string> convert_wide(std::u16string_view wide, Convert&& convert) {
    std::u16string out;
    if (!run_sized(out, wide.size() + 16, [&](char16_t* buf, int32_t cap, UErrorCode* st) {
            return convert(reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                           reinterpret_cast<UChar*>(buf), cap, st);
        }))
        return std::nullopt;
    return out;
}

// The text mapped by one of ICU's full case mappings (u_strToUpper or
// u_strToLower, root locale).
template <class Map>
std::optional<std::string> map_case_full(std::string_view utf8, Map&& map) {
    if (utf8.empty()) return std::string();
    const auto wide = to_wide(utf8);
    if (!wide) return std::nullopt;
    const auto mapped = convert_wide(*wide, [&](const UChar* src, int32_t n, UChar* dst, int32_t cap, UErrorCode* st) {
        return map(dst, cap, src, n, "", st);
    });
    if (!mapped) return std::nullopt;
    return to_narrow(*mapped);
}

std::optional<std::u16string> normalized(std::u16string_view wide, const UNormalizer2* form) {
    return convert_wide(wide, [form](const UChar* src, int32_t n, UChar* dst, int32_t cap, UErrorCode* st) {
        return unorm2_normalize(form, src, n, dst, cap, st);
    });
}

}  // namespace

std::optional<std::string> to_upper_full(std::string_view utf8) { return map_case_full(utf8, u_strToUpper); }

std::optional<std::string> to_lower_full(std::string_view utf8) { return map_case_full(utf8, u_strToLower); }

std::optional<std::string> fold_without_case_or_form(std::string_view utf8) {
    const auto upper = to_upper_full(utf8);
    if (!upper) return std::nullopt;
    if (upper->empty()) return upper;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const UNormalizer2* nfc = U_SUCCESS(status) ? unorm2_getNFCInstance(&status) : nullptr;
    if (U_FAILURE(status)) return std::nullopt;
    const auto wide = to_wide(*upper);
    if (!wide) return std::nullopt;
    const auto decomposed = normalized(*wide, nfd);
    if (!decomposed) return std::nullopt;
    const auto folded =
        convert_wide(*decomposed, [](const UChar* src, int32_t n, UChar* dst, int32_t cap, UErrorCode* st) {
            return u_strFoldCase(dst, cap, src, n, U_FOLD_CASE_DEFAULT, st);
        });
    if (!folded) return std::nullopt;
    const auto composed = normalized(*folded, nfc);
    if (!composed) return std::nullopt;
    return to_narrow(*composed);
}

}  // namespace kelvane
