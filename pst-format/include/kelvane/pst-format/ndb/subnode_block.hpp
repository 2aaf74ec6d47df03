#pragma once
// The blocks of one subnode tree of [MS-PST]: an SLBLOCK (cLevel 0) whose
// SLENTRYs name subnodes, or an SIBLOCK (cLevel 1) whose SIENTRYs point to
// SLBLOCKs. Reading one tree yields its subnodes as a map ordered by NID; the
// trees nested below its entries are not followed here.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"

namespace kelvane {

// One checked SLBLOCK or SIBLOCK: its level and its data, whose entries of
// entry_size() bytes start at offset 8.
struct SubnodeBlock {
    uint8_t level = 0;
    uint16_t count = 0;
    std::vector<uint8_t> data;

    std::size_t entry_size() const { return level == 0 ? 24 : 16; }
    std::span<const uint8_t> entry(std::size_t i) const;
};

// PST-N017 for `bid` at the first pair of NIDs that does not strictly ascend.
[[nodiscard]] FormatStatus check_nids_ascending(BlockId bid, std::span<const uint64_t> nids);

// Adds the SLENTRYs of the SLBLOCK `bid` to `map`: NIDs strictly ascending and
// within [lower, upper) (no upper bound when `upper` is empty), the map at
// most max_subnodes entries.
[[nodiscard]] FormatStatus add_slentries(const PstFile& file, BlockId bid, const SubnodeBlock& block, uint64_t lower,
                                         std::optional<uint64_t> upper, SubnodeMap& map);

// The subnodes of the one tree under `bid` (the bidSub of a node or subnode;
// not 0, which callers test themselves).
[[nodiscard]] FormatResult<SubnodeMap> read_subnode_entries(const PstFile& file, BlockId bid);

}  // namespace kelvane
