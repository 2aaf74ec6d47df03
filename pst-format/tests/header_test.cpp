// The header parse: every check's failure, strict and with a problem list, and
// the real samples.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "pst_image.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

namespace t = kelvane::testing;

std::vector<uint8_t> base_header(uint16_t version, uint64_t& file_length) {
    t::PstImage image = t::PstImageBuilder({.version = version, .whole_amap_intervals = version == 23}).build();
    file_length = image.bytes.size();
    return std::vector<uint8_t>(image.bytes.begin(), image.bytes.begin() + kPstHeaderSize);
}

std::string crc_problem(const std::vector<uint8_t>& h, bool partial) {
    const std::span<const uint8_t> s(h);
    const uint32_t stored = read_u32_le(s, partial ? 4 : 524);
    const uint32_t computed = update_crc32(0, s.subspan(8, partial ? 471 : 516));
    return fmt::format("PST-H006: header {} CRC mismatch: stored 0x{:08X}, computed 0x{:08X}",
                       partial ? "Partial" : "Full", stored, computed);
}

// Expected texts may hold <partial>, <full>, <len> and <eof>, filled from the
// patched header.
std::string expand(std::string text, const std::vector<uint8_t>& h, uint64_t length) {
    auto replace = [&](const std::string& key, const std::string& value) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    if (text.find("<partial>") != std::string::npos) replace("<partial>", crc_problem(h, true));
    if (text.find("<full>") != std::string::npos) replace("<full>", crc_problem(h, false));
    replace("<len>", std::to_string(length));
    if (h.size() >= 192) replace("<eof>", std::to_string(read_u64_le(h, 184)));
    return text;
}

struct HeaderCase {
    const char* name;
    uint16_t version;
    // Changes the header bytes and the file length; `reseal` then fixes both CRCs.
    std::function<void(std::vector<uint8_t>&, uint64_t&)> patch;
    bool reseal;
    std::string strict;                        // the strict error, or "" for success
    std::string lenient;                       // the lenient error, or "" for success
    std::vector<std::string> lenient_problems;  // the problem list of the lenient parse
};

void set16(std::vector<uint8_t>& h, std::size_t at, uint16_t v) { t::put_u16(h, at, v); }
void set64(std::vector<uint8_t>& h, std::size_t at, uint64_t v) { t::put_u64(h, at, v); }
uint64_t get64(const std::vector<uint8_t>& h, std::size_t at) { return read_u64_le(h, at); }

const std::vector<HeaderCase>& header_cases() {
    static const std::vector<HeaderCase> cases = {
        {"sound", 23, [](auto&, auto&) {}, false, "", "", {}},
        {"sound v36", 36, [](auto&, auto&) {}, false, "", "", {}},
        {"empty", 23, [](auto& h, auto& len) { h.clear(), len = 0; }, false,
         "PST-H001: not a PST file (signature !BDN missing)", "PST-H001: not a PST file (signature !BDN missing)", {}},
        {"3 bytes", 23, [](auto& h, auto& len) { h.resize(3), len = 3; }, false,
         "PST-H001: not a PST file (signature !BDN missing)", "PST-H001: not a PST file (signature !BDN missing)", {}},
        {"magic", 23, [](auto& h, auto&) { h[3] = 'M'; }, false, "PST-H001: not a PST file (signature !BDN missing)",
         "PST-H001: not a PST file (signature !BDN missing)", {}},
        {"100 bytes", 23, [](auto& h, auto& len) { h.resize(100), len = 100; }, false,
         "PST-H002: file too short for a PST header (100 bytes)",
         "PST-H002: file too short for a PST header (100 bytes)", {}},
        {"563 bytes", 23, [](auto& h, auto& len) { h.resize(563), len = 563; }, false,
         "PST-H002: file too short for a PST header (563 bytes)",
         "PST-H002: file too short for a PST header (563 bytes)", {}},
        {"client", 23, [](auto& h, auto&) { set16(h, 8, 0x4E53); }, true,
         "PST-H003: bad client signature 0x4E53, expected 0x4D53",
         "PST-H003: bad client signature 0x4E53, expected 0x4D53", {}},
        // The version is checked before any CRC.
        {"ANSI 14, bad CRCs", 23, [](auto& h, auto&) { set16(h, 10, 14); }, false,
         "PST-H004: ANSI PST (version 14) is not supported", "PST-H004: ANSI PST (version 14) is not supported", {}},
        {"ANSI 15", 23, [](auto& h, auto&) { set16(h, 10, 15); }, true,
         "PST-H004: ANSI PST (version 15) is not supported", "PST-H004: ANSI PST (version 15) is not supported", {}},
        {"version 37", 23, [](auto& h, auto&) { set16(h, 10, 37); }, true, "PST-H005: unsupported format version 37",
         "PST-H005: unsupported format version 37", {}},
        {"partial CRC", 23, [](auto& h, auto&) { h[4] ^= 1; }, false, "<partial>", "", {"<partial>"}},
        {"full CRC", 23, [](auto& h, auto&) { h[524] ^= 1; }, false, "<full>", "", {"<full>"}},
        {"both CRCs", 23, [](auto& h, auto&) { h[40] ^= 1; }, false, "<partial>", "", {"<partial>", "<full>"}},
        {"sentinel", 23, [](auto& h, auto&) { h[512] = 0x7F; }, true, "PST-H007: header sentinel 0x7F, expected 0x80",
         "", {"PST-H007: header sentinel 0x7F, expected 0x80"}},
        {"encoding 3", 23, [](auto& h, auto&) { h[513] = 3; }, true, "PST-H008: unsupported encoding method 0x03",
         "PST-H008: unsupported encoding method 0x03", {}},
        // Recorded problems met before a stop stay in the list.
        {"CRCs then encoding", 23, [](auto& h, auto&) { h[513] = 0xFE, h[40] ^= 1; }, false, "<partial>",
         "PST-H008: unsupported encoding method 0xFE", {"<partial>", "<full>"}},
        {"amap status 3", 23, [](auto& h, auto&) { h[248] = 3; }, true, "PST-H012: invalid allocation-map status 0x03",
         "PST-H012: invalid allocation-map status 0x03", {}},
        {"truncated", 23, [](auto&, auto& len) { len -= 512; }, false,
         "PST-H009: file truncated: header declares <eof> bytes, file has <len>", "",
         {"PST-H009: file truncated: header declares <eof> bytes, file has <len>"}},
        {"NBT root misaligned", 23, [](auto& h, auto&) { set64(h, 224, get64(h, 224) + 1); }, true,
         "PST-H011: node B-tree root page at offset 18433 is not page-aligned",
         "PST-H011: node B-tree root page at offset 18433 is not page-aligned", {}},
        {"NBT root at the end", 23, [](auto& h, auto&) { set64(h, 224, get64(h, 184)); }, true,
         "PST-H010: node B-tree root page at offset <eof> is outside the file (end <eof>)",
         "PST-H010: node B-tree root page at offset <eof> is outside the file (end <eof>)", {}},
        {"NBT root last page", 23, [](auto& h, auto&) { set64(h, 224, get64(h, 184) - 512); }, true, "", "", {}},
        {"NBT root wraps", 23, [](auto& h, auto&) { set64(h, 224, 0xFFFFFFFFFFFFFE00); }, true,
         "PST-H010: node B-tree root page at offset 18446744073709551104 is outside the file (end <eof>)",
         "PST-H010: node B-tree root page at offset 18446744073709551104 is outside the file (end <eof>)", {}},
        {"BBT root misaligned", 23, [](auto& h, auto&) { set64(h, 240, 513); }, true,
         "PST-H011: block B-tree root page at offset 513 is not page-aligned",
         "PST-H011: block B-tree root page at offset 513 is not page-aligned", {}},
        {"BBT root outside", 23, [](auto& h, auto&) { set64(h, 240, get64(h, 184)); }, true,
         "PST-H010: block B-tree root page at offset <eof> is outside the file (end <eof>)",
         "PST-H010: block B-tree root page at offset <eof> is outside the file (end <eof>)", {}},
        {"last AMap misaligned", 23, [](auto& h, auto&) { set64(h, 192, 0x4401); }, true,
         "PST-H011: last allocation map page at offset 17409 is not page-aligned", "",
         {"PST-H011: last allocation map page at offset 17409 is not page-aligned"}},
        {"last AMap outside", 23, [](auto& h, auto&) { set64(h, 192, get64(h, 184)); }, true,
         "PST-H010: last allocation map page at offset <eof> is outside the file (end <eof>)", "",
         {"PST-H010: last allocation map page at offset <eof> is outside the file (end <eof>)"}},
        // A truncated file is read up to its real end: the roots are then
        // checked against the file length.
        {"truncated below the root", 23,
         [](auto& h, auto& len) {
             len = get64(h, 224);
         },
         false, "PST-H009: file truncated: header declares <eof> bytes, file has <len>",
         "PST-H010: node B-tree root page at offset <len> is outside the file (end <len>)",
         {"PST-H009: file truncated: header declares <eof> bytes, file has <len>"}},
        {"every recorded problem", 23,
         [](auto& h, auto& len) {
             h[512] = 0;
             set64(h, 192, get64(h, 184));
             len -= 512;
         },
         false, "<partial>", "",
         {"<partial>", "<full>", "PST-H007: header sentinel 0x00, expected 0x80",
          "PST-H009: file truncated: header declares <eof> bytes, file has <len>",
          "PST-H010: last allocation map page at offset <eof> is outside the file (end <len>)"}},
        // Version 36 positions pages on 4 KiB.
        {"v36 root on 512", 36, [](auto& h, auto&) { set64(h, 224, 0x22200); }, true,
         "PST-H011: node B-tree root page at offset 139776 is not page-aligned",
         "PST-H011: node B-tree root page at offset 139776 is not page-aligned", {}},
    };
    return cases;
}

TEST(PstHeader, EveryCheckStrictAndLenient) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        uint64_t length = 0;
        std::vector<uint8_t> h = base_header(c.version, length);
        c.patch(h, length);
        if (c.reseal) t::reseal_header(h);

        auto strict = parse_pst_header_strict(h, length);
        ASSERT_EQ(strict.has_value(), c.strict.empty());
        if (!strict) {
            EXPECT_EQ(strict.error().to_string(), expand(c.strict, h, length));
        }

        ProblemList problems;
        auto lenient = parse_pst_header_lenient(h, length, problems);
        ASSERT_EQ(lenient.has_value(), c.lenient.empty());
        if (!lenient) {
            EXPECT_EQ(lenient.error().to_string(), expand(c.lenient, h, length));
        }
        std::vector<std::string> got, want;
        for (const FormatError& p : problems) got.push_back(p.to_string());
        for (const std::string& p : c.lenient_problems) want.push_back(expand(p, h, length));
        EXPECT_EQ(got, want);
    }
}

TEST(PstHeader, FieldsAndEnd) {
    uint64_t length = 0;
    std::vector<uint8_t> h = base_header(23, length);
    set16(h, 8, 0x4F53);  // OST
    t::put_u32(h, 44 + 4 * 31, 0xABCD);
    set64(h, 200, 0x1122);
    set64(h, 208, 0x3344);
    t::reseal_header(h);
    auto p = parse_pst_header_strict(h, length + 1000);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_ost);
    EXPECT_EQ(p->version, 23);
    EXPECT_EQ(p->geometry, kGeometryV23);
    EXPECT_EQ(p->nid_counters[31], 0xABCDu);
    EXPECT_EQ(p->amap_free_bytes, 0x1122u);
    EXPECT_EQ(p->pmap_free_bytes, 0x3344u);
    EXPECT_EQ(p->file_eof, length);
    EXPECT_EQ(p->trailing_bytes, 1000u);
    EXPECT_EQ(p->node_btree_root.ib, get64(h, 224));
    EXPECT_EQ(p->block_btree_root.bid, get64(h, 232));
    EXPECT_EQ(p->client_version, 19);

    // A lenient parse of a short file takes the file length as the end.
    ProblemList problems;
    auto short_file = parse_pst_header_lenient(h, length - 512, problems);
    ASSERT_TRUE(short_file);
    EXPECT_EQ(short_file->file_eof, length - 512);
    EXPECT_EQ(short_file->trailing_bytes, 0u);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].code(), std::string("PST-H009"));
}

TEST(PstHeader, LittleEndianReadersFaultOutsideTheirRange) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(read_u16_le(bytes, 6), 0x0807);
    EXPECT_EQ(read_u32_le(bytes, 4), 0x08070605u);
    EXPECT_EQ(read_u64_le(bytes, 0), 0x0807060504030201u);
    EXPECT_THROW((void)read_u16_le(bytes, 7), InternalFault);
    EXPECT_THROW((void)read_u32_le(bytes, 5), InternalFault);
    EXPECT_THROW((void)read_u64_le(bytes, 1), InternalFault);
    EXPECT_THROW((void)read_u64_le(bytes, SIZE_MAX - 2), InternalFault);
}

TEST(PstHeader, RealSamples) {
    KV_REQUIRE_SAMPLES();
    for (const std::string& name : t::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = t::read_whole_file(t::sample_pst(name));
        ProblemList problems;
        auto h = parse_pst_header_lenient(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 564)),
                                          bytes.size(), problems);
        ASSERT_TRUE(h) << h.error().to_string();
        EXPECT_TRUE(problems.empty());
        EXPECT_EQ(h->version, 23);
        EXPECT_EQ(h->crypt_method, CryptMethod::permute);
        EXPECT_FALSE(h->is_ost);
        EXPECT_EQ(h->file_eof + h->trailing_bytes, bytes.size());
    }
    const std::vector<uint8_t> ansi = t::read_whole_file(t::sample_pst("test_ansi.pst"));
    auto h = parse_pst_header_strict(std::span(ansi).first(564), ansi.size());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().to_string(), "PST-H004: ANSI PST (version 14) is not supported");
}

}  // namespace
}  // namespace kelvane
