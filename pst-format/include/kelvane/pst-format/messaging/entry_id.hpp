#pragma once
// Entry IDs that name nodes of this store, and count properties: the checked
// decoders the message store and the folder checks use.
#include <cstdint>
#include <span>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"

namespace kelvane {

// A 24-byte [MS-PST] EntryID: four zero flag bytes, the store's 16-byte record
// key as provider UID, then the NID (little-endian, returned unchecked).
// Failures are BadEntryId (PST-M004) for `prop_id`.
[[nodiscard]] FormatResult<NodeId> parse_entry_id(uint16_t prop_id, std::span<const uint8_t> entry_id,
                                      std::span<const uint8_t> record_key);

// A PT_LONG count: zero or more is the count; a negative value fails with
// BadProperty (PST-M003) "negative count {}".
[[nodiscard]] FormatResult<uint64_t> check_count_property(uint32_t nid, uint16_t prop_id, int32_t value);

}  // namespace kelvane
