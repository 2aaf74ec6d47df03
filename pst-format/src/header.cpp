/*
 * Checks the fixed-size header at the start of a PST or OST file and turns it into a PstHeader.
 * The version selects the page geometry, and the smaller of the declared and real file lengths
 * becomes the end against which page positions are tested. Some faults end the parse in both
 * modes; others go through record, which either collects them and lets parsing continue or hands
 * them back as the error. The strict and lenient entry points differ only in whether they supply a
 * problem list.
 */
#include "kelvane/pst-format/header.hpp"

#include <optional>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

constexpr uint16_t kClientPst = 0x4D53;
constexpr uint16_t kClientOst = 0x4F53;

// Field offsets of the Unicode header.
constexpr std::size_t kOffCrcPartial = 4;
constexpr std::size_t kOffClient = 8;
constexpr std::size_t kOffVersion = 10;
constexpr std::size_t kOffClientVersion = 12;
constexpr std::size_t kOffPlatformCreate = 14;
constexpr std::size_t kOffPlatformAccess = 15;
constexpr std::size_t kOffNextPageBid = 32;
constexpr std::size_t kOffUnique = 40;
constexpr std::size_t kOffNidCounters = 44;
constexpr std::size_t kOffFileEof = 184;
constexpr std::size_t kOffAMapLast = 192;
constexpr std::size_t kOffAMapFree = 200;
constexpr std::size_t kOffPMapFree = 208;
constexpr std::size_t kOffNbtBid = 216;
constexpr std::size_t kOffNbtIb = 224;
constexpr std::size_t kOffBbtBid = 232;
constexpr std::size_t kOffBbtIb = 240;
constexpr std::size_t kOffAMapValid = 248;
constexpr std::size_t kOffSentinel = 512;
constexpr std::size_t kOffCryptMethod = 513;
constexpr std::size_t kOffNextBlockBid = 516;
constexpr std::size_t kOffCrcFull = 524;
// CRC ranges: 471 bytes from 8, and 516 bytes from 8.
constexpr std::size_t kCrcStart = 8;
// The partial range covers bytes 8 to 478, so it misses the sentinel and encoding method at 512
// and 513. The full range covers 8 to 523 and stops right before its own stored CRC at 524.
constexpr std::size_t kCrcPartialLength = 471;
constexpr std::size_t kCrcFullLength = 516;

// A recorded problem: appended when there is a problem list, else the error.
bool record(ProblemList* problems, FormatError error, FormatError& out) {
    // True tells the caller to carry on, with out untouched. False means out now holds the error
    // and the caller must return it.
    if (problems) {
        problems->push_back(std::move(error));
        return true;
    }
    out = std::move(error);
    return false;
}

// The page at `offset` must be page-aligned and lie before `end`.
std::optional<FormatError> check_page_position(const char* what, uint64_t offset, uint64_t end,
                                               const FormatGeometry& geometry) {
    if (offset % geometry.page_size != 0) return FormatError::not_page_aligned(what, offset);
    // The first test keeps the addition from wrapping: with 512-byte pages, offset
    // 0xFFFFFFFFFFFFFE00 is aligned, yet adding 512 gives 0 and would pass the second test. A page
    // that stops exactly at end is accepted.
    if (offset > UINT64_MAX - geometry.page_size || offset + geometry.page_size > end)
        return FormatError::outside_file(what, offset, end);
    return std::nullopt;
}

}  // namespace

const FormatGeometry* geometry_for_version(uint16_t version) {
    if (version == 23) return &kGeometryV23;
    if (version == 36) return &kGeometryV36;
    return nullptr;
}

// file_length is the size of the whole file, while bytes needs to hold only its beginning. A null
// problems pointer selects strict parsing. In lenient mode a later fatal fault still returns an
// error, and problems recorded before it stay in the list.
[[nodiscard]] FormatResult<PstHeader> parse_pst_header(std::span<const uint8_t> bytes, uint64_t file_length,
                                         ProblemList* problems) {
    // Signature.
    if (bytes.size() < 4 || bytes[0] != 0x21 || bytes[1] != 0x42 || bytes[2] != 0x44 || bytes[3] != 0x4E)
        return std::unexpected(FormatError::not_pst());
    // Length.
    if (bytes.size() < kPstHeaderSize) return std::unexpected(FormatError::header_too_short(bytes.size()));
    // A longer buffer is cut to the header, so the fixed offsets below are read from the same
    // range whatever the caller passed.
    bytes = bytes.first(kPstHeaderSize);

    PstHeader h;
    // Client.
    const uint16_t client = read_u16_le(bytes, kOffClient);
    if (client == kClientOst) {
        h.is_ost = true;
    } else if (client != kClientPst) {
        return std::unexpected(FormatError::bad_client_signature(client));
    }
    // Version.
    const uint16_t version = read_u16_le(bytes, kOffVersion);
    // Tested before the geometry lookup, which returns null for 14 and 15 too and would give them
    // the general version error.
    if (version == 14 || version == 15) return std::unexpected(FormatError::ansi_not_supported(version));
    const FormatGeometry* geometry = geometry_for_version(version);
    if (!geometry) return std::unexpected(FormatError::unsupported_version(version));

    FormatError error;
    // CRCs.
    const uint32_t stored_partial = read_u32_le(bytes, kOffCrcPartial);
    const uint32_t computed_partial = update_crc32(0, bytes.subspan(kCrcStart, kCrcPartialLength));
    if (stored_partial != computed_partial &&
        !record(problems, FormatError::header_crc_mismatch(HeaderCrcKind::Partial, stored_partial, computed_partial),
                error))
        return std::unexpected(std::move(error));
    const uint32_t stored_full = read_u32_le(bytes, kOffCrcFull);
    const uint32_t computed_full = update_crc32(0, bytes.subspan(kCrcStart, kCrcFullLength));
    if (stored_full != computed_full &&
        !record(problems, FormatError::header_crc_mismatch(HeaderCrcKind::Full, stored_full, computed_full), error))
        return std::unexpected(std::move(error));
    // Sentinel.
    const uint8_t sentinel = read_u8(bytes, kOffSentinel);
    if (sentinel != 0x80 && !record(problems, FormatError::bad_sentinel(sentinel), error))
        return std::unexpected(std::move(error));
    // Encoding method.
    const uint8_t crypt = read_u8(bytes, kOffCryptMethod);
    const std::optional<CryptMethod> method = crypt_method_from_byte(crypt);
    // Fatal even in lenient mode, since there would be no method to store in crypt_method.
    if (!method) return std::unexpected(FormatError::unsupported_encoding(crypt));
    // Allocation map status.
    const uint8_t amap_valid = read_u8(bytes, kOffAMapValid);
    if (amap_valid > 2) return std::unexpected(FormatError::bad_amap_status(amap_valid));
    // Declared end.
    const uint64_t declared_eof = read_u64_le(bytes, kOffFileEof);
    // With 1000 bytes declared and 800 real, lenient parsing lowers end to 800 and leaves no
    // trailing bytes. With 800 declared and 1000 real, end stays 800 and 200 bytes count as
    // trailing.
    uint64_t end = declared_eof;
    if (declared_eof > file_length) {
        if (!record(problems, FormatError::file_truncated(declared_eof, file_length), error))
            return std::unexpected(std::move(error));
        end = file_length;
    }
    // Root pages.
    h.node_btree_root = {read_u64_le(bytes, kOffNbtBid), read_u64_le(bytes, kOffNbtIb)};
    h.block_btree_root = {read_u64_le(bytes, kOffBbtBid), read_u64_le(bytes, kOffBbtIb)};
    if (auto e = check_page_position("node B-tree root page", h.node_btree_root.ib, end, *geometry))
        return std::unexpected(std::move(*e));
    if (auto e = check_page_position("block B-tree root page", h.block_btree_root.ib, end, *geometry))
        return std::unexpected(std::move(*e));
    // Last allocation map page.
    h.last_amap_offset = read_u64_le(bytes, kOffAMapLast);
    // Unlike the two root pages, a misplaced page here can be recorded and passed over.
    // last_amap_offset then keeps the value as read, so lenient callers must not assume it lies
    // inside the file.
    if (auto e = check_page_position("last allocation map page", h.last_amap_offset, end, *geometry)) {
        if (!record(problems, std::move(*e), error)) return std::unexpected(std::move(error));
    }
    // The rest of the header.
    for (std::size_t i = 0; i < h.nid_counters.size(); ++i)
        h.nid_counters[i] = read_u32_le(bytes, kOffNidCounters + 4 * i);
    h.next_page_bid = read_u64_le(bytes, kOffNextPageBid);
    h.next_block_bid = read_u64_le(bytes, kOffNextBlockBid);
    // Cannot wrap below zero, because end was lowered to file_length if it was larger.
    h.trailing_bytes = file_length - end;
    h.file_eof = end;
    h.amap_free_bytes = read_u64_le(bytes, kOffAMapFree);
    h.pmap_free_bytes = read_u64_le(bytes, kOffPMapFree);
    h.amap_valid = amap_valid;
    h.geometry = *geometry;
    h.unique = read_u32_le(bytes, kOffUnique);
    h.version = version;
    h.client_version = read_u16_le(bytes, kOffClientVersion);
    h.platform_create = read_u8(bytes, kOffPlatformCreate);
    h.platform_access = read_u8(bytes, kOffPlatformAccess);
    h.crypt_method = *method;
    return h;
}

[[nodiscard]] FormatResult<PstHeader> parse_pst_header_strict(std::span<const uint8_t> bytes, uint64_t file_length) {
    return parse_pst_header(bytes, file_length, nullptr);
}

// A returned header may come with recorded problems, so success alone does not mean that the
// checks all passed.
[[nodiscard]] FormatResult<PstHeader> parse_pst_header_lenient(std::span<const uint8_t> bytes, uint64_t file_length,
                                                 ProblemList& problems) {
    return parse_pst_header(bytes, file_length, &problems);
}

}  // namespace kelvane
