#pragma once
// Renumbering of named properties for an output store. Property IDs 0x8000
// and above are indexes into the source's name-to-ID map; a message copied
// into another store must carry the IDs that the output's map gives the same
// names. The caller supplies the mapping as a NamedIdRemap.
#include <cstdint>
#include <functional>

#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

// Given a named property ID (always 0x8000 or above), the ID to use in the
// output, or the caller's refusal. The callable holds whatever context the
// caller chose; it is called once per occurrence, without caching.
using NamedIdRemap = std::function<WriterResult<uint16_t>(uint16_t prop_id)>;

// The first named property ID.
inline constexpr uint16_t kFirstNamedPropertyId = 0x8000;

inline constexpr bool is_named_property_id(uint16_t prop_id) { return prop_id >= kFirstNamedPropertyId; }

// A column tag ((ID << 16) | type) with its named ID renumbered: tags whose ID
// is below 0x8000 come back unchanged without a call; otherwise the remap's
// answer replaces the ID and the type stays. The remap's error is returned
// unchanged.
[[nodiscard]] WriterResult<uint32_t> remap_column_tag(uint32_t tag, const NamedIdRemap& remap);

}  // namespace kelvane
