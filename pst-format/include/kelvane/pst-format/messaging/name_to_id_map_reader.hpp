#pragma once
// Reading a store's name-to-ID map (node 0x61, [MS-PST] 2.4.7) into a
// NameToIdMap: the bucket count, the GUID stream, the entry stream and the
// string stream of its property context.
//
// Strict reading stops at the first problem. Lenient reading records the
// problems that leave a usable map (a missing bucket count, an unusable GUID
// or string stream, a record naming a GUID or string that is not there) and
// goes on; the others fail in both modes.
#include <cstdint>
#include <vector>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/header.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {

inline constexpr const char* kNameToIdMapLabel = "name-to-ID map";


// The bucket count of a map whose count is missing or unusable.
inline constexpr uint32_t kDefaultNameIdBucketCount = 251;
// Property indexes run from 0 to 0x7FFE and no two entries share one, so a
// valid map holds at most this many entries.
inline constexpr uint32_t kMaxNameIdEntries = 0x7FFF;

struct NameToIdMapRead {
    NameToIdMap map;
    ProblemList problems;  // lenient reads only, in the order met
};

[[nodiscard]] FormatResult<NameToIdMapRead> read_name_to_id_map(const PstFile& file, bool lenient);
[[nodiscard]] FormatResult<NameToIdMap> read_name_to_id_map_strict(const PstFile& file);

// The value of property `prop_id` of an opened property-context node: empty
// when absent or when its HNID is 0, its inline bytes, or what its HNID
// resolves to (the heap item, or the subnode's whole stream). The stored type
// is not compared.
[[nodiscard]] FormatResult<std::vector<uint8_t>> read_pc_property_value(const NodePropertyContext& node, uint16_t prop_id);

}  // namespace kelvane
