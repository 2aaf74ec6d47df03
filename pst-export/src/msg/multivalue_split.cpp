/*
 * Cuts the packed bytes of a multi-valued property into one span per value, without copying. The
 * base type's element size picks the path: fixed-size values are sliced evenly, the others are
 * located through a count and a table of offsets at the front. The spans point into the caller's
 * buffer, which must outlive them. Lengths, counts or offsets that do not fit come back as error
 * text.
 */
#include "kelvane/pst-export/msg/multivalue_split.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {

std::size_t multivalue_element_size(uint16_t prop_type) {
    // The flag is masked off first, so 0x1003 is looked up as 0x0003 and gives 4. A result of 0
    // means variable size.
    switch (static_cast<uint16_t>(prop_type & ~kPtMultipleFlag)) {
        case kPtShort: return 2;
        case kPtLong:
        case kPtFloat:
        case kPtError: return 4;
        case kPtDouble:
        case kPtCurrency:
        case kPtAppTime:
        case kPtI8:
        case kPtSysTime: return 8;
        case kPtBoolean: return 1;
        case kPtClsid: return 16;
        default: return 0;
    }
}

std::expected<std::vector<std::span<const uint8_t>>, std::string> split_multivalue_property(
    uint16_t prop_type, std::span<const uint8_t> value) {
    std::vector<std::span<const uint8_t>> elements;
    const std::size_t length = value.size();
    if (const std::size_t size = multivalue_element_size(prop_type); size != 0) {
        if (length % size != 0)
            return std::unexpected(fmt::format("{} bytes is not a multiple of {}", length, size));
        elements.reserve(length / size);
        for (std::size_t at = 0; at < length; at += size) elements.push_back(value.subspan(at, size));
        return elements;
    }
    if (length == 0) return elements;
    if (length < 4) return std::unexpected(std::string("offset table runs past the value"));
    const uint32_t count = read_u32_le(value, 0);
    // Every offset takes 4 bytes, so the count is bounded by the value itself
    // before anything is reserved.
    if (count > length / 4) return std::unexpected(fmt::format("{} values in {} bytes", count, length));
    std::vector<uint64_t> bounds;
    bounds.reserve(static_cast<std::size_t>(count) + 1);
    for (uint32_t i = 0; i < count; ++i) {
        // The count check ignores the count's own 4 bytes, so this one is still needed: 2 values
        // in 8 bytes pass there, but the second offset would end at 12.
        const uint64_t at = 4 + uint64_t{4} * i;
        if (at + 4 > length) return std::unexpected(std::string("offset table runs past the value"));
        bounds.push_back(read_u32_le(value, static_cast<std::size_t>(at)));
    }
    // The length closes the last value: offsets 12 and 15 in 20 bytes give 12..15 and 15..20.
    bounds.push_back(length);
    elements.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t start = bounds[i], end = bounds[i + 1];
        // Equal bounds are allowed and give an empty value.
        if (end < start || start > length || end > length)
            return std::unexpected(fmt::format("value at {}..{} outside {} bytes", start, end, length));
        elements.push_back(value.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return elements;
}

}  // namespace kelvane
