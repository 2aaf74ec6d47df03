#include "kelvane/pst-format/messaging/entry_id.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/le.hpp"

namespace kelvane {

[[nodiscard]] FormatResult<NodeId> parse_entry_id(uint16_t prop_id, std::span<const uint8_t> entry_id,
                                      std::span<const uint8_t> record_key) {
    if (entry_id.size() != 24) {
        return std::unexpected(FormatError::bad_entry_id(prop_id, fmt::format("{} bytes, expected 24", entry_id.size())));
    }
    if (entry_id[0] != 0 || entry_id[1] != 0 || entry_id[2] != 0 || entry_id[3] != 0) {
        return std::unexpected(FormatError::bad_entry_id(prop_id, "flag bytes are not zero"));
    }
    if (record_key.size() != 16 || !std::equal(record_key.begin(), record_key.end(), entry_id.begin() + 4)) {
        return std::unexpected(FormatError::bad_entry_id(prop_id, "provider UID does not match this PST's record key"));
    }
    return read_u32_le(entry_id, 20);
}

[[nodiscard]] FormatResult<uint64_t> check_count_property(uint32_t nid, uint16_t prop_id, int32_t value) {
    if (value < 0) return std::unexpected(FormatError::bad_property(nid, prop_id, fmt::format("negative count {}", value)));
    return static_cast<uint64_t>(value);
}

}  // namespace kelvane
