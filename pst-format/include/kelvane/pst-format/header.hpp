#pragma once
// The 564-byte Unicode file header of [MS-PST] (HEADER, section 2.2.2.6) and
// the layout constants of the two Unicode variants that follow from its
// version: 23 (512-byte pages) and 36 (4 KiB pages).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-format/catalog/geometry.hpp"
#include "kelvane/pst-format/encoding.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"

namespace kelvane {

// The problems a lenient read passes over, in the order met; owned by the
// caller of the read.
using ProblemList = std::vector<FormatError>;

// The geometry of a format version (wVer), or nullptr for any other value.
const FormatGeometry* geometry_for_version(uint16_t version);

// A BREF: a BID and a file offset.
struct BlockRef {
    BlockId bid = 0;
    uint64_t ib = 0;

    friend bool operator==(const BlockRef&, const BlockRef&) = default;
};

inline constexpr std::size_t kPstHeaderSize = 564;

struct PstHeader {
    std::array<uint32_t, 32> nid_counters{};  // rgnid, in file order
    uint64_t next_page_bid = 0;               // bidNextP
    uint64_t next_block_bid = 0;              // bidNextB
    uint64_t trailing_bytes = 0;              // file length - file_eof
    uint64_t file_eof = 0;                    // ibFileEof, or the file length after a lenient parse of a short file
    uint64_t last_amap_offset = 0;            // ibAMapLast
    uint64_t amap_free_bytes = 0;             // cbAMapFree
    uint64_t pmap_free_bytes = 0;             // cbPMapFree
    BlockRef node_btree_root;                 // BREFNBT
    BlockRef block_btree_root;                // BREFBBT
    uint8_t amap_valid = 0;                   // fAMapValid
    FormatGeometry geometry = kGeometryV23;
    uint32_t unique = 0;  // dwUnique
    uint16_t version = 0;         // wVer
    uint16_t client_version = 0;  // wVerClient
    uint8_t platform_create = 0;
    uint8_t platform_access = 0;
    CryptMethod crypt_method = CryptMethod::none;
    bool is_ost = false;

    friend bool operator==(const PstHeader&, const PstHeader&) = default;
};

// Parses the header from the first min(file length, 564) bytes of the file.
// Without a problem list every problem is the error; with one, the problems
// that can be passed over (header CRCs, sentinel, a file shorter than it
// declares, a misplaced last allocation map page) are appended to it and the
// parse goes on.
[[nodiscard]] FormatResult<PstHeader> parse_pst_header(std::span<const uint8_t> bytes, uint64_t file_length,
                                         ProblemList* problems);
[[nodiscard]] FormatResult<PstHeader> parse_pst_header_strict(std::span<const uint8_t> bytes, uint64_t file_length);
[[nodiscard]] FormatResult<PstHeader> parse_pst_header_lenient(std::span<const uint8_t> bytes, uint64_t file_length,
                                                               ProblemList& problems);

// The signature of [MS-PST] section 5.5 over a file offset and a BID, shared by
// pages and blocks.
constexpr uint16_t compute_signature(uint64_t ib, uint64_t bid) {
    const uint32_t x = static_cast<uint32_t>(ib ^ bid);
    return static_cast<uint16_t>((x >> 16) ^ x);
}

}  // namespace kelvane
