/*
 * Collects typed properties through chained calls, turning each value into the bytes to be stored,
 * with integers in little-endian order. The list keeps call order and is neither sorted nor
 * checked for duplicate IDs. Only text can fail, and that error waits in the builder until the
 * list is taken.
 */
#include "kelvane/pst-writer/store/property_list.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {

PropertyListBuilder& PropertyListBuilder::text(uint16_t id, std::string_view utf8) {
    // Once a text has failed, later ones are skipped, so the first error is the one reported.
    if (error_) return *this;
    auto encoded = encode_utf16le(utf8);
    if (!encoded) {
        error_ = WriterError::invalid_input(fmt::format("property 0x{:04X}: text is not valid UTF-8", id));
        return *this;
    }
    properties_.push_back(LogicalProperty{std::move(*encoded), id, kPtUnicode});
    return *this;
}

PropertyListBuilder& PropertyListBuilder::long_value(uint16_t id, uint32_t value) {
    properties_.push_back(LogicalProperty{u32_le_bytes(value), id, kPtLong});
    return *this;
}

PropertyListBuilder& PropertyListBuilder::boolean(uint16_t id, bool value) {
    properties_.push_back(LogicalProperty{{static_cast<uint8_t>(value ? 1 : 0)}, id, kPtBoolean});
    return *this;
}

PropertyListBuilder& PropertyListBuilder::systime(uint16_t id, uint64_t filetime) {
    std::vector<uint8_t> v(8);
    // Lowest byte first: 0x0102 becomes 02 01, then six zero bytes.
    for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(filetime >> (8 * i));
    properties_.push_back(LogicalProperty{std::move(v), id, kPtSysTime});
    return *this;
}

PropertyListBuilder& PropertyListBuilder::binary(uint16_t id, std::span<const uint8_t> bytes) {
    properties_.push_back(LogicalProperty{std::vector<uint8_t>(bytes.begin(), bytes.end()), id, kPtBinary});
    return *this;
}

PropertyListBuilder& PropertyListBuilder::binary(uint16_t id, std::vector<uint8_t>&& bytes) {
    properties_.push_back(LogicalProperty{std::move(bytes), id, kPtBinary});
    return *this;
}

// Callable only on an rvalue, as it empties the builder. A stored error wins over properties added
// before or after it.
WriterResult<std::vector<LogicalProperty>> PropertyListBuilder::take() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(properties_);
}

}  // namespace kelvane
