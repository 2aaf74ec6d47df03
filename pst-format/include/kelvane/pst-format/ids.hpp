#pragma once
// Node and block identifiers of [MS-PST].
#include <cstdint>

#include "kelvane/pst-format/catalog/nids.hpp"

namespace kelvane {

// A block ID (BID): 64 bits; bit 0x2 marks an internal block, bit 0x1 is
// reserved and ignored when a block is looked up.
using BlockId = uint64_t;

inline constexpr BlockId kBidReservedBit = 0x1;
inline constexpr BlockId kBidInternalBit = 0x2;

// The BID under which the block map files a block.
constexpr BlockId block_key(BlockId bid) { return bid & ~kBidReservedBit; }
constexpr bool is_internal_bid(BlockId bid) { return (bid & kBidInternalBit) != 0; }

}  // namespace kelvane
