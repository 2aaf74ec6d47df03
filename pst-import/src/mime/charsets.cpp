/*
 * Turns bytes in a named charset into UTF-8 text and reports how well that went. decode_charset is
 * the way in from a mail label: encoding_for_label maps the label to a canonical encoding name,
 * and decode_with_encoding picks a decoder by that name. UTF-8, UTF-16, ISO-8859-16,
 * x-user-defined and replacement are handled by code here, and the remaining names go through
 * kConverters to ICU. Damaged input does not stop a decode: the result carries substituted text
 * with invalid_bytes set. A charset that cannot be identified or opened is read as UTF-8 with
 * unknown_charset set. The only tables shared between calls are constant, and an ICU converter is
 * opened afresh for each decode that needs one.
 */
#include "kelvane/pst-import/mime/charsets.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/ascii.hpp"

namespace kelvane::mime {
namespace {

// One row of the lookup table. Both views point at string literals, so they stay valid for the
// whole run of the program.
struct Label {
    // Must be lower case and free of surrounding white space, because encoding_for_label compares
    // it with a key it has trimmed and lowered; a row written as "Latin1" would never match.
    std::string_view label;
    // Must be spelled exactly as decode_with_encoding or kConverters spells it, case included; a
    // name that neither of them knows ends in the UTF-8 fallback.
    std::string_view encoding;
};

// Every label of the Encoding Standard with the encoding it names.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The ICU converter behind each encoding that ICU decodes.
constexpr std::pair<std::string_view, const char*> kConverters[] = {
    {"IBM866", "ibm-866_P100-1995"},   {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},      {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},      {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"},    {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},              {"macintosh", "macintosh"},     {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},  {"windows-1251", "windows-1251"}, {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},  {"windows-1254", "windows-1254"}, {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},  {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"GBK", "GBK"},              {"gb18030", "gb18030"},
    {"Big5", "Big5-HKSCS"},            {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"},
    {"Shift_JIS", "Windows-31J"},      {"EUC-KR", "windows-949"},
};

// ISO-8859-16 from 0xA0 on (ICU has no converter for it); below 0xA0 each
// byte is its own code point.
constexpr uint16_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// U+FFFD encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Lets unique_ptr close the converter on each way out of decode_with_icu, the early returns
// included.
struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Substitutes U+FFFD for every sequence the converter cannot map and notes
// that it did; ICU's own substitution writes U+001A for single-byte charsets.
void U_CALLCONV replace_and_note(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                                 UConverterCallbackReason reason, UErrorCode* status) {
    // The flag must not be touched on these calls: in decode_with_icu it is declared after the
    // converter and so is already gone when ucnv_close makes its closing call here.
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to substitute
    *static_cast<bool*>(const_cast<void*>(context)) = true;
    // ICU enters with the conversion error in status. Clearing it below marks the sequence as
    // dealt with, so the conversion goes on behind it instead of stopping there.
    static const UChar kFffd = 0xFFFD;
    *status = U_ZERO_ERROR;
    // If the target is full, ICU keeps the unit inside the converter and reports an overflow
    // through status; the loop in decode_with_icu then fetches it with its next call.
    ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

// Appends UTF-16 units in native byte order to a UTF-8 string, joining surrogate pairs and writing
// U+FFFD for a surrogate without its partner.
void append_utf16_units(std::string& out, const UChar* units, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t u = units[i];
        // The bound on i + 1 comes before the look at the next unit, so a high surrogate in the
        // last place is not read past; it falls through to the next branch.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits. For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 for the
            // low half, plus 0x10000 gives U+1F600.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            // The low half is used up too; without this step the next round would take it for a
            // lone surrogate and add a U+FFFD.
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Surrogate code points have no valid UTF-8 form, so writing one as it stands would
            // make the output invalid.
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
}

// Decodes through an ICU converter, in slices so that no UTF-16 copy of a
// large body exists at once. False when the converter cannot be opened.
bool decode_with_icu(const char* converter, std::string_view bytes, DecodedText& out) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(converter, &status));
    // Nothing has been written to out up to here or at the next check, so the caller can still
    // fall back to another decoding.
    if (U_FAILURE(status) || !cnv) return false;
    bool replaced = false;
    ucnv_setToUCallBack(cnv.get(), replace_and_note, &replaced, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return false;
    // Counts UTF-16 units, not bytes: 32 KiB per slice, whatever the size of the body.
    std::vector<UChar> buffer(16384);
    const char* source = bytes.data();
    const char* const limit = bytes.data() + bytes.size();
    // Exact for ASCII and only a first guess otherwise: a Cyrillic letter is one byte in KOI8-R
    // and two in UTF-8, so the string may still grow.
    out.text.reserve(bytes.size());
    for (;;) {
        UChar* target = buffer.data();
        // ICU calls return at once when status already holds a failure, and the overflow code
        // counts as one; without this reset the second slice would decode nothing.
        status = U_ZERO_ERROR;
        // ICU moves source forward, so the next round resumes where this one stopped. The flush
        // argument is true because limit is the real end of the input: a sequence cut off there is
        // reported as an error rather than held back for more bytes.
        ucnv_toUnicode(cnv.get(), &target, buffer.data() + buffer.size(), &source, limit, nullptr, true, &status);
        // Done before status is looked at, since the units decoded so far are good both after an
        // overflow and after a failure.
        append_utf16_units(out.text, buffer.data(), static_cast<size_t>(target - buffer.data()));
        // The buffer was full, so output or input is still pending; this is the only case that
        // goes round again.
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) replaced = true;  // nothing else to do: what was decoded stays
        break;
    }
    out.invalid_bytes = out.invalid_bytes || replaced;
    return true;
}

// Decodes UTF-16 in the byte order that the encoding name gave. The strict conversion is tried
// first, and its failure is what sets invalid_bytes before the lossy one supplies the text.
void decode_utf16(std::string_view bytes, bool big_endian, DecodedText& out) {
    std::span<const uint8_t> units(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::vector<uint8_t> swapped;
    // Both converters below take little-endian bytes, so big-endian input is swapped in a copy,
    // pair by pair: 20 AC becomes AC 20, the euro sign. An odd last byte has no partner and stays
    // as it is.
    if (big_endian) {
        swapped.assign(units.begin(), units.end());
        for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        // units now views the copy, which is why swapped is declared outside this block: it has to
        // live until the conversions are done.
        units = swapped;
    }
    if (auto strict = utf16le_to_utf8(units)) {
        out.text = std::move(*strict);
        return;
    }
    out.invalid_bytes = true;
    out.text = decode_utf16le_lossy(units);
}

// Maps each byte to one code point. All 256 values have a mapping, so invalid_bytes is never set
// here.
void decode_iso_8859_16(std::string_view bytes, DecodedText& out) {
    out.text.reserve(bytes.size());
    for (const char c : bytes) {
        // char may be signed; without the cast a byte such as 0xA4 could turn negative, pass the
        // test below and miss the table.
        const auto b = static_cast<uint8_t>(c);
        // The table starts at 0xA0, hence the subtraction: 0xA4 reads entry 4, which is U+20AC.
        // The highest byte, 0xFF, reads entry 95, the last one.
        append_utf8(out.text, b < 0xA0 ? b : kIso8859_16High[b - 0xA0]);
    }
}

// Keeps ASCII and moves the upper half into the private use area, one code point per byte, so no
// byte is invalid and the original bytes can be worked out from the text.
void decode_user_defined(std::string_view bytes, DecodedText& out) {
    out.text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        // 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        append_utf8(out.text, b < 0x80 ? b : 0xF780u + (b - 0x80u));
    }
}

}  // namespace

// Returns valid UTF-8 unchanged and repairs the rest. The replaced pointer may be null; when it is
// given it is written in both cases, so the caller need not set it beforehand.
std::string decode_utf8_replacing(std::string_view bytes, bool* replaced) {
    std::string out;
    if (is_valid_utf8(bytes)) {
        out.assign(bytes);
        if (replaced) *replaced = false;
        return out;
    }
    // The few spare bytes leave room for replacements longer than what they stand for; needing
    // more costs only a reallocation.
    out.reserve(bytes.size() + 8);
    append_utf8_lossy(out, bytes);
    if (replaced) *replaced = true;
    return out;
}

// Finds the encoding for a label, ignoring ASCII case and surrounding white space: " Latin1 " is
// looked up as "latin1" and gives "windows-1252". The result views the constant table, not the
// argument, so it may outlive the label. No match, an empty label included, gives nullopt.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
    const std::string key = ascii_lower(trim_ascii_white_space(label));
    for (const Label& l : kLabels) {
        if (l.label == key) return l.encoding;
    }
    return std::nullopt;
}

// Expects a canonical name as encoding_for_label returns it and compares it case by case: "utf-8"
// in lower case matches nothing here and ends in the fallback, which also sets unknown_charset.
DecodedText decode_with_encoding(std::string_view encoding, std::string_view bytes) {
    DecodedText out;
    if (encoding == "UTF-8") {
        out.text = decode_utf8_replacing(bytes, &out.invalid_bytes);
        return out;
    }
    if (encoding == "UTF-16LE" || encoding == "UTF-16BE") {
        decode_utf16(bytes, encoding == "UTF-16BE", out);
        return out;
    }
    if (encoding == "ISO-8859-16") {
        decode_iso_8859_16(bytes, out);
        return out;
    }
    if (encoding == "x-user-defined") {
        decode_user_defined(bytes, out);
        return out;
    }
    if (encoding == "replacement") {
        // The encodings behind these labels are refused outright: nothing
        // of the text is trusted, one replacement character stands for it.
        if (!bytes.empty()) {
            out.text.assign(kReplacement);
            out.invalid_bytes = true;
        }
        // Empty input gives empty text with no flag set, since nothing was lost.
        return out;
    }
    for (const auto& [name, converter] : kConverters) {
        if (name == encoding) {
            // ICU may be built without some converters, so failing to open one is an expected
            // outcome. Each name stands in the table once, so the search ends and the fallback
            // takes over.
            if (decode_with_icu(converter, bytes, out)) return out;
            break;
        }
    }
    // Reached when the name has no converter or its converter did not open. The text is then a
    // reading as UTF-8 that the caller can recognise by unknown_charset.
    out = DecodedText{};
    out.text = decode_utf8_replacing(bytes, &out.invalid_bytes);
    out.unknown_charset = true;
    return out;
}

// Decodes by the label a message gives. With "latin1", byte E9 goes through windows-1252 and comes
// out as C3 A9, the UTF-8 form of U+00E9.
DecodedText decode_charset(std::optional<std::string_view> label, std::string_view bytes) {
    // A missing label is not an unknown one: UTF-8 is the default here and unknown_charset is not
    // raised.
    if (!label) return decode_with_encoding("UTF-8", bytes);
    const auto encoding = encoding_for_label(*label);
    if (!encoding) {
        // invalid_bytes keeps its own meaning beside unknown_charset: plain ASCII under an
        // unrecognised label sets only the latter, while a lone E9 sets both.
        DecodedText out = decode_with_encoding("UTF-8", bytes);
        out.unknown_charset = true;
        return out;
    }
    return decode_with_encoding(*encoding, bytes);
}

}  // namespace kelvane::mime
