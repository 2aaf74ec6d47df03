/*
 * Builds the nodes that a new store needs besides the plan's own folders and messages, and adds
 * them to a shared build context. Special folders are written bottom-up: finishing one yields a
 * row, which goes into its parent's hierarchy table, until the root closes the chain. Then come
 * the message store, the name map, the template tables, the receive folder table and a few empty
 * nodes. The plan's top-folder rows must therefore be complete before this starts. A failing step
 * returns its error at once, leaving nodes already appended in the context.
 */
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

#include <array>

#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/ltp/table_context_writer.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"
#include "kelvane/pst-writer/store/property_list.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {
namespace {

constexpr std::array<uint32_t, 3> kEmptyNodeNids = {nid::kSearchManagementQueue, nid::kSearchActivityList, nid::kSearchDomainObject};
// 0x01 | 0x08 | 0x40 | 0x80 = 0xC9. Each bit vouches for one of the four folder entry IDs written
// to the message store, so the mask and those properties must change together.
constexpr uint32_t kValidFolderMask = 0xC9;  // IPM subtree, wastebasket, common views, finder
constexpr uint32_t kNameMapBuckets = kDefaultNameIdBucketCount;
// {00062002-0000-0000-C000-000000000046} in its stored layout.
constexpr std::array<uint8_t, 16> kNameMapGuid = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// dwPropertyID 0x8205, then (wGuid 3 << 1) | N 0 = 6, then wPropIdx 0.
constexpr std::array<uint8_t, 8> kNameMapEntry = {0x05, 0x82, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};

// Appends a table with columns but no rows. The subnode counter is local because subnode numbering
// starts afresh in each node.
[[nodiscard]] WriterStatus append_table_node(StoreBuildContext& context, uint32_t nid, std::span<const uint32_t> columns) {
    uint32_t counter = kFirstSubnodeIndex;
    KV_TRY_ASSIGN(auto table, write_table_context(columns, {}, counter));
    OutputNode node;
    node.data = std::move(table.data);
    node.subnodes = std::move(table.subnodes);
    node.nid = nid;
    context.nodes.push_back(std::move(node));
    return {};
}

// A special folder below the root (or the IPM subtree): its properties and
// tables, and its row for the parent's hierarchy table.
[[nodiscard]] WriterResult<LogicalRow> write_special_folder(StoreBuildContext& context, uint32_t nid, uint32_t parent_nid,
                                              std::string_view name, std::optional<std::string_view> container_class,
                                              bool has_subfolders, std::vector<LogicalRow>&& hierarchy_rows) {
    FolderNodeSpec spec;
    // The two zeros are the message count and the unread count: a special folder starts without
    // messages.
    KV_TRY_ASSIGN(spec.properties, make_folder_properties(name, container_class, 0, 0, has_subfolders));
    spec.hierarchy_rows = std::move(hierarchy_rows);
    spec.nid = nid;
    spec.parent_nid = parent_nid;
    const uint32_t version = context.take_row_version();
    // The row is built from the folder's properties, so it has to come before the spec is moved
    // into the table writer.
    LogicalRow row = build_hierarchy_row(nid, version, spec.properties);
    KV_TRY(write_folder_tables(context, std::move(spec)));
    return row;
}

}  // namespace

[[nodiscard]] WriterResult<OutputNode> encode_receive_folder_table(std::span<const LogicalRow> rows) {
    uint32_t counter = kFirstSubnodeIndex;
    KV_TRY_ASSIGN(auto table, write_table_context(receive_folder_table_columns(), rows, counter));
    OutputNode node;
    node.data = std::move(table.data);
    node.subnodes = std::move(table.subnodes);
    node.nid = nid::kReceiveFolderTable;
    node.parent_nid = 0;
    return node;
}

[[nodiscard]] WriterResult<OutputNode> encode_new_store_name_map() {
    PropertyListBuilder b;
    // The bucket count is stored here and also serves as the divisor that picks the bucket, so
    // both must use the same constant. The single name is numeric, which is why its entry appears
    // in the entry stream and in its bucket while the string stream stays empty.
    b.long_value(kPidTagNameidBucketCount, kNameMapBuckets)
        .binary(kPidTagNameidStreamGuid, kNameMapGuid)
        .binary(kPidTagNameidStreamEntry, kNameMapEntry)
        .binary(kPidTagNameidStreamString, std::span<const uint8_t>{})
        // Bucket (0x8205 XOR 6) mod 251 = 151.
        .binary(static_cast<uint16_t>(kPidTagNameidBucketBase + ((0x8205u ^ 6u) % kNameMapBuckets)), kNameMapEntry);
    KV_TRY_ASSIGN(auto props, std::move(b).take());
    uint32_t counter = kFirstSubnodeIndex;
    KV_TRY_ASSIGN(auto encoded, write_property_context(props, counter));
    OutputNode node;
    node.data = std::move(encoded.data);
    node.subnodes = std::move(encoded.subnodes);
    node.nid = nid::kNameToIdMap;
    node.parent_nid = 0;
    return node;
}

// Expects `ipm_rows` to hold the hierarchy rows of the plan's top folders, and the context's row
// version to continue after the plan's, since the special folders draw theirs from it.
[[nodiscard]] WriterStatus write_standard_nodes(StoreBuildContext& context, const StorePlan& plan,
                                                std::vector<LogicalRow>&& ipm_rows) {
    // "Deleted Items" after the plan's top folders.
    {
        KV_TRY_ASSIGN(auto row, write_special_folder(context, nid::kDeletedItems, nid::kIpmSubtree, "Deleted Items",
                                                     "IPF.Note", false, {}));
        ipm_rows.push_back(std::move(row));
    }

    // The three folders below the root, then the root itself.
    std::vector<LogicalRow> root_rows;
    {
        // Consumes `ipm_rows`, so the Deleted Items row must already be in it. That row also means
        // the subtree has a subfolder even when the plan has no folders, hence the fixed true.
        KV_TRY_ASSIGN(auto row, write_special_folder(context, nid::kIpmSubtree, nid::kRootFolder,
                                                     "Top of Outlook data file", std::nullopt, true,
                                                     std::move(ipm_rows)));
        root_rows.push_back(std::move(row));
    }
    {
        KV_TRY_ASSIGN(auto row, write_special_folder(context, nid::kSearchRoot, nid::kRootFolder, "Search Root",
                                                     std::nullopt, false, {}));
        root_rows.push_back(std::move(row));
    }
    {
        KV_TRY_ASSIGN(auto row, write_special_folder(context, nid::kCommonViews, nid::kRootFolder, "IPM_COMMON_VIEWS",
                                                     std::nullopt, false, {}));
        root_rows.push_back(std::move(row));
    }
    {
        FolderNodeSpec root;
        KV_TRY_ASSIGN(root.properties, make_folder_properties("", std::nullopt, 0, 0, true));
        root.hierarchy_rows = std::move(root_rows);
        root.nid = nid::kRootFolder;
        // The root names itself as parent. It gets no hierarchy row, as no folder above it could
        // list it.
        root.parent_nid = nid::kRootFolder;
        KV_TRY(write_folder_tables(context, std::move(root)));
    }

    // The message store.
    {
        // Each entry ID combines the plan's record key with a folder NID, so it must use the same
        // key that is stored as the record key here.
        PropertyListBuilder b;
        b.binary(kPidTagRecordKey, plan.record_key)
            .text(kPidTagDisplayName, plan.name)
            .long_value(kPidTagValidFolderMask, kValidFolderMask)
            .binary(kPidTagIpmSubTreeEntryId, make_entry_id(plan.record_key, nid::kIpmSubtree))
            .binary(kPidTagIpmWastebasketEntryId, make_entry_id(plan.record_key, nid::kDeletedItems))
            .binary(kPidTagCommonViewsEntryId, make_entry_id(plan.record_key, nid::kCommonViews))
            .binary(kPidTagFinderEntryId, make_entry_id(plan.record_key, nid::kSearchRoot))
            .long_value(kPidTagPstPassword, 0);
        // Text errors surface only here: a store name that is not valid UTF-8 fails at this point.
        KV_TRY_ASSIGN(auto props, std::move(b).take());
        KV_TRY_ASSIGN(auto node, encode_property_node(nid::kMessageStore, 0, props, {}));
        context.nodes.push_back(std::move(node));
    }

    {
        KV_TRY_ASSIGN(auto node, encode_new_store_name_map());
        context.nodes.push_back(std::move(node));
    }

    for (uint32_t nid : template_table_nids()) KV_TRY(append_table_node(context, nid, template_table_columns(nid)));

    {
        PropertyListBuilder b;
        b.text(kPidTagMessageClass, "").long_value(kPidTagReceiveFolderNid, nid::kRootFolder);
        KV_TRY_ASSIGN(auto props, std::move(b).take());
        const LogicalRow row = build_row_cells(receive_folder_table_columns(), 1, 1, props);
        // The span views the local row, which has to stay alive until the table is encoded.
        KV_TRY_ASSIGN(auto node, encode_receive_folder_table(std::span(&row, 1)));
        context.nodes.push_back(std::move(node));
    }

    // These nodes carry a NID and nothing else. Appending them last is fine although NIDs are then
    // out of order, because the stream sorts its kept nodes by NID before handing them out.
    for (uint32_t nid : kEmptyNodeNids) {
        OutputNode node;
        node.nid = nid;
        context.nodes.push_back(std::move(node));
    }
    return {};
}

[[nodiscard]] WriterResult<std::vector<uint8_t>> build_store_image(const StorePlan& plan) {
    return build_store_image(plan, default_pool_workers());
}

}  // namespace kelvane
