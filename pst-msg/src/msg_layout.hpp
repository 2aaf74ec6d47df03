#pragma once
// Names and fixed values of the .msg layout ([MS-OXMSG] 2.2 and 2.4) shared
// by the writer and the reader. A storage path P ends in "/" ("/" is the
// root message).
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvane/pst-format/catalog/property_types.hpp"

namespace kelvane::msg {

inline constexpr std::string_view kPropertiesStream = "__properties_version1.0";
inline constexpr std::string_view kRecipientPrefix = "__recip_version1.0_#";
inline constexpr std::string_view kAttachmentPrefix = "__attach_version1.0_#";
inline constexpr std::string_view kNameIdStorage = "/__nameid_version1.0";
inline constexpr uint32_t kEmbeddedMessageTag = 0x3701000D;

inline constexpr uint32_t kNameIdGuidStreamTag = 0x00020102;
inline constexpr uint32_t kNameIdEntryStreamTag = 0x00030102;
inline constexpr uint32_t kNameIdStringStreamTag = 0x00040102;
inline constexpr uint32_t kNameIdBuckets = 31;
inline constexpr uint32_t bucket_stream_tag(uint32_t k) { return ((0x1000 + k) << 16) + 0x0102; }

// GUID indexes of the named-property map.
inline constexpr uint16_t kGuidIndexPsMapi = 1;
inline constexpr uint16_t kGuidIndexPublicStrings = 2;
inline constexpr uint16_t kFirstStoredGuidIndex = 3;

inline constexpr uint16_t kFirstNamedId = 0x8000;
inline constexpr size_t kMaxRecipients = 2048;
inline constexpr size_t kMaxAttachments = 2048;
// The deepest embedded message either side accepts: the top-level message
// has depth 0, so 65 levels can be written and read.
inline constexpr uint64_t kMaxNestingDepth = 64;
// Header sizes of the property streams.
inline constexpr size_t kTopHeaderSize = 32;
inline constexpr size_t kEmbeddedHeaderSize = 24;
inline constexpr size_t kSubobjectHeaderSize = 8;

// "{P}__substg1.0_{tag:08X}{suffix}"
inline std::string value_stream_name(std::string_view p, uint32_t tag) {
    return fmt::format("{}__substg1.0_{:08X}", p, tag);
}
inline std::string value_stream_name(std::string_view p, uint32_t tag, uint32_t index) {
    return fmt::format("{}__substg1.0_{:08X}-{:08X}", p, tag, index);
}

inline constexpr uint16_t base_type(uint16_t type) { return type & static_cast<uint16_t>(~kPtMultipleFlag); }

// The width of a fixed-size single-valued type kept in the entry's value
// field; 0 for every other type.
inline constexpr uint32_t fixed_single_width(uint16_t type) { return fixed_value_width(type); }

// The element width of a multi-valued type whose values are concatenated in
// one stream; 0 for the bases with one stream per value.
inline constexpr uint32_t fixed_element_width(uint16_t base) {
    return base == kPtClsid ? 16 : fixed_value_width(base);
}

// The single-valued types whose value always lies in a value stream.
inline constexpr bool is_stream_single_type(uint16_t type) {
    return type == kPtString8 || type == kPtUnicode || type == kPtClsid || type == kPtBinary;
}

}  // namespace kelvane::msg
