/*
 * Renumbers a table column tag whose property ID is 0x8000 or higher through the given remap,
 * keeping its type half.
 */
#include "kelvane/pst-writer/logical/named_id_remap.hpp"

#include "kelvane/pst-format/result.hpp"

namespace kelvane {

[[nodiscard]] WriterResult<uint32_t> remap_column_tag(uint32_t tag, const NamedIdRemap& remap) {
    if ((tag & 0x80000000u) == 0) return tag;
    KV_TRY_ASSIGN(const auto id, remap(static_cast<uint16_t>(tag >> 16)));
    return (static_cast<uint32_t>(id) << 16) | (tag & 0xFFFFu);
}

}  // namespace kelvane
