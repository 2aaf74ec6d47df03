#pragma once
// Property types by their [MS-OXCDATA] codes, property tags, and the widths
// with which the fixed-size types are stored in property and table contexts
// ([MS-PST] 2.3.3.3 and 2.3.4.4.1).
#include <cstdint>

namespace kelvane {

// A property tag: (property ID << 16) | property type, as table columns and
// callers name properties.
using PropertyTag = uint32_t;
inline constexpr PropertyTag make_property_tag(uint16_t prop_id, uint16_t prop_type) {
    return (static_cast<uint32_t>(prop_id) << 16) | prop_type;
}
inline constexpr uint16_t property_tag_id(PropertyTag tag) { return static_cast<uint16_t>(tag >> 16); }
inline constexpr uint16_t property_tag_type(PropertyTag tag) { return static_cast<uint16_t>(tag & 0xFFFF); }

inline constexpr uint16_t kPtShort = 0x0002;
inline constexpr uint16_t kPtLong = 0x0003;
inline constexpr uint16_t kPtFloat = 0x0004;
inline constexpr uint16_t kPtDouble = 0x0005;
inline constexpr uint16_t kPtCurrency = 0x0006;
inline constexpr uint16_t kPtAppTime = 0x0007;
inline constexpr uint16_t kPtError = 0x000A;
inline constexpr uint16_t kPtBoolean = 0x000B;
inline constexpr uint16_t kPtObject = 0x000D;
inline constexpr uint16_t kPtI8 = 0x0014;
inline constexpr uint16_t kPtString8 = 0x001E;
inline constexpr uint16_t kPtUnicode = 0x001F;
inline constexpr uint16_t kPtSysTime = 0x0040;
inline constexpr uint16_t kPtClsid = 0x0048;
inline constexpr uint16_t kPtBinary = 0x0102;
// The flag of the multi-valued types.
inline constexpr uint16_t kPtMultipleFlag = 0x1000;
inline constexpr uint16_t kPtMultipleLong = kPtMultipleFlag | kPtLong;

// The types a property context keeps inside its 4-byte value field
// (PT_SHORT, PT_LONG, PT_FLOAT, PT_ERROR, PT_BOOLEAN): their width; 0 for
// every other type.
inline constexpr uint32_t inline_property_width(uint16_t prop_type) {
    switch (prop_type) {
        case kPtShort: return 2;
        case kPtLong:
        case kPtFloat:
        case kPtError: return 4;
        case kPtBoolean: return 1;
        default: return 0;
    }
}
inline constexpr bool is_inline_property_type(uint16_t prop_type) { return inline_property_width(prop_type) != 0; }

// The 8-byte types (PT_DOUBLE, PT_CURRENCY, PT_APPTIME, PT_I8, PT_SYSTIME),
// kept in the heap by a property context and in the row by a table context.
inline constexpr bool is_eight_byte_type(uint16_t prop_type) {
    return prop_type == kPtDouble || prop_type == kPtCurrency || prop_type == kPtAppTime || prop_type == kPtI8 ||
           prop_type == kPtSysTime;
}

// The width of a fixed-size type stored in a table row; 0 for the types
// whose row field is an HNID.
inline constexpr uint32_t fixed_value_width(uint16_t prop_type) {
    return is_eight_byte_type(prop_type) ? 8 : inline_property_width(prop_type);
}
inline constexpr bool is_fixed_width_type(uint16_t prop_type) { return fixed_value_width(prop_type) != 0; }

// The width of a table column of this type: its fixed width, or 4 for an
// HNID.
inline constexpr uint32_t table_column_width(uint16_t prop_type) {
    const uint32_t fixed = fixed_value_width(prop_type);
    return fixed != 0 ? fixed : 4;
}

}  // namespace kelvane
