#pragma once
// Reading back a property context that was just encoded: its heap blocks and
// its own subnode list, as the writer produced them.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

struct PropertyMapValue {
    uint16_t prop_type = 0;
    std::vector<uint8_t> value;

    friend bool operator==(const PropertyMapValue&, const PropertyMapValue&) = default;
};

// Property ID -> type and value, ascending by ID.
using PropertyMap = std::map<uint16_t, PropertyMapValue>;

// The data of the first subnode of the list (top level only) with this NID,
// its chunks joined; PST-L006 "no such subnode" when the list has none.
[[nodiscard]] FormatResult<std::vector<uint8_t>> read_listed_subnode_data(std::span<const SubnodeSpec> subnodes, uint32_t nid);

// The property context in `data` (heap blocks of 512-byte-page layout) with
// every value resolved: inline values as stored, heap items copied, value
// subnodes looked up in `subnodes` (top level, first match), HNID 0 as an
// empty value. No value budget applies. Reading errors come back as Format,
// with their own codes.
[[nodiscard]] WriterResult<PropertyMap> read_property_map(std::span<const std::vector<uint8_t>> data,
                                            std::span<const SubnodeSpec> subnodes);

}  // namespace kelvane
