#pragma once
// Single properties of a node opened as a property context: one lookup by ID
// and type, and typed getters that make a property required and decode it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"

namespace kelvane {


// The value bytes of property `prop_id`, or nothing when the node lacks it. A
// property stored under another type fails with PST-M003 before any read; a
// stored HNID of 0 gives a present, empty value. Read failures are wrapped
// with the node's NID.
[[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> get_property_value(const NodePropertyContext& node,
                                                                      uint16_t prop_id, uint16_t prop_type);

// Where get_property_view keeps what it cannot show in place.
struct PropertyViewScratch {
    StoredValue stored;         // an inline value's bytes
    std::vector<uint8_t> data;  // a value kept in a subnode
};

// get_property_value's answer as a view, with the same errors: an inline
// value's bytes and a value kept in a subnode are held in `scratch`, a heap
// item is shown where the node's heap holds it. The view lasts while the node
// and `scratch` do and `scratch` is not used again.
[[nodiscard]] FormatResult<std::optional<std::span<const uint8_t>>> get_property_view(
    const NodePropertyContext& node, uint16_t prop_id, uint16_t prop_type, PropertyViewScratch& scratch);

// A required PT_LONG, as stored (negative values are returned as they are).
[[nodiscard]] FormatResult<int32_t> get_required_i32(const NodePropertyContext& node, uint16_t prop_id);
// Required PidTagDisplayName as PT_UNICODE, decoded strictly.
[[nodiscard]] FormatResult<std::string> get_display_name(const NodePropertyContext& node);
// Required PidTagSubfolders as PT_BOOLEAN: true when its byte is non-zero.
[[nodiscard]] FormatResult<bool> get_subfolders_flag(const NodePropertyContext& node);
// An optional PT_LONG: nothing when absent or not exactly 4 bytes long.
[[nodiscard]] FormatResult<std::optional<uint32_t>> get_optional_long(const NodePropertyContext& node, uint16_t prop_id);
// An optional PT_SYSTIME as a FILETIME: nothing when absent, not exactly 8
// bytes long, or zero.
[[nodiscard]] FormatResult<std::optional<uint64_t>> get_optional_time(const NodePropertyContext& node, uint16_t prop_id);
// An optional text by its stored type: PT_UNICODE decoded from UTF-16LE,
// PT_STRING8 taken as UTF-8, both lossily, trailing U+0000 removed; nothing
// when absent, empty then, or stored with any other type.
[[nodiscard]] FormatResult<std::optional<std::string>> get_optional_text(const NodePropertyContext& node, uint16_t prop_id);
// A required PT_BINARY, as stored, of any length.
[[nodiscard]] FormatResult<std::vector<uint8_t>> get_required_binary(const NodePropertyContext& node, uint16_t prop_id);

}  // namespace kelvane
