/*
 * Turns the raw bytes of one B-tree page into counts and entries that can be read without further
 * bounds worries. parse_btree_page tests size and CRC, then check_page_fields tests trailer and
 * counts, and the resulting page owns the bytes. claimed_entry_count runs the same field checks
 * without the CRC, so a page with damaged data can still tell its count. The accessors build on
 * each other and place entries by the stored entry size.
 */
#include "kelvane/pst-format/page/btree_page.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

// Trailer fields, from the end of the page data.
constexpr std::size_t kTrailerPtype = 0;
constexpr std::size_t kTrailerPtypeRepeat = 1;
constexpr std::size_t kTrailerSig = 2;
constexpr std::size_t kTrailerCrc = 4;
constexpr std::size_t kTrailerBid = 8;

struct PageFields {
    uint32_t entry_count = 0;
    uint32_t entry_size = 0;
    uint8_t level = 0;
};

// The checks after the CRC, in order: page type, BID, signature, entry size
// and fit.
FormatResult<PageFields> check_page_fields(std::span<const uint8_t> page, uint64_t ib, uint64_t expected_bid,
                                           uint8_t expected_page_type, const FormatGeometry& geometry) {
    const std::size_t trailer = geometry.page_data_size;
    // 3. Type.
    const uint8_t ptype = read_u8(page, trailer + kTrailerPtype);
    const uint8_t ptype_repeat = read_u8(page, trailer + kTrailerPtypeRepeat);
    if (ptype != expected_page_type || ptype_repeat != expected_page_type)
        return std::unexpected(FormatError::page_type_mismatch(ib, expected_page_type, ptype, ptype_repeat));
    // 4. BID, all 64 bits.
    const uint64_t stored_bid = read_u64_le(page, trailer + kTrailerBid);
    if (stored_bid != expected_bid) return std::unexpected(FormatError::page_bid_mismatch(ib, expected_bid, stored_bid));
    // 5. Signature.
    if (read_u16_le(page, trailer + kTrailerSig) != compute_signature(ib, expected_bid))
        return std::unexpected(FormatError::page_signature_mismatch(ib));
    // 6. Counts.
    const std::size_t area = geometry.btree_entry_area;
    // The counts sit right behind the entry area. Wide pages store count and maximum in two bytes
    // each, which moves entry size and level to +4 and +5; narrow pages use one byte each, so they
    // are at +2 and +3.
    PageFields f;
    uint32_t entry_max;
    if (geometry.wide_btree_counts) {
        f.entry_count = read_u16_le(page, area);
        entry_max = read_u16_le(page, area + 2);
        f.entry_size = read_u8(page, area + 4);
        f.level = read_u8(page, area + 5);
    } else {
        f.entry_count = read_u8(page, area);
        entry_max = read_u8(page, area + 1);
        f.entry_size = read_u8(page, area + 2);
        f.level = read_u8(page, area + 3);
    }
    // 7. Entry size.
    const uint32_t minimum = (expected_page_type == kPageTypeNodeBTree && f.level == 0) ? 32 : 24;
    // Larger entries than the minimum are accepted, because the accessors step by the stored size
    // and not by a fixed one.
    if (f.entry_size < minimum)
        return std::unexpected(
            FormatError::bad_btree_page(ib, fmt::format("entry size {} < {}", f.entry_size, minimum)));
    // 8. Fit.
    if (f.entry_count > entry_max || uint64_t{entry_max} * f.entry_size > area)
        return std::unexpected(FormatError::bad_btree_page(
            ib, fmt::format("{} of max {} entries of {} bytes do not fit", f.entry_count, entry_max, f.entry_size)));
    // Now entry_count * entry_size is at most the entry area, so an index below entry_count stays
    // inside it. With an area of 4056 bytes and 32-byte entries, a maximum of 126 (4032 bytes)
    // passes and 127 (4064) does not.
    return f;
}

}  // namespace

[[nodiscard]] FormatResult<BTreePage> parse_btree_page(std::vector<uint8_t> bytes, uint64_t ib, uint64_t expected_bid,
                                         uint8_t expected_page_type, const FormatGeometry& geometry) {
    // 1. Size.
    if (bytes.size() != geometry.page_size)
        return std::unexpected(FormatError::bad_btree_page(
            ib, fmt::format("{} bytes, expected a {}-byte page", bytes.size(), geometry.page_size)));
    // This view points into bytes, so all checks must be done before the vector is moved into the
    // result.
    const std::span<const uint8_t> page(bytes);
    const std::size_t trailer = geometry.page_data_size;
    // 2. CRC.
    if (update_crc32(0, page.first(trailer)) != read_u32_le(page, trailer + kTrailerCrc))
        return std::unexpected(FormatError::page_crc_mismatch(ib));
    KV_TRY_ASSIGN(const PageFields f, check_page_fields(page, ib, expected_bid, expected_page_type, geometry));
    return BTreePage{std::move(bytes), ib, f.entry_count, f.entry_size, f.level};
}

// Returns nullopt when any field check fails or the level differs. The CRC is left out on purpose,
// so the number is a claim by the page and not proof that its entries are readable.
std::optional<uint32_t> claimed_entry_count(std::span<const uint8_t> bytes, uint64_t ib, uint64_t expected_bid,
                                            uint8_t expected_page_type, uint8_t expected_level,
                                            const FormatGeometry& geometry) {
    // check_page_fields reads at fixed offsets and does not test the size itself, so this must
    // come first.
    if (bytes.size() != geometry.page_size) return std::nullopt;
    auto fields = check_page_fields(bytes, ib, expected_bid, expected_page_type, geometry);
    if (!fields || fields->level != expected_level) return std::nullopt;
    return fields->entry_count;
}

std::span<const uint8_t> btree_page_entry(const BTreePage& page, uint32_t index) {
    const uint64_t start = uint64_t{index} * page.entry_size;
    // The product is formed in 64 bits so that a large index cannot wrap. An index equal to
    // entry_count faults even where the bytes would exist.
    internal_check(index < page.entry_count && start + page.entry_size <= page.bytes.size(),
                   "B-tree page entry index out of range");
    return std::span<const uint8_t>(page.bytes).subspan(start, page.entry_size);
}

uint64_t btree_page_key(const BTreePage& page, uint32_t index) { return read_u64_le(btree_page_entry(page, index), 0); }

std::vector<uint64_t> collect_btree_page_keys(const BTreePage& page, uint8_t expected_page_type) {
    std::vector<uint64_t> keys;
    keys.reserve(page.entry_count);
    const bool node_keys = expected_page_type == kPageTypeNodeBTree;
    for (uint32_t i = 0; i < page.entry_count; ++i) {
        const uint64_t key = btree_page_key(page, i);
        // Node keys count by their low 32 bits: 0x0000000700000021 becomes 0x21 for a node B-tree
        // and stays whole for a block B-tree.
        keys.push_back(node_keys ? (key & 0xFFFFFFFFu) : key);
    }
    return keys;
}

}  // namespace kelvane
