#include "kelvane/pst-format/ltp/property_context.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/result.hpp"

#include <cstring>
#include <limits>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ltp/bth.hpp"
#include "kelvane/pst-format/ltp/heap_records.hpp"

namespace kelvane {

StoredValue StoredValue::inline_bytes(std::span<const uint8_t> bytes) {
    internal_check(bytes.size() <= 8, "inline value wider than 8 bytes");
    StoredValue v;
    std::memcpy(v.bytes_, bytes.data(), bytes.size());
    v.size_ = static_cast<uint8_t>(bytes.size());
    return v;
}

[[nodiscard]] FormatResult<PropertyContext> open_property_context(const HeapOnNode& heap) {
    if (heap.client_signature() != 0xBC) {
        return std::unexpected(FormatError::bad_property_context(
            fmt::format("heap client signature 0x{:02X}, expected 0xBC", heap.client_signature())));
    }
    KV_TRY_ASSIGN(const Bth bth, open_bth(heap, heap.user_root(), std::numeric_limits<uint64_t>::max()));
    if (bth.key_size() != 2 || bth.entry_size() != 6) {
        return std::unexpected(FormatError::bad_property_context(
            fmt::format("BTH key/entry sizes {}/{}, expected 2/6", bth.key_size(), bth.entry_size())));
    }
    std::vector<PropertyEntry> entries;
    decode_pc_records(bth, entries);
    // The BTH delivers strictly ascending keys, so the entries are already
    // sorted by ID with one entry per ID.
    return PropertyContext(std::move(entries));
}

StoredValue take_inline_property_value(const PropertyEntry& entry) {
    const uint32_t width = inline_property_width(entry.prop_type);
    if (width == 0) return StoredValue::reference(entry.value);
    const uint8_t le[4] = {static_cast<uint8_t>(entry.value), static_cast<uint8_t>(entry.value >> 8),
                           static_cast<uint8_t>(entry.value >> 16), static_cast<uint8_t>(entry.value >> 24)};
    return StoredValue::inline_bytes(std::span<const uint8_t>(le, width));
}

[[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> read_hnid_value(const HeapOnNode& heap, uint32_t hnid,
                                                                  const SubnodeReader& subnodes) {
    if (hnid == 0) return std::optional<std::vector<uint8_t>>();
    if (!hnid_is_subnode(hnid)) {
        KV_TRY_ASSIGN(const std::span<const uint8_t> item, resolve_heap_id(heap, hnid));
        return std::optional<std::vector<uint8_t>>(std::in_place, item.begin(), item.end());
    }
    // A node read without a subnode reader has no subnodes.
    if (!subnodes) return std::unexpected(FormatError::bad_value_reference(hnid, "no such subnode"));
    KV_TRY_ASSIGN(std::vector<uint8_t> data, subnodes(hnid));
    return std::optional<std::vector<uint8_t>>(std::move(data));
}

}  // namespace kelvane
