#pragma once
// Building the property lists of a new store's nodes and rows: values in the
// form the property and table context writers take them.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

// Appends properties in order. Texts are UTF-8 and are stored as UTF-16LE
// without terminator; a text that is not well-formed UTF-8 is refused
// (PST-X004 "property 0x{:04X}: text is not valid UTF-8"), and the first such
// refusal is what take() returns.
class PropertyListBuilder {
public:
    PropertyListBuilder& text(uint16_t id, std::string_view utf8);
    PropertyListBuilder& long_value(uint16_t id, uint32_t value);
    PropertyListBuilder& boolean(uint16_t id, bool value);
    PropertyListBuilder& systime(uint16_t id, uint64_t filetime);
    PropertyListBuilder& binary(uint16_t id, std::span<const uint8_t> bytes);
    PropertyListBuilder& binary(uint16_t id, std::vector<uint8_t>&& bytes);

    [[nodiscard]] WriterResult<std::vector<LogicalProperty>> take() &&;

private:
    std::vector<LogicalProperty> properties_;
    std::optional<WriterError> error_;
};

}  // namespace kelvane
