#pragma once
// The frame that the store builder, the folder writer and the message writer
// share: the build context with its node list and counters, the store entry
// ID and table rows from property lists. The encoding of a property list as
// a node and the content size of an encoded node are logical/property_node.hpp.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-writer/logical/property_node.hpp"
#include "kelvane/pst-writer/ltp/chunk_spill.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

using RecordKey = std::array<uint8_t, 16>;

// Folder indexes 0x401..0x404 are the special folders (NIDs 0x8022, 0x8042,
// 0x8062, 0x8082); user folders follow. Messages start at NID 0x200024.
inline constexpr uint32_t kFirstUserFolderIndex = 0x405;
inline constexpr uint32_t kFirstMessageIndex = 0x10001;

// The state of one build: every node made so far (in production order), the
// record key, and the counters. The counters only grow. A node of `nodes`
// built into a spill has its spilled chunks listed in `spilled` under its
// NID (those chunks are empty in the node).
struct StoreBuildContext {
    std::vector<OutputNode> nodes;
    std::vector<std::pair<NodeId, std::vector<SpilledChunk>>> spilled;
    RecordKey record_key{};
    uint32_t next_folder_index = kFirstUserFolderIndex;
    uint32_t next_message_index = kFirstMessageIndex;
    uint32_t row_version = 0;

    explicit StoreBuildContext(const RecordKey& key) : record_key(key) {}

    // NID (index << 5) | 0x02 of the next user folder.
    uint32_t take_folder_nid() { return (next_folder_index++ << 5) | 0x02; }
    // NID (index << 5) | 0x04 of the next message.
    uint32_t take_message_nid() { return (next_message_index++ << 5) | 0x04; }
    // The counter is increased first; the new value is the row's version.
    uint32_t take_row_version() { return ++row_version; }
};

// The 24-byte store entry ID: four zero flag bytes, the record key, the NID
// (little-endian).
std::vector<uint8_t> make_entry_id(const RecordKey& record_key, uint32_t nid);

// The properties by full tag ((ID << 16) | type); the builder's lists never
// hold a tag twice (the first one is kept).
std::map<uint32_t, const LogicalProperty*> index_properties_by_tag(std::span<const LogicalProperty> properties);

// One table row over `columns`: PidTagLtpRowId and PidTagLtpRowVer hold the
// row ID and version; every other cell holds a copy of the value of the
// property with exactly that tag, or is absent. The row's ID is `row_id`.
LogicalRow build_row_cells(std::span<const uint32_t> columns, uint32_t row_id, uint32_t row_version,
                           std::span<const LogicalProperty> properties);

}  // namespace kelvane
