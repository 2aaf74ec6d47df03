/*
 * Maps a code page number to the charset name written in a MIME Content-Type, by a linear search
 * of a fixed table that yields nullopt for a page not listed.
 */
#include "kelvane/pst-export/mime/charsets.hpp"

#include <array>
#include <utility>

namespace kelvane::mime {
namespace {

// Keep the 27 equal to the number of entries: a larger size would add {0, ""} pairs, and code page
// 0 would then match an empty name.
constexpr std::array<std::pair<uint32_t, std::string_view>, 27> kCharsets{{
    {874, "windows-874"},   {932, "shift_jis"},     {936, "gbk"},
    {949, "euc-kr"},        {950, "big5"},          {1250, "windows-1250"},
    {1251, "windows-1251"}, {1252, "windows-1252"}, {1253, "windows-1253"},
    {1254, "windows-1254"}, {1255, "windows-1255"}, {1256, "windows-1256"},
    {1257, "windows-1257"}, {1258, "windows-1258"}, {20127, "us-ascii"},
    {20866, "koi8-r"},      {21866, "koi8-u"},      {28591, "iso-8859-1"},
    {28592, "iso-8859-2"},  {28595, "iso-8859-5"},  {28597, "iso-8859-7"},
    {28599, "iso-8859-9"},  {28605, "iso-8859-15"}, {50220, "iso-2022-jp"},
    {51932, "euc-jp"},      {54936, "gb18030"},     {65001, "utf-8"},
}};

}  // namespace

std::optional<std::string_view> charset_name_for_codepage(uint32_t codepage) {
    for (const auto& [page, name] : kCharsets)
        if (page == codepage) return name;
    return std::nullopt;
}

}  // namespace kelvane::mime
