// Damaged B-trees, made by patching the bytes of a built image: each case
// opened strictly and with a problem list, with the exact messages.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include <functional>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "pst_image.hpp"

namespace kelvane {
namespace {

namespace t = kelvane::testing;
using t::ImagePage;
using t::PstImage;

// Sizes expected after damage are written as losses from this number: 3 for a leaf, 9 for the
// first page at level 1, 3 for the second, which has a single leaf.
constexpr int kNodes = 12;

// 12 nodes and 12 blocks, 3 entries a page: each tree has four leaves, two
// pages at level 1 and a root at level 2.
PstImage fixture(uint16_t version, bool pages_first = false) {
    t::PstImageBuilder b({.version = version,
                          .max_leaf_entries = 3,
                          .max_branch_entries = 3,
                          .whole_amap_intervals = version == 23,
                          .pages_first = pages_first});
    for (int i = 0; i < kNodes; ++i) {
        // Sizes run from 10 to 21 bytes, which together with the block trailer still fit one
        // 64-byte slot in version 23.
        const BlockId bid = b.add_data_block(std::vector<uint8_t>(static_cast<std::size_t>(10 + i), 0xAB));
        // The nids ascend as 0x24, 0x44, 0x64, 0x84 and so on up to 0x184, so the first leaf holds
        // the first three and the second starts at 0x84.
        b.add_node({.nid = static_cast<NodeId>(0x20 * (i + 1)) | 0x04, .nid_parent = 0x122, .bid_data = bid,
                    .bid_sub = 0});
    }
    return b.build();
}

// Field offsets of a page of the image.
struct PageAt {
    PstImage& img;
    // Describes the page as built. A patch of the image bytes does not change it, so p.bid is
    // still the BID by which the parent refers to the page after the trailer was overwritten.
    const ImagePage& p;
    uint64_t trailer() const { return p.ib + img.geometry.page_data_size; }
    uint64_t counts() const { return p.ib + img.geometry.btree_entry_area; }
    bool wide() const { return img.geometry.wide_btree_counts; }
    uint64_t entry(uint32_t i) const { return img.entry_offset(p, i); }
    // The setters write through the layout of the image's version; on narrow pages the value is
    // cut to one byte. They leave the CRC stale.
    void set_count(uint16_t v) { wide() ? img.put_u16(counts(), v) : img.put_u8(counts(), static_cast<uint8_t>(v)); }
    void set_max(uint16_t v) {
        wide() ? img.put_u16(counts() + 2, v) : img.put_u8(counts() + 1, static_cast<uint8_t>(v));
    }
    void set_entry_size(uint8_t v) { img.put_u8(counts() + (wide() ? 4 : 2), v); }
    void set_level(uint8_t v) { img.put_u8(counts() + (wide() ? 5 : 3), v); }
    // Needed after a patch of the page data, which the CRC covers, so that the case reaches the
    // checks behind the CRC. The signature is not recomputed, which the signature case depends on.
    void reseal() { img.reseal_page(p.ib); }
};

const ImagePage& page_of(const PstImage& img, uint8_t type, uint8_t level, std::size_t i) {
    // Pages of a level are counted from 0 in key order. at() throws if the fixture has fewer pages
    // than a case assumes. The reference is into the image and must not outlive it.
    return *img.level_pages(type, level).at(i);
}

// What a case expects: the strict error, and the lenient outcome (error or
// success) with the problems appended in order.
struct Expect {
    // Also "" for success. A strict open stops at the first error, so this is one message even
    // where the lenient open lists several.
    std::string strict;
    std::string lenient;  // "" for success
    // Compared even when the lenient open fails, since problems may have been collected before the
    // fatal error.
    std::vector<std::string> problems;
    std::size_t nodes = kNodes;   // node map size after a successful lenient open
    std::size_t blocks = kNodes;  // block map size after a successful lenient open
};

struct DamageCase {
    const char* name;
    uint16_t version;
    // Patches a fresh image, may lower the limits, and returns what to expect. The expectation is
    // built here because the messages contain offsets, BIDs and keys that are known once the image
    // exists.
    std::function<Expect(PstImage&, ReaderLimits&)> damage;
    // Set for the cases that move the end of the file down to the last block: the B-tree pages
    // must lie before that block to remain readable.
    bool pages_first = false;
};

constexpr uint8_t NBT = 0x81;
constexpr uint8_t BBT = 0x80;

// The messages give page offsets in decimal, but BIDs and keys in hexadecimal.
std::string at(uint64_t ib) { return std::to_string(ib); }

const std::vector<DamageCase>& damage_cases() {
    static const std::vector<DamageCase> cases = {
        {"sound", 23, [](PstImage&, ReaderLimits&) { return Expect{"", "", {}}; }},
        {"sound v36", 36, [](PstImage&, ReaderLimits&) { return Expect{"", "", {}}; }},
        // Page CRC: a leaf below the root is skipped with its entries, its later
        // siblings are still read.
        {"leaf CRC", 23,
         [](PstImage& img, ReaderLimits&) {
             const ImagePage& leaf = page_of(img, NBT, 0, 1);
             // No reseal follows, so the stored CRC no longer fits the data. The leaf's 3 nodes
             // are lost and 9 remain.
             img.put_u8(leaf.ib + 5, 0x99);
             const std::string e = "PST-N002: page at " + at(leaf.ib) + ": CRC mismatch";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"leaf CRC v36", 36,
         [](PstImage& img, ReaderLimits&) {
             const ImagePage& leaf = page_of(img, BBT, 0, 3);
             // The trailer of this version starts at 4072, so byte 4071 is the last one under the
             // CRC. This shows that the CRC reaches to the end of the page data.
             img.put_u8(leaf.ib + 4071, 0x99);
             const std::string e = "PST-N002: page at " + at(leaf.ib) + ": CRC mismatch";
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        // Errors of a root page are never collected.
        {"root CRC", 23,
         [](PstImage& img, ReaderLimits&) {
             img.put_u8(img.bbt_root().ib + 100, 0x99);
             const std::string e = "PST-N002: page at " + at(img.bbt_root().ib) + ": CRC mismatch";
             return Expect{e, e, {}};
         }},
        // CRC comes before the type.
        {"CRC and type", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 1, 0)};
             // The trailer lies outside the CRC, so this patch alone would give a type error. The
             // patch at byte 470 is in the page data and makes the CRC fail as well.
             img.put_u8(p.trailer(), 0x80);
             img.put_u8(p.p.ib + 470, 0x01);
             const std::string e = "PST-N002: page at " + at(p.p.ib) + ": CRC mismatch";
             // The page at level 1 leads to three leaves of three nodes, and all 9 go with it.
             return Expect{e, "", {e}, kNodes - 9};
         }},
        {"page type", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 0)};
             // One of the two type bytes is enough to fail the page; the message prints both.
             img.put_u8(p.trailer(), 0x80);
             p.reseal();
             const std::string e = "PST-N003: page at " + at(p.p.ib) + ": type 0x80/0x81, expected 0x81";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"page type repeat", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 2)};
             img.put_u8(p.trailer() + 1, 0x84);
             p.reseal();
             const std::string e = "PST-N003: page at " + at(p.p.ib) + ": type 0x80/0x84, expected 0x80";
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        // The same page as the root of both trees fails the type test, not the
        // reuse test.
        {"one root for both trees", 23,
         [](PstImage& img, ReaderLimits&) {
             // BID and offset are both those of the node B-tree's root, so the reference itself is
             // consistent and the type is the one thing wrong.
             img.put_u64(t::kHdrBbtBid, img.nbt_root().bid);
             img.put_u64(t::kHdrBbtIb, img.nbt_root().ib);
             // Without a fresh header CRC, a strict open would stop at the header and not get to
             // the root page.
             img.reseal_header();
             const std::string e = "PST-N003: page at " + at(img.nbt_root().ib) + ": type 0x81/0x81, expected 0x80";
             return Expect{e, e, {}};
         }},
        // All 64 bits of the BID count, bit 0x1 too; the BID comes before the
        // signature.
        {"page BID bit 0", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 1, 1)};
             // The case works because the BID in the reference has bit 0x1 clear. The second page
             // at level 1 has one leaf, so 3 blocks are lost.
             img.put_u64(p.trailer() + 8, p.p.bid | 1);
             p.reseal();
             const std::string e = fmt::format("PST-N005: page at {}: BID 0x{:X}, referenced as 0x{:X}", p.p.ib,
                                               p.p.bid | 1, p.p.bid);
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        {"page BID and signature", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 3)};
             img.put_u64(p.trailer() + 8, 0x7777);
             // BID and signature are now both wrong, yet one message is expected, because the
             // checks end at the first failure.
             img.put_u16(p.trailer() + 2, 0x1234);
             p.reseal();
             const std::string e =
                 fmt::format("PST-N005: page at {}: BID 0x7777, referenced as 0x{:X}", p.p.ib, p.p.bid);
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"page signature", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 2)};
             // Flipping a bit of the stored value makes it wrong whatever the signature was, where
             // a fixed number could happen to match.
             img.put_u16(p.trailer() + 2, static_cast<uint16_t>(img.get_le(p.trailer() + 2, 2) ^ 0x100));
             p.reseal();
             const std::string e = "PST-N004: page at " + at(p.p.ib) + ": signature mismatch";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        // Entry size: 32 for node B-tree leaves, 24 elsewhere.
        {"NBT leaf entry size 24", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 1)};
             // 24 would be enough for any other B-tree page; a node leaf is held to 32.
             p.set_entry_size(24);
             p.reseal();
             const std::string e = "PST-N006: B-tree page at " + at(p.p.ib) + ": entry size 24 < 32";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"BBT entry size 23", 36,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 0)};
             p.set_entry_size(23);
             p.reseal();
             const std::string e = "PST-N006: B-tree page at " + at(p.p.ib) + ": entry size 23 < 24";
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        {"more entries than the maximum", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 0)};
             // The page still has 3 entries, so the count exceeds its own maximum although the
             // bytes would fit.
             p.set_max(2);
             p.reseal();
             const std::string e =
                 "PST-N006: B-tree page at " + at(p.p.ib) + ": 3 of max 2 entries of 32 bytes do not fit";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"maximum beyond the entry area", 36,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 0)};
             p.set_max(127);  // 127 x 32 = 4064 > 4056
             p.reseal();
             const std::string e =
                 "PST-N006: B-tree page at " + at(p.p.ib) + ": 3 of max 127 entries of 32 bytes do not fit";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"level", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 1)};
             // The parent is at level 1, so its child must be at level 0. parse_btree_page returns
             // the level without judging it; the comparison belongs to the walk.
             p.set_level(1);
             p.reseal();
             const std::string e = "PST-N007: B-tree page at " + at(p.p.ib) + ": level 1, expected 0";
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        {"intermediate page without entries", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 1, 1)};
             // parse_btree_page accepts a count of zero, and an empty leaf is valid as the root of
             // an empty tree. Above the leaves it is an error, and here the one leaf below the
             // page is lost.
             p.set_count(0);
             p.reseal();
             const std::string e = "PST-N006: B-tree page at " + at(p.p.ib) + ": intermediate page has no entries";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        // The root's level is limited; depth and entry-limit errors end even a
        // lenient open, after problems were collected.
        {"root too deep", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, img.nbt_root()};
             // One above the standard limit of 16.
             p.set_level(17);
             p.reseal();
             img.put_u8(40, 7);  // both header CRCs wrong: recorded first
             // The strict open ends at the first header CRC. The lenient one records both CRCs,
             // goes on to the root and fails there, so the list has entries although no file is
             // returned.
             return Expect{"PST-H006: header Partial CRC mismatch" /* prefix */, "PST-N010: B-tree depth 17 exceeds limit 16",
                           {"PST-H006: header Partial CRC mismatch", "PST-H006: header Full CRC mismatch"}};
         }},
        {"depth limit", 23,
         [](PstImage&, ReaderLimits& limits) {
             // Depth is the root's level, which is 2 in the fixture, so a limit of 1 refuses the
             // tree at its root and nothing is collected.
             limits.max_btree_depth = 1;
             const std::string e = "PST-N010: B-tree depth 2 exceeds limit 1";
             return Expect{e, e, {}};
         }},
        {"depth at the limit", 23,
         [](PstImage&, ReaderLimits& limits) {
             // The limit is inclusive: a root at level 2 passes a limit of 2.
             limits.max_btree_depth = 2;
             return Expect{"", "", {}};
         }},
        {"entry limit", 23,
         [](PstImage& img, ReaderLimits& limits) {
             // The lost leaf leaves 9 node entries to read, below the limit of 11, while the block
             // B-tree still has 12.
             limits.max_btree_entries = kNodes - 1;
             PageAt p{img, page_of(img, NBT, 0, 0)};
             img.put_u8(p.p.ib + 3, 0x55);  // collected before the limit is reached
             const std::string crc = "PST-N002: page at " + at(p.p.ib) + ": CRC mismatch";
             return Expect{crc, fmt::format("PST-N011: more than {} B-tree entries", kNodes - 1), {crc}};
         }},
        {"entry limit exactly reached", 23,
         [](PstImage&, ReaderLimits& limits) {
             // Both trees have 12 leaf entries. The limit of 12 can pass just because the trees
             // are counted separately and entries of the upper levels are not counted.
             limits.max_btree_entries = kNodes;
             return Expect{"", "", {}};
         }},
        // Keys: strictly ascending within a page, inside the parent's range.
        {"keys out of order", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 1)};
             const uint64_t k2 = p.p.keys[2];
             // The keys become k0, k2, k2. Equal neighbours already break the order, so the
             // message names the same key twice, and the whole leaf is dropped, not one entry.
             img.put_u64(p.entry(1), k2);
             p.reseal();
             const std::string e = fmt::format(
                 "PST-N008: B-tree page at {}: key order violated: key 0x{:X} after 0x{:X}", p.p.ib, k2, k2);
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        // Node keys are compared on their low 32 bits only.
        {"NBT keys equal in their low 32 bits", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 2)};
             // As a 64-bit number the second key is larger than the first, so a full comparison
             // would accept it. The low halves are equal, and the message prints them without the
             // upper bits.
             img.put_u64(p.entry(1), (uint64_t{1} << 32) | p.p.keys[0]);
             p.reseal();
             const std::string e =
                 fmt::format("PST-N008: B-tree page at {}: key order violated: key 0x{:X} after 0x{:X}", p.p.ib,
                             p.p.keys[0], p.p.keys[0]);
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"NBT nid with upper bits", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 2)};
             // Compared in full, this key would be larger than the one after it. With the upper
             // bits ignored the order is intact, so nothing is reported and no node is lost.
             img.put_u64(p.entry(1), (uint64_t{0xFFFF} << 32) | p.p.keys[1]);
             p.reseal();
             return Expect{"", "", {}};
         }},
        {"key below the parent range", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 0, 1)};
             // This is 0x64, while the second leaf starts at 0x84. Placed first, it keeps the
             // order inside the leaf, so the parent's lower bound is the check that fails.
             const uint64_t low = page_of(img, NBT, 0, 0).keys[2];
             img.put_u64(p.entry(0), low);
             p.reseal();
             const std::string e = fmt::format(
                 "PST-N008: B-tree page at {}: key order violated: key 0x{:X} outside parent range", p.p.ib, low);
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"key at the next sibling's key", 36,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 0)};
             // The new last key is still above its neighbour in the leaf. It fails because the
             // parent's range excludes its upper end, the key where the next leaf begins.
             const uint64_t next = page_of(img, BBT, 0, 1).keys[0];
             img.put_u64(p.entry(2), next);
             p.reseal();
             const std::string e = fmt::format(
                 "PST-N008: B-tree page at {}: key order violated: key 0x{:X} outside parent range", p.p.ib, next);
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        // A child's first key only has to be at or above its btkey.
        {"child keys above the btkey", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 1, 0)};
             // The btkey drops from 0x84 to 0x83 while the child still starts at 0x84. The first
             // leaf's upper bound drops with it, but its last key 0x64 stays below.
             img.put_u64(p.entry(1), p.p.keys[1] - 1);
             p.reseal();
             return Expect{"", "", {}};
         }},
        {"page referenced twice", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 1, 0)};
             const ImagePage& first = page_of(img, BBT, 0, 0);
             // An entry above the leaves has its key at 0, the child's BID at 8 and the child's
             // offset at 16. Both reference fields are changed, so the reference matches the first
             // leaf.
             img.put_u64(p.entry(1) + 8, first.bid);
             img.put_u64(p.entry(1) + 16, first.ib);
             p.reseal();
             // The first leaf's keys lie below this entry's btkey, so reading it again would also
             // break the key range. The message shows that reuse is found before that. The first
             // leaf stays in the map and the second, no longer referenced, is lost.
             const std::string e = "PST-N009: B-tree page at " + at(first.ib) + " is referenced more than once";
             return Expect{e, "", {e}, kNodes, kNodes - 3};
         }},
        {"child not page-aligned", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 1, 1)};
             // The start of the sound leaf plus 64 bytes: inside the file, but between page
             // boundaries.
             const uint64_t ib = page_of(img, NBT, 0, 3).ib + 64;
             img.put_u64(p.entry(0) + 16, ib);
             p.reseal();
             const std::string e = "PST-H011: B-tree page at offset " + at(ib) + " is not page-aligned";
             return Expect{e, "", {e}, kNodes - 3};
         }},
        {"child outside the file", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, NBT, 1, 0)};
             // The length of the file is the first offset past its end, so a page there has no
             // bytes at all. The parent's third entry is changed, and its leaf is lost.
             const uint64_t ib = img.bytes.size();
             img.put_u64(p.entry(2) + 16, ib);
             p.reseal();
             const std::string e = fmt::format("PST-N001: read of 512 bytes at offset {} is outside the file ({} bytes)",
                                               ib, img.bytes.size());
             return Expect{e, "", {e}, kNodes - 3};
         }},
        // Block B-tree entries: size, alignment and extent.
        {"block too large", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 1)};
             // In a block leaf the offset is at 8 and the size at 16. A bad value here costs this
             // one entry and not the page, so 11 blocks remain.
             img.put_u16(p.entry(1) + 16, 8177);
             p.reseal();
             const std::string e = fmt::format("PST-N015: block 0x{:X}: size 8177 exceeds 8176", p.p.keys[1]);
             return Expect{e, "", {e}, kNodes, kNodes - 1};
         }},
        {"block at the largest size", 23,
         [](PstImage& img, ReaderLimits&) {
              // The slot of 8192 bytes ends exactly at the end of the file.
             PageAt p{img, page_of(img, BBT, 0, 1)};
             // 8176 bytes of data plus the 16-byte block trailer fill the 8192-byte slot, so both
             // limits are met without a byte to spare.
             img.put_u16(p.entry(1) + 16, 8176);
             img.put_u64(p.entry(1) + 8, img.file_eof - 8192);
             p.reseal();
             return Expect{"", "", {}};
         }},
        {"block misaligned", 36,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 3)};
             // 1088 is 17 x 64, which version 23 would accept. Version 36 needs multiples of 512,
             // and the nearest below is 1024.
             img.put_u64(p.entry(2) + 8, 1088);
             p.reseal();
             const std::string e =
                 fmt::format("PST-N015: block 0x{:X}: offset 1088 is not 512-byte aligned", p.p.keys[2]);
             return Expect{e, "", {e}, kNodes, kNodes - 1};
         }},
        {"block past the end", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 0)};
             // 49 + 16 bytes of trailer are 65, one more than a 64-byte slot holds, so the slot
             // grows to 128. Starting 64 bytes before the end, the block runs over, though its
             // data alone would fit.
             img.put_u16(p.entry(0) + 16, 49);  // 128-byte slot
             img.put_u64(p.entry(0) + 8, img.file_eof - 64);
             p.reseal();
             const std::string e =
                 fmt::format("PST-N015: block 0x{:X}: offset {} + size runs past end of file {}", p.p.keys[0],
                             img.file_eof - 64, img.file_eof);
             return Expect{e, "", {e}, kNodes, kNodes - 1};
         }},
        {"block offset wraps", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 0)};
             // This is 2^64 - 64, a multiple of 64, so alignment passes. Adding the 64-byte slot
             // gives 0 in 64 bits, which a plain comparison with the end of the file would let
             // through.
             img.put_u64(p.entry(0) + 8, 0xFFFFFFFFFFFFFFC0);
             p.reseal();
             const std::string e =
                 fmt::format("PST-N015: block 0x{:X}: offset 18446744073709551552 + size runs past end of file {}",
                             p.p.keys[0], img.file_eof);
             return Expect{e, "", {e}, kNodes, kNodes - 1};
         }},
        // BIDs that differ only in bit 0x1 name one block: the later wins.
        {"BID duplicated in a page", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt p{img, page_of(img, BBT, 0, 2)};
             // With bit 0x1 set the key is larger than its neighbour, so the raw order holds. The
             // two entries name one block, and the map ends up with 11.
             img.put_u64(p.entry(2), p.p.keys[1] | 1);
             p.reseal();
             const std::string e = fmt::format(
                 "PST-N008: B-tree page at {}: key order violated: BID 0x{:X} duplicated (reserved bit ignored)",
                 p.p.ib, p.p.keys[1] | 1);
             return Expect{e, "", {e}, kNodes, kNodes - 1};
         }},
        {"BID duplicated across pages", 23,
         [](PstImage& img, ReaderLimits&) {
             // The BID of the first leaf's last block with bit 0x1 set, which makes it the next
             // larger number.
             const uint64_t dup = page_of(img, BBT, 0, 0).keys[2] | 1;
             PageAt leaf{img, page_of(img, BBT, 0, 1)};
             img.put_u64(leaf.entry(0), dup);
             leaf.reseal();
             PageAt parent{img, page_of(img, BBT, 1, 0)};
             // The parent's btkey must follow the leaf's new first key. Otherwise the key would
             // lie below the leaf's range and the whole page would be refused before the duplicate
             // is seen.
             img.put_u64(parent.entry(1), dup);
             parent.reseal();
             const std::string e = fmt::format(
                 "PST-N008: B-tree page at {}: key order violated: BID 0x{:X} duplicated (reserved bit ignored)",
                 leaf.p.ib, dup);
             return Expect{e, "", {e}, kNodes, kNodes - 1};
         }},
        // The header's ibFileEof, not the file's length, bounds the blocks.
        {"blocks beyond ibFileEof", 23,
         [](PstImage& img, ReaderLimits&) {
             const BlockEntry& last = img.blocks.back();
             // The declared end is now where the last block starts. The bytes are still in the
             // file, but this block is refused and the others end before it.
             img.put_u64(t::kHdrFileEof, last.ib);
             img.reseal_header();
             const std::string e = fmt::format("PST-N015: block 0x{:X}: offset {} + size runs past end of file {}",
                                               last.bid, last.ib, last.ib);
             return Expect{e, "", {e}, kNodes, kNodes - 1};
         },
         true},
        // A file shorter than it declares: leniently read up to its real end.
        {"file shorter than declared", 23,
         [](PstImage& img, ReaderLimits&) {
             const BlockEntry& last = img.blocks.back();
             const uint64_t declared = img.file_eof;
             // The last block keeps 32 bytes of a slot of at least 64, so it no longer fits. The
             // header is left as it was and declares the old length.
             img.bytes.resize(last.ib + 32);
             const uint64_t len = img.bytes.size();
             const std::string truncated =
                 fmt::format("PST-H009: file truncated: header declares {} bytes, file has {}", declared, len);
             const std::string refused = fmt::format(
                 "PST-N015: block 0x{:X}: offset {} + size runs past end of file {}", last.bid, last.ib, len);
             // The strict open ends at the truncation. The lenient one records it and then
             // measures blocks against the real length, which is why the second message ends in
             // len.
             return Expect{truncated, "", {truncated, refused}, kNodes, kNodes - 1};
         },
         true},
        // v36: the eight bytes after the page trailer are not read.
        {"v36 bytes after the trailer", 36,
         [](PstImage& img, ReaderLimits&) {
             // The trailer's 16 bytes start at 4072 and end before 4088. No reseal is needed
             // because these bytes are outside the CRC too.
             for (const ImagePage& p : img.nbt_pages) img.put_u64(p.ib + 4088, 0xDEADBEEFDEADBEEF);
             return Expect{"", "", {}};
         }},
        // Problems come in order: header, node B-tree, block B-tree.
        {"problem order", 23,
         [](PstImage& img, ReaderLimits&) {
             PageAt bbt{img, page_of(img, BBT, 0, 0)};
             // 1000 lies between 15 x 64 = 960 and 16 x 64 = 1024.
             img.put_u64(bbt.entry(1) + 8, 1000);
             bbt.reseal();
             const ImagePage& nbt = page_of(img, NBT, 0, 3);
             // Left without a reseal so that this leaf fails its CRC, unlike the block leaf above,
             // which must pass it to have its entries examined.
             img.put_u8(nbt.ib, 0xEE);
             img.put_u8(t::kHdrSentinel, 0x81);
             img.reseal_header();
             const std::string sentinel = "PST-H007: header sentinel 0x81, expected 0x80";
             // The damage was done in the reverse of this order, so the list follows the reading
             // order. A strict open stops at the sentinel.
             return Expect{sentinel, "",
                           {sentinel, "PST-N002: page at " + at(nbt.ib) + ": CRC mismatch",
                            fmt::format("PST-N015: block 0x{:X}: offset 1000 is not 64-byte aligned", bbt.p.keys[1])},
                           kNodes - 3, kNodes - 1};
         }},
    };
    return cases;
}

std::vector<std::string> texts(const ProblemList& problems) {
    std::vector<std::string> out;
    for (const FormatError& e : problems) out.push_back(e.to_string());
    return out;
}

// Errors whose values are computed elsewhere (header CRCs) are matched by
// prefix.
void expect_text(const std::string& got, const std::string& want) {
    if (want.starts_with("PST-H006")) {
        EXPECT_TRUE(got.starts_with(want)) << got;
    } else {
        EXPECT_EQ(got, want);
    }
}

// Opens the same damaged bytes strictly, with a problem list, and through open_pst_with_problems,
// and compares all three with the case's expectation. The assertions leave the test at once, so
// after a failed one the remaining cases do not run; the trace gives the name of the case.
TEST(BTreeDamage, StrictAndLenient) {
    for (const DamageCase& c : damage_cases()) {
        SCOPED_TRACE(c.name);
        PstImage img = fixture(c.version, c.pages_first);
        ReaderLimits limits = standard_reader_limits();
        // Must run before the first open, because it changes both the image and the limits.
        const Expect want = c.damage(img, limits);

        auto strict = open_pst(img.bytes, limits);
        ASSERT_EQ(strict.has_value(), want.strict.empty()) << (strict ? "" : strict.error().to_string());
        if (!strict) expect_text(strict.error().to_string(), want.strict);

        ProblemList problems;
        auto lenient = open_pst(img.bytes, limits, &problems);
        ASSERT_EQ(lenient.has_value(), want.lenient.empty()) << (lenient ? "" : lenient.error().to_string());
        const std::vector<std::string> got = texts(problems);
        // Stops here on a different count, since the loop below indexes both lists together.
        ASSERT_EQ(got.size(), want.problems.size()) << ::testing::PrintToString(got);
        for (std::size_t i = 0; i < got.size(); ++i) expect_text(got[i], want.problems[i]);
        auto with_problems = open_pst_with_problems(img.bytes, limits);
        if (lenient) {
            EXPECT_EQ(lenient->node_map.size(), want.nodes);
            EXPECT_EQ(lenient->block_map.size(), want.blocks);
            ASSERT_TRUE(with_problems);
            // The wrapper must give the same problems in the same order as a list passed by the
            // caller, and below the same error when the open fails.
            EXPECT_EQ(texts(with_problems->problems), got);
        } else {
            expect_text(lenient.error().to_string(), want.lenient);
            ASSERT_FALSE(with_problems);
            EXPECT_EQ(with_problems.error().to_string(), lenient.error().to_string());
        }
    }
}

// Of two BIDs that differ in bit 0x1, the block map keeps the later entry,
// found under either BID.
TEST(BTreeDamage, DuplicateBidKeepsTheLaterEntry) {
    PstImage img = fixture(23);
    const ImagePage& leaf = page_of(img, BBT, 0, 2);
    const uint64_t first = leaf.keys[1];
    // The offset of the entry about to be renamed. Just its BID is overwritten below, so this
    // offset tells later which of the two entries was kept.
    const uint64_t second_ib = img.block_offset(leaf.keys[2]);
    img.put_u64(img.entry_offset(leaf, 2), first | 1);
    img.reseal_page(leaf.ib);
    auto f = open_pst_with_problems(img.bytes, standard_reader_limits());
    ASSERT_TRUE(f);
    for (BlockId asked : {first, first | 1}) {
        const BlockEntry* e = find_block(f->file, asked);
        ASSERT_NE(e, nullptr);
        // The entry keeps the BID as stored, with bit 0x1 set, even when it was asked for without
        // it.
        EXPECT_EQ(e->bid, first | 1);
        EXPECT_EQ(e->ib, second_ib);
    }
    // The renamed entry can no longer be found under the BID it was built with.
    EXPECT_EQ(find_block(f->file, leaf.keys[2]), nullptr);
}

// A lenient walk lists the page that failed its CRC among the page offsets.
TEST(BTreeDamage, FailedPagesStayInThePageOffsets) {
    PstImage img = fixture(23);
    const ImagePage& leaf = page_of(img, BBT, 0, 1);
    img.put_u8(leaf.ib, 0x42);
    auto f = open_pst_with_problems(img.bytes, standard_reader_limits());
    ASSERT_TRUE(f);
    // Both trees have four leaves, two pages at level 1 and a root, which makes 14 offsets with
    // the failed page included.
    EXPECT_EQ(f->file.btree_page_offsets.size(), img.nbt_pages.size() + img.bbt_pages.size());
    // A binary search also requires the offsets to be in ascending order.
    EXPECT_TRUE(std::ranges::binary_search(f->file.btree_page_offsets, leaf.ib));
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it stands in the
// type's own namespace and outside the unnamed one. A missing upper bound prints as "end", a
// missing count as "unknown".
void PrintTo(const SkippedBTreePage& p, std::ostream* os) {
    *os << fmt::format("{{type 0x{:X}, ib {}, bid 0x{:X}, level {}, keys [0x{:X}, {}), entries {}}}", p.page_type, p.ib,
                       p.bid, p.level, p.lower, p.upper ? fmt::format("0x{:X}", *p.upper) : std::string("end"),
                       p.entries ? std::to_string(*p.entries) : std::string("unknown"));
}

namespace {

// What a lenient open skipped, page by page: where, at which level, the key
// range the parent gave it, and the entry count of a leaf that still tells
// it (failed only its CRC, or sound but with keys out of order).
TEST(BTreeDamage, SkippedPagesKeepTheirKeyRangeAndEntryCount) {
    struct Case {
        const char* name;
        std::function<std::vector<SkippedBTreePage>(PstImage&)> damage;
    };
    // Type, offset, BID and level come from the page as built, so the expected BID is the one in
    // the reference even if the case overwrites the page's own.
    const auto skipped = [](const ImagePage& p, uint64_t lower, std::optional<uint64_t> upper,
                            std::optional<uint32_t> entries) {
        return SkippedBTreePage{p.type, p.ib, p.bid, p.level, lower, upper, entries};
    };
    const Case cases[] = {
        {"sound", [](PstImage&) { return std::vector<SkippedBTreePage>{}; }},
        {"leaf CRC",
         [&](PstImage& img) {
             const ImagePage& leaf = page_of(img, NBT, 0, 1);
             img.put_u8(leaf.ib + 5, 0x99);
             // The range starts at the leaf's btkey and ends before the next leaf's: 0x84 up to
             // 0xE4. The fields are intact apart from the CRC, so the 3 entries are still known.
             return std::vector{skipped(leaf, leaf.keys[0], page_of(img, NBT, 0, 2).keys[0], 3)};
         }},
        {"last leaf zeroed",
         [&](PstImage& img) {
             const ImagePage& leaf = page_of(img, NBT, 0, 3);
             std::fill_n(img.bytes.begin() + static_cast<std::ptrdiff_t>(leaf.ib), 512, uint8_t{0});
             // Nothing follows the last leaf, so its range is open at the top. The lower bound is
             // known from the parent although the page is blank, but with the type bytes gone
             // there is no count to rely on.
             return std::vector{skipped(leaf, leaf.keys[0], std::nullopt, std::nullopt)};
         }},
        {"intermediate page CRC",
         [&](PstImage& img) {
             const ImagePage& page = page_of(img, NBT, 1, 0);
             img.put_u8(page.ib + 470, 0x01);
             // The range comes from the root's keys, 0x24 up to 0x144. The page's own count would
             // be one of child pages and not of nodes, so none is given.
             return std::vector{skipped(page, img.nbt_root().keys[0], img.nbt_root().keys[1], std::nullopt)};
         }},
        {"leaf keys out of order, CRC sound",
         [&](PstImage& img) {
             const ImagePage& leaf = page_of(img, BBT, 0, 1);
             // Gives the second entry the third one's key, a repeat that breaks the order.
             img.put_u64(img.entry_offset(leaf, 1), leaf.keys[2]);
             img.reseal_page(leaf.ib);
             return std::vector{skipped(leaf, leaf.keys[0], page_of(img, BBT, 0, 2).keys[0], 3)};
         }},
        {"leaf CRC and BID",
         [&](PstImage& img) {
             const ImagePage& leaf = page_of(img, BBT, 0, 0);
             img.put_u64(leaf.ib + img.geometry.page_data_size + 8, 0x7777);
             // The count bytes are untouched, but a page with a foreign BID may not be the one the
             // parent meant, so its count is not used.
             return std::vector{skipped(leaf, leaf.keys[0], page_of(img, BBT, 0, 1).keys[0], std::nullopt)};
         }},
        // A refused entry is no skipped page.
        {"block entry refused",
         [&](PstImage& img) {
             const ImagePage& leaf = page_of(img, BBT, 0, 1);
             img.put_u16(img.entry_offset(leaf, 1) + 16, 8177);
             img.reseal_page(leaf.ib);
             // The leaf was read and its other entries count, so there is a problem to report but
             // no lost key range.
             return std::vector<SkippedBTreePage>{};
         }},
        // Both trees, the node B-tree first.
        {"one page of each tree",
         [&](PstImage& img) {
             const ImagePage& block_leaf = page_of(img, BBT, 0, 2);
             const ImagePage& node_leaf = page_of(img, NBT, 0, 0);
             img.put_u8(block_leaf.ib + 7, 0x99);
             img.put_u8(node_leaf.ib + 7, 0x99);
             return std::vector{skipped(node_leaf, node_leaf.keys[0], page_of(img, NBT, 0, 1).keys[0], 3),
                                skipped(block_leaf, block_leaf.keys[0], page_of(img, BBT, 0, 3).keys[0], 3)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PstImage img = fixture(23);
        const std::vector<SkippedBTreePage> want = c.damage(img);
        auto f = open_pst_with_problems(img.bytes, standard_reader_limits());
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ(f->file.skipped_btree_pages, want);
        // A skipped page adds one problem. The refused block entry adds one as well without a
        // skipped page, hence the extra 1.
        EXPECT_EQ(f->problems.size(), want.size() + (std::string_view(c.name) == "block entry refused" ? 1 : 0));
    }
}

// An empty tree is one leaf page with no entries.
TEST(BTreeDamage, EmptyTrees) {
    PstImage img = t::PstImageBuilder({.version = 36, .whole_amap_intervals = false}).build();
    auto f = open_pst(img.bytes, standard_reader_limits());
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_TRUE(f->node_map.empty());
    EXPECT_TRUE(f->block_map.empty());
    // One root page for each tree, listed even though it has no entries.
    EXPECT_EQ(f->btree_page_offsets.size(), 2u);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The checks of one page that a walk cannot reach, and the entry accessors'
// index rule.
TEST(BTreePage, DirectChecksAndAccessors) {
    auto short_page = parse_btree_page(std::vector<uint8_t>(511), 1024, 4, 0x81, kGeometryV23);
    ASSERT_FALSE(short_page);
    EXPECT_EQ(short_page.error().to_string(), "PST-N006: B-tree page at 1024: 511 bytes, expected a 512-byte page");

    std::vector<uint8_t> bytes(512);
    // Room for two entries of 32 bytes; just the keys at 0 and 32 are filled in.
    std::vector<uint8_t> entries(64);
    t::put_u64(entries, 0, 0x0000000700000021);
    t::put_u64(entries, 32, 0x42);
    // Level 0, 2 entries of at most 15, 32 bytes each, so the page claims up to 480 bytes for
    // entries.
    t::write_btree_page(bytes, kGeometryV23, 1024, 4, 0x81, 0, 2, 15, 32, entries);
    auto page = parse_btree_page(bytes, 1024, 4, 0x81, kGeometryV23);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->entry_count, 2u);
    EXPECT_EQ(btree_page_key(*page, 0), 0x0000000700000021u);
    EXPECT_EQ(collect_btree_page_keys(*page, 0x81), (std::vector<uint64_t>{0x21, 0x42}));
    // The same page read as a block B-tree keeps the upper half of the key. The caller's type
    // decides this, not the page's.
    EXPECT_EQ(collect_btree_page_keys(*page, 0x80), (std::vector<uint64_t>{0x0000000700000021, 0x42}));
    EXPECT_EQ(btree_page_entry(*page, 1).size(), 32u);
    // Entry 2 would cover bytes 64 to 95, which exist in the page. The entry count forbids it, not
    // the size of the buffer.
    EXPECT_THROW(btree_page_entry(*page, 2), InternalFault);
    EXPECT_THROW(btree_page_key(*page, 7), InternalFault);
}

}  // namespace
}  // namespace kelvane
