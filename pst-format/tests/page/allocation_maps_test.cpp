/*
 * Checks the allocation map checker by feeding it pages whose faults are known and comparing its
 * problem texts, their order and its page count. Two sources of input are used: real sample
 * stores, patched as bytes before opening or given other header values after it, and sparse images
 * built from synthetic map pages. The synthetic route goes around the open: a page is filled and
 * sealed, put into an image at the offset written in its trailer, and wrapped in a bare file
 * object. Data bytes are covered by the page CRC, so a test that wants a later check to fail has
 * to reseal the page after changing them.
 */
#include "kelvane/pst-format/page/allocation_maps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ndb/allocation_map_check.hpp"
#include "kelvane/pst-format/page/legacy_maps.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Recomputes the CRC of a page whose trailer starts at `data_size`.
void seal(std::span<uint8_t> page, size_t data_size) {
    // The CRC field lies 4 bytes into the trailer, at 500 to 503 for a data size of 496. The sum
    // covers only the bytes before the trailer, so type, signature and BID can be changed
    // afterwards without making it stale.
    write_u32_le(page, data_size + 4, update_crc32(0, page.first(data_size)));
}

// Builds a page that passes for its type at exactly this offset: all data bits set, the type byte
// twice, a zero signature and the offset as BID. The same bytes placed at another offset would
// fail the BID check.
Bytes make_map_page(const FormatGeometry& g, uint64_t offset, uint8_t type) {
    Bytes p(g.page_size, 0xFF);
    const size_t t = g.page_data_size;
    std::fill(p.begin() + t, p.end(), 0);
    p[t] = p[t + 1] = type;
    write_u64_le(p, t + 8, offset);
    seal(p, t);
    return p;
}

// A file image of a given length that is zero except for the pages put into it.
class SparseImage final : public ReadAt {
public:
    explicit SparseImage(uint64_t length) : length_(length) {}
    void put(uint64_t offset, Bytes page) { pages_[offset] = std::move(page); }
    uint64_t len() const override { return length_; }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> dest) const override {
        // The offset is compared first so that the subtraction cannot wrap. A read of 512 bytes
        // starting right at the end gets past the first test and fails the second, as 512 > 0.
        if (offset > length_ || dest.size() > length_ - offset) {
            return std::unexpected(FormatError::read_out_of_range(offset, dest.size(), length_));
        }
        // Gaps between pages must read as zero, whatever the caller's buffer held before.
        std::fill(dest.begin(), dest.end(), 0);
        for (const auto& [at, page] : pages_) {
            // Copies just the overlap of page and read, so a read may start or end inside a page.
            // For a page at 0x4400 and a read at 0x4600, both bounds are 0x4600 and nothing is
            // copied.
            const uint64_t lo = std::max(at, offset), hi = std::min(at + page.size(), offset + dest.size());
            if (lo < hi) std::memcpy(dest.data() + (lo - offset), page.data() + (lo - at), hi - lo);
        }
        return {};
    }

private:
    uint64_t length_;
    std::map<uint64_t, Bytes> pages_;
};

// Makes a file without open_pst, so an image needs no header or B-trees. The image is handed over
// as an abstract ReadAt reference, not copied, and has to outlive the returned file.
PstFile synthetic_file(const ReadAt& image, const FormatGeometry& g, uint64_t file_eof, uint64_t last_amap) {
    PstHeader h;
    h.geometry = g;
    h.version = g.page_size == 512 ? 23 : 36;
    h.file_eof = file_eof;
    h.last_amap_offset = last_amap;
    // Only the header and the source matter here; the maps stay empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    return PstFile{.header = h, .byte_source = PstSource(image)};
#pragma GCC diagnostic pop
}

// Comparing rendered texts pins code, offset, wording and order together, and a failed test prints
// them readably.
std::vector<std::string> texts(const AllocationMapCheck& check) {
    std::vector<std::string> out;
    for (const auto& e : check.problems) out.push_back(e.to_string());
    return out;
}

using Texts = std::vector<std::string>;

TEST(AllocationMaps, EveryUnicodeSamplePasses) {
    KV_REQUIRE_SAMPLES();
    for (const auto& name : testing::unicode_pst_samples()) {
        auto file = open_pst(testing::read_whole_file(testing::sample_pst(name)), standard_reader_limits());
        ASSERT_TRUE(file.has_value()) << name << ": " << file.error().to_string();
        ASSERT_NE(file->header.amap_valid, 0) << name;
        const auto check = check_allocation_maps(*file);
        // The page count shows that a map was really looked at; an empty problem list alone would
        // also result from checking nothing.
        EXPECT_EQ(check.amap_pages, 1u) << name;
        EXPECT_EQ(texts(check), Texts{}) << name;
    }
}

// Byte patches of a real store, opened strictly, each with the problems found
// in order. AMap 0 is at 17408 (0x4400), its PMap at 17920 (0x4600).
TEST(AllocationMaps, DamageToTheMapPagesOfARealStore) {
    KV_REQUIRE_SAMPLES();
    const Bytes original = testing::read_whole_file(testing::sample_pst("sample1.pst"));
    constexpr size_t A = 0x4400, P = 0x4600;
    // These views point into the image being patched, so writes through them change it in place.
    auto amap = [](Bytes& f) { return std::span(f).subspan(A, 512); };
    auto pmap = [](Bytes& f) { return std::span(f).subspan(P, 512); };
    const std::string at_a = "PST-N019: allocation map page at 17408: ";
    const std::string at_p = "PST-N019: allocation map page at 17920: ";
    struct Case {
        const char* name;
        std::function<void(Bytes&)> patch;
        Texts problems;
    };
    // Each damaged page yields one problem, from the first check it fails. The cases with two
    // faults fix that order: the CRC comes before the type, for instance, and the BID before the
    // first byte. In that last case, setting byte 511, the top byte of the little-endian BID,
    // turns 0x4400 into 0x100000000004400. The final case shows that a bad AMap does not keep its
    // PMap from being checked.
    const std::vector<Case> cases = {
        {"sound", [](Bytes&) {}, {}},
        {"allocation bit", [&](Bytes& f) { f[A + 5] ^= 0x10; }, {at_a + "CRC mismatch"}},
        {"stored CRC", [&](Bytes& f) { f[A + 502] ^= 1; }, {at_a + "CRC mismatch"}},
        {"ptype", [&](Bytes& f) { f[A + 496] = 0x83; }, {at_a + "page type 0x83, expected 0x84"}},
        {"ptypeRepeat", [&](Bytes& f) { f[A + 497] = 0x83; }, {at_a + "page type 0x84, expected 0x84"}},
        {"signature", [&](Bytes& f) { f[A + 499] = 0x01; }, {at_a + "signature must be zero"}},
        {"BID", [&](Bytes& f) { write_u64_le(amap(f), 504, 0x4401); }, {at_a + "BID 0x4401 differs from offset"}},
        {"first byte", [&](Bytes& f) { f[A] = 0x7F; seal(amap(f), 496); }, {at_a + "first byte 0x7F, expected 0xFF"}},
        {"other bits are free", [&](Bytes& f) { f[A + 1] = 0x00; f[A + 495] = 0x12; seal(amap(f), 496); }, {}},
        {"CRC before type", [&](Bytes& f) { f[A] = 0x7F; f[A + 496] = 0x80; }, {at_a + "CRC mismatch"}},
        {"type before signature", [&](Bytes& f) { f[A + 497] = 0; f[A + 498] = 1; }, {at_a + "page type 0x84, expected 0x84"}},
        {"signature before BID", [&](Bytes& f) { f[A + 498] = 1; f[A + 504] = 0; }, {at_a + "signature must be zero"}},
        {"BID before first byte", [&](Bytes& f) { f[A] = 0; seal(amap(f), 496); f[A + 511] = 1; },
         {at_a + "BID 0x100000000004400 differs from offset"}},
        {"PMap data", [&](Bytes& f) { f[P + 100] ^= 1; }, {at_p + "legacy map page CRC mismatch"}},
        {"PMap type", [&](Bytes& f) { f[P + 496] = 0x82; }, {at_p + "page type 0x82, expected legacy map 0x83"}},
        {"PMap signature", [&](Bytes& f) { f[P + 498] = 7; }, {at_p + "legacy map page signature or BID wrong"}},
        {"PMap BID", [&](Bytes& f) { write_u64_le(pmap(f), 504, 0x4400); }, {at_p + "legacy map page signature or BID wrong"}},
        {"AMap then PMap", [&](Bytes& f) { f[A + 496] = 0x85; f[P + 497] = 0x84; },
         {at_a + "page type 0x85, expected 0x84", at_p + "page type 0x83, expected legacy map 0x83"}},
    };
    for (const auto& c : cases) {
        Bytes image = original;
        c.patch(image);
        auto file = open_pst(std::move(image), standard_reader_limits());
        // The strict open has to accept every patched image: damage in map pages is found by the
        // separate check, not by opening.
        ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().to_string();
        const auto check = check_allocation_maps(*file);
        EXPECT_EQ(check.amap_pages, 1u) << c.name;
        EXPECT_EQ(texts(check), c.problems) << c.name;
    }
}

// The end of file and the header's last AMap, on the real store with its
// header values changed after the open (the source stays 271360 bytes).
TEST(AllocationMaps, EndOfFileAndLastAMapClaim) {
    KV_REQUIRE_SAMPLES();
    const Bytes image = testing::read_whole_file(testing::sample_pst("sample1.pst"));
    struct Case {
        uint64_t file_eof, last_amap, pages;
        Texts problems;
    };
    // An AMap counts once its whole 512 bytes lie before file_eof: the first ends at 0x4600, so
    // 0x45FF gives no page and 0x4600 gives one. The second starts at 0x42400 and needs 0x42600. A
    // page that cannot be read still counts and is still the expected last AMap. The claim is
    // compared after the pages, so its problem comes last and carries the offset the header names.
    const std::vector<Case> cases = {
        {0x4400 + 511, 0x4400, 0, {"PST-N019: allocation map page at 17408: header names this as the last AMap; expected None"}},
        {0x4600, 0x4400, 1, {}},  // the AMap page ends exactly at the end of file
        {0x42400, 0x42400, 1,
         {"PST-N019: allocation map page at 271360: header names this as the last AMap; expected Some(17408)"}},
        {0x42600 - 1, 0x4400, 1, {}},
        // AMap 1 lies wholly before file_eof but beyond the source; it has no legacy map page.
        {0x42600, 0x42400, 2, {"PST-N001: read of 512 bytes at offset 271360 is outside the file (271360 bytes)"}},
        {0x42600, 0x4400, 2,
         {"PST-N001: read of 512 bytes at offset 271360 is outside the file (271360 bytes)",
          "PST-N019: allocation map page at 17408: header names this as the last AMap; expected Some(271360)"}},
    };
    for (const auto& c : cases) {
        auto file = open_pst(image, standard_reader_limits());
        ASSERT_TRUE(file.has_value()) << file.error().to_string();
        // Changed only after the open, because a strict open refuses a header that declares more
        // bytes than the source has, as 0x42600 would.
        file->header.file_eof = c.file_eof;
        file->header.last_amap_offset = c.last_amap;
        const auto check = check_allocation_maps(*file);
        EXPECT_EQ(check.amap_pages, c.pages) << c.file_eof;
        EXPECT_EQ(texts(check), c.problems) << c.file_eof;
    }
}

TEST(AllocationMaps, LegacyMapPagesAndTheWideVariant) {
    // 512-byte pages: AMaps 0 to 8 with the PMaps of 0 and 8; the PMap of AMap 8
    // lies beyond the end of the file while its AMap passes.
    const FormatGeometry& g23 = kGeometryV23;
    // AMaps are 0x3E000 = 253952 bytes apart: 496 data bytes of 8 bits, each bit standing for 64
    // bytes. AMap 8 is thus at 2049024 and its page ends at 2049536, where the image ends and its
    // PMap would start.
    const uint64_t amap8 = 0x4400 + 8 * 0x3E000;
    SparseImage v23(amap8 + 512);
    for (uint64_t i = 0; i <= 8; ++i) v23.put(0x4400 + i * 0x3E000, make_map_page(g23, 0x4400 + i * 0x3E000, 0x84));
    v23.put(0x4600, make_map_page(g23, 0x4600, kPageTypePMap));
    auto check = check_allocation_maps(synthetic_file(v23, g23, amap8 + 512, amap8));
    EXPECT_EQ(check.amap_pages, 9u);
    EXPECT_EQ(texts(check), Texts{"PST-N001: read of 512 bytes at offset 2049536 is outside the file (2049536 bytes)"});

    // A PMap where an FMap should be, after AMap 128.
    const uint64_t amap128 = 0x1F04400;
    // Room for three pages in a row: AMap 128, its PMap at +0x200 and the FMap position at +0x400.
    SparseImage v23b(amap128 + 0x600);
    for (uint64_t i = 0; i <= 128; ++i) v23b.put(0x4400 + i * 0x3E000, make_map_page(g23, 0x4400 + i * 0x3E000, 0x84));
    for (uint64_t i = 0; i <= 128; i += 8) {
        const uint64_t pm = 0x4600 + i * 0x3E000;
        v23b.put(pm, make_map_page(g23, pm, kPageTypePMap));
    }
    // Sound in CRC, signature and BID, so the type is the only thing wrong with it. The 17 PMaps
    // put above keep other problems out of the list.
    v23b.put(amap128 + 0x400, make_map_page(g23, amap128 + 0x400, kPageTypePMap));
    check = check_allocation_maps(synthetic_file(v23b, g23, amap128 + 0x600, amap128));
    EXPECT_EQ(check.amap_pages, 129u);
    EXPECT_EQ(texts(check), Texts{"PST-N019: allocation map page at 32524288: page type 0x83, expected legacy map 0x82"});

    // 4096-byte pages: AMaps at 0x22000 and 0x100A000 only; the zero pages
    // behind them would fail if read as legacy map pages.
    const FormatGeometry& g36 = kGeometryV36;
    // The spacing here is 0xFE8000 = 4072 * 8 * 512, one bit for 512 bytes.
    SparseImage v36(0x100A000 + 4096);
    v36.put(0x22000, make_map_page(g36, 0x22000, 0x84));
    Bytes second = make_map_page(g36, 0x100A000, 0x84);
    second[0] = 0xFE;
    // Without a new CRC the page would be reported as a CRC mismatch and the first byte never
    // reached.
    seal(second, 4072);
    v36.put(0x100A000, second);
    check = check_allocation_maps(synthetic_file(v36, g36, 0x100A000 + 4096, 0x100A000));
    EXPECT_EQ(check.amap_pages, 2u);
    EXPECT_EQ(texts(check), Texts{"PST-N019: allocation map page at 16818176: first byte 0xFE, expected 0xFF"});

    const Bytes page = make_map_page(g36, 0x22000, 0x84);
    EXPECT_TRUE(check_amap_page(page, 0x22000, g36).has_value());
    // Size is tested before any field is read. With the 512-byte geometry the trailer would be
    // sought at 496, in the middle of this page's 0xFF data, and a different problem would come
    // out.
    EXPECT_EQ(check_amap_page(std::span(page).first(4095), 0x22000, g36).error().to_string(),
              "PST-N019: allocation map page at 139264: 4095 bytes, expected a 4096-byte page");
    EXPECT_EQ(check_amap_page(page, 0x22000, g23).error().to_string(),
              "PST-N019: allocation map page at 139264: 4096 bytes, expected a 512-byte page");
}

}  // namespace
}  // namespace kelvane
