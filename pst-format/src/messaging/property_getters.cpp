/*
 * Reads single properties from an open property context and converts them to integers, times,
 * flags, text or raw bytes. get_property_value returns owned bytes and get_property_view borrows
 * them where it can; both handle values stored inline, in the heap or in a subnode, and the typed
 * getters build on them. Required getters turn an absent property into a missing_property error,
 * while optional ones return an empty optional. A stored type other than the requested one is an
 * error, except in get_optional_text, which looks at the type first.
 */
#include "kelvane/pst-format/messaging/property_getters.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"

namespace kelvane {
namespace {

[[nodiscard]] FormatResult<std::vector<uint8_t>> get_required(const NodePropertyContext& node, uint16_t prop_id,
                                                uint16_t prop_type) {
    KV_TRY_ASSIGN(auto value, get_property_value(node, prop_id, prop_type));
    if (!value) return std::unexpected(FormatError::missing_property(node.nid, prop_id));
    return std::move(*value);
}

}  // namespace

// An absent property gives an empty optional, while one that is present without data gives an
// empty vector, so callers can tell the two apart. The result owns its bytes and does not depend
// on the node afterwards.
[[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> get_property_value(const NodePropertyContext& node,
                                                                      uint16_t prop_id, uint16_t prop_type) {
    using Value = std::optional<std::vector<uint8_t>>;
    const PropertyEntry* found = node.properties.find(prop_id);
    if (!found) return Value{};
    const PropertyEntry& entry = *found;
    if (entry.prop_type != prop_type) {
        return std::unexpected(FormatError::bad_property(
            node.nid, prop_id, fmt::format("type 0x{:04X}, expected 0x{:04X}", entry.prop_type, prop_type)));
    }
    const StoredValue stored = take_inline_property_value(entry);
    if (stored.is_inline()) {
        const auto bytes = stored.bytes();
        return Value{std::vector<uint8_t>(bytes.begin(), bytes.end())};
    }
    const SubnodeBinding binding{node.subnodes, *node.file};
    auto resolved = read_hnid_value(node.heap, stored.hnid(),
                                    [&binding](uint32_t nid) { return read_subnode_data(binding, nid); });
    if (!resolved) return std::unexpected(wrap_in_node(std::move(resolved).error(), node.nid));
    // The property exists but its reference leads to no data, so it still counts as present.
    if (!*resolved) return Value{std::vector<uint8_t>{}};
    return Value{std::move(**resolved)};
}

// Borrows inline and heap values instead of copying them. The span points into either scratch or
// the node's heap, so both must outlive it, and scratch must not be reused for another property
// while the span is in use.
[[nodiscard]] FormatResult<std::optional<std::span<const uint8_t>>> get_property_view(
    const NodePropertyContext& node, uint16_t prop_id, uint16_t prop_type, PropertyViewScratch& scratch) {
    using View = std::optional<std::span<const uint8_t>>;
    const PropertyEntry* found = node.properties.find(prop_id);
    // Held in scratch rather than in a local, so that an inline span stays valid after the return.
    if (found) scratch.stored = take_inline_property_value(*found);
    if (!found || found->prop_type != prop_type || hnid_is_subnode(scratch.stored.hnid())) {
        // Absent, of another type (the error), or kept in a subnode: as
        // get_property_value answers.
        KV_TRY_ASSIGN(auto value, get_property_value(node, prop_id, prop_type));
        // Only absence gets this far as an empty value; a type mismatch has already returned as an
        // error.
        if (!value) return View{};
        scratch.data = std::move(*value);
        return View{std::span<const uint8_t>(scratch.data)};
    }
    if (scratch.stored.is_inline()) return View{scratch.stored.bytes()};
    // A zero reference means present but empty: the optional is set and its span has no bytes.
    if (scratch.stored.hnid() == 0) return View{std::span<const uint8_t>()};
    auto item = resolve_heap_id(node.heap, scratch.stored.hnid());
    if (!item) return std::unexpected(wrap_in_node(std::move(item).error(), node.nid));
    return View{*item};
}

[[nodiscard]] FormatResult<int32_t> get_required_i32(const NodePropertyContext& node, uint16_t prop_id) {
    PropertyViewScratch scratch;
    KV_TRY_ASSIGN(const auto bytes, get_property_view(node, prop_id, kPtLong, scratch));
    if (!bytes) return std::unexpected(FormatError::missing_property(node.nid, prop_id));
    // A wrong size is an internal fault here, whereas get_optional_long treats it as no value.
    internal_check(bytes->size() == 4, "inline PT_LONG is 4 bytes");
    // The 32 bits are reinterpreted as signed, so 0xFFFFFFFF becomes -1.
    return static_cast<int32_t>(read_u32_le(*bytes, 0));
}

[[nodiscard]] FormatResult<std::string> get_display_name(const NodePropertyContext& node) {
    KV_TRY_ASSIGN(auto bytes, get_required(node, kPidTagDisplayName, kPtUnicode));
    return decode_utf16le(node.nid, kPidTagDisplayName, bytes);
}

[[nodiscard]] FormatResult<bool> get_subfolders_flag(const NodePropertyContext& node) {
    PropertyViewScratch scratch;
    KV_TRY_ASSIGN(const auto bytes, get_property_view(node, kPidTagSubfolders, kPtBoolean, scratch));
    if (!bytes) return std::unexpected(FormatError::missing_property(node.nid, kPidTagSubfolders));
    internal_check(bytes->size() == 1, "inline PT_BOOLEAN is 1 byte");
    return (*bytes)[0] != 0;
}

[[nodiscard]] FormatResult<std::optional<uint32_t>> get_optional_long(const NodePropertyContext& node, uint16_t prop_id) {
    PropertyViewScratch scratch;
    KV_TRY_ASSIGN(const auto value, get_property_view(node, prop_id, kPtLong, scratch));
    // A value of another size is treated as absent, but a wrong stored type has already returned
    // as an error.
    if (!value || value->size() != 4) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{read_u32_le(*value, 0)};
}

[[nodiscard]] FormatResult<std::optional<uint64_t>> get_optional_time(const NodePropertyContext& node, uint16_t prop_id) {
    PropertyViewScratch scratch;
    KV_TRY_ASSIGN(const auto value, get_property_view(node, prop_id, kPtSysTime, scratch));
    if (!value || value->size() != 8) return std::optional<uint64_t>{};
    const uint64_t time = load_u64_le(value->data());
    // Zero counts as no time, which lets callers fall back to another time property.
    if (time == 0) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{time};
}

// Takes the type from the entry and asks for exactly that, so text of either string type is read
// and a property of any other type counts as absent. Decoding is lossy, so malformed characters do
// not raise an error.
[[nodiscard]] FormatResult<std::optional<std::string>> get_optional_text(const NodePropertyContext& node, uint16_t prop_id) {
    const PropertyEntry* entry = node.properties.find(prop_id);
    if (!entry || (entry->prop_type != kPtUnicode && entry->prop_type != kPtString8)) return std::optional<std::string>{};
    const uint16_t type = entry->prop_type;
    PropertyViewScratch scratch;
    KV_TRY_ASSIGN(const auto bytes, get_property_view(node, prop_id, type, scratch));
    if (!bytes) return std::optional<std::string>{};
    std::string out;
    if (type == kPtUnicode) {
        out = decode_utf16le_lossy(*bytes);
    } else {
        append_utf8_lossy(out, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    // Text that is empty or consists only of NULs counts as absent: "a\0\0" gives "a", while "\0"
    // gives no value. A returned string is therefore never empty.
    if (out.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(out)};
}

[[nodiscard]] FormatResult<std::vector<uint8_t>> get_required_binary(const NodePropertyContext& node, uint16_t prop_id) {
    return get_required(node, prop_id, kPtBinary);
}

}  // namespace kelvane
