#pragma once
// B-tree pages of [MS-PST] (BTPAGE, section 2.2.2.7.7): the node B-tree
// (page type 0x81) and the block B-tree (page type 0x80).
//
// parse_btree_page checks and decodes the bytes of one page; the walk over a
// whole tree is ndb/btree_walk.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/catalog/page_types.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"

namespace kelvane {

// A page that passed parse_btree_page. Every entry below entry_count lies in
// the entry area and holds at least 24 bytes (32 in a node B-tree leaf).
struct BTreePage {
    std::vector<uint8_t> bytes;  // exactly the page size
    uint64_t ib = 0;             // file offset of the page
    uint32_t entry_count = 0;    // cEnt
    uint32_t entry_size = 0;     // cbEnt
    uint8_t level = 0;           // cLevel: 0 for a leaf
};

// Checks, in this order: size, CRC, page type, BID, signature, entry size and
// fit. Takes the buffer over.
[[nodiscard]] FormatResult<BTreePage> parse_btree_page(std::vector<uint8_t> bytes, uint64_t ib, uint64_t expected_bid,
                                         uint8_t expected_page_type, const FormatGeometry& geometry);

// The entry count that a page's own bytes give when every check but the CRC
// passes (type, BID, signature, entry size and fit) and its level is
// `expected_level`; none otherwise. For a page that failed its CRC alone,
// this is how many entries it held, as far as the damaged page still tells.
[[nodiscard]] std::optional<uint32_t> claimed_entry_count(std::span<const uint8_t> bytes, uint64_t ib,
                                                          uint64_t expected_bid, uint8_t expected_page_type,
                                                          uint8_t expected_level, const FormatGeometry& geometry);

// The bytes of entry i (i below entry_count; anything else is an InternalFault).
std::span<const uint8_t> btree_page_entry(const BTreePage& page, uint32_t index);
// The key of entry i: its first 8 bytes, little-endian.
uint64_t btree_page_key(const BTreePage& page, uint32_t index);
// The keys of all entries in entry order; node B-tree keys are cut to their
// low 32 bits.
std::vector<uint64_t> collect_btree_page_keys(const BTreePage& page, uint8_t expected_page_type);

}  // namespace kelvane
