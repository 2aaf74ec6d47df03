#pragma once
// Node IDs ([MS-PST] 2.2.2.1): the five type bits, the fixed NIDs of a
// message store and its templates, and the NIDs of a folder's tables (they
// share the folder's index and differ in the type bits).
#include <cstdint>

namespace kelvane {

// A node ID (NID): 32 bits, the low five bits give the node type.
using NodeId = uint32_t;

}  // namespace kelvane

namespace kelvane::nid {

// NID types.
inline constexpr uint32_t kTypeHid = 0x00;
inline constexpr uint32_t kTypeInternal = 0x01;
inline constexpr uint32_t kTypeNormalFolder = 0x02;
inline constexpr uint32_t kTypeSearchFolder = 0x03;
inline constexpr uint32_t kTypeNormalMessage = 0x04;
inline constexpr uint32_t kTypeAttachment = 0x05;
inline constexpr uint32_t kTypeHierarchyTable = 0x0D;
inline constexpr uint32_t kTypeContentsTable = 0x0E;
inline constexpr uint32_t kTypeAssociatedContentsTable = 0x0F;
inline constexpr uint32_t kTypeSearchContentsTable = 0x10;

constexpr uint32_t type_of(uint32_t nid) { return nid & 0x1F; }
constexpr uint32_t index_of(uint32_t nid) { return nid >> 5; }
constexpr uint32_t with_type(uint32_t nid, uint32_t type) { return (nid & 0xFFFFFFE0u) | type; }
constexpr uint32_t make(uint32_t index, uint32_t type) { return (index << 5) | type; }
// Normal (0x02) and search (0x03) folders.
constexpr bool is_folder(uint32_t nid) { return (nid & 0x1E) == 0x02; }

constexpr uint32_t hierarchy_table(uint32_t folder) { return with_type(folder, kTypeHierarchyTable); }
constexpr uint32_t contents_table(uint32_t folder) { return with_type(folder, kTypeContentsTable); }
constexpr uint32_t associated_contents_table(uint32_t folder) {
    return with_type(folder, kTypeAssociatedContentsTable);
}
constexpr uint32_t search_contents_table(uint32_t folder) { return with_type(folder, kTypeSearchContentsTable); }

// Fixed NIDs of every store.
inline constexpr uint32_t kMessageStore = 0x21;
inline constexpr uint32_t kNameToIdMap = 0x61;
inline constexpr uint32_t kRootFolder = 0x122;
inline constexpr uint32_t kSearchManagementQueue = 0x1E1;
inline constexpr uint32_t kSearchActivityList = 0x201;
inline constexpr uint32_t kSearchDomainObject = 0x261;
inline constexpr uint32_t kReceiveFolderTable = 0x62B;
inline constexpr uint32_t kHierarchyTemplate = 0x60D;
inline constexpr uint32_t kContentsTemplate = 0x60E;
inline constexpr uint32_t kAssociatedContentsTemplate = 0x60F;
inline constexpr uint32_t kSearchContentsTemplate = 0x610;
inline constexpr uint32_t kTemplate64C = 0x64C;
inline constexpr uint32_t kAttachmentTemplate = 0x671;
inline constexpr uint32_t kRecipientTemplate = 0x692;
inline constexpr uint32_t kTemplate6B6 = 0x6B6;
inline constexpr uint32_t kTemplate6D7 = 0x6D7;
inline constexpr uint32_t kTemplate6F8 = 0x6F8;
// The folders of a new store below the root.
inline constexpr uint32_t kIpmSubtree = 0x8022;
inline constexpr uint32_t kSearchRoot = 0x8042;
inline constexpr uint32_t kDeletedItems = 0x8062;
inline constexpr uint32_t kCommonViews = 0x8082;
// A message's recipient and attachment tables, as subnodes.
inline constexpr uint32_t kRecipientTableSubnode = 0x692;
inline constexpr uint32_t kAttachmentTableSubnode = 0x671;

}  // namespace kelvane::nid
