#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "plan_fixtures.hpp"
#include "store_nodes.hpp"
#include "store_readback.hpp"

namespace kelvane {
namespace {

using testing::le32;
using testing::StoreReadback;
using testing::utf8_of;

StoreReadback read_store(const StorePlan& plan) {
    auto image = build_store_image(plan);
    if (!image) throw std::runtime_error(image.error().to_string());
    return StoreReadback(std::move(*image));
}

std::vector<uint32_t> row_ids(const testing::ReadTable& t) {
    std::vector<uint32_t> ids;
    for (const auto& r : t.rows) ids.push_back(r.row_id);
    return ids;
}

uint32_t row_version(const testing::ReadTable& t, uint32_t row_id) {
    for (const auto& r : t.rows) {
        if (r.row_id == row_id) return le32(r.cells.at(0x67F30003));
    }
    throw std::runtime_error("no row");
}

TEST(StandardNodes, EmptyPlanGivesTheThirtySixStandardNodes) {
    auto built = testing::store_node_list(testing::empty_plan());
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->crypt_method, 1);
    std::vector<std::pair<uint32_t, uint32_t>> nodes;  // nid, parent, as the writer takes them
    for (const auto& n : built->nodes) nodes.emplace_back(n.nid, n.parent_nid);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x21, 0},        {0x61, 0},                                                // store, name map
        {0x122, 0x122},   {0x12D, 0},  {0x12E, 0},  {0x12F, 0},                     // root
        {0x1E1, 0},       {0x201, 0},  {0x261, 0},                                  // empty nodes
        {0x60D, 0},       {0x60E, 0},  {0x60F, 0},  {0x610, 0},                     // templates
        {0x62B, 0},                                                                 // receive folders
        {0x64C, 0},       {0x671, 0},  {0x692, 0},  {0x6B6, 0},  {0x6D7, 0},  {0x6F8, 0},  // templates
        {0x8022, 0x122},  {0x802D, 0}, {0x802E, 0}, {0x802F, 0},                    // IPM subtree
        {0x8042, 0x122},  {0x804D, 0}, {0x804E, 0}, {0x804F, 0},                    // Search Root
        {0x8062, 0x8022}, {0x806D, 0}, {0x806E, 0}, {0x806F, 0},                    // Deleted Items
        {0x8082, 0x122},  {0x808D, 0}, {0x808E, 0}, {0x808F, 0},                    // IPM_COMMON_VIEWS
    };
    EXPECT_EQ(nodes, expected);
    for (const auto& n : built->nodes) {
        const bool empty_node = n.nid == 0x1E1 || n.nid == 0x201 || n.nid == 0x261;
        EXPECT_EQ(n.data.empty(), empty_node) << n.nid;
        EXPECT_TRUE(n.subnodes.empty()) << n.nid;
    }
}

TEST(BuildStoreImage, EmptyPlanReadsBackAsTheStandardStore) {
    auto store = read_store(testing::empty_plan());
    const auto key = testing::test_record_key();

    const auto s = store.properties(0x21);
    std::vector<uint16_t> ids;
    for (const auto& [id, p] : s) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x0FF9, 0x3001, 0x35DF, 0x35E0, 0x35E3, 0x35E6, 0x35E7, 0x67FF}));
    EXPECT_EQ(s.at(0x0FF9).bytes, std::vector<uint8_t>(key.begin(), key.end()));
    EXPECT_EQ(utf8_of(s.at(0x3001).bytes), "Empty");
    EXPECT_EQ(le32(s.at(0x35DF).bytes), 0xC9u);
    EXPECT_EQ(le32(s.at(0x67FF).bytes), 0u);
    std::vector<uint8_t> ipm = {0, 0, 0, 0};
    ipm.insert(ipm.end(), key.begin(), key.end());
    ipm.insert(ipm.end(), {0x22, 0x80, 0, 0});
    EXPECT_EQ(s.at(0x35E0).bytes, ipm);
    EXPECT_EQ(s.at(0x35E3).bytes, make_entry_id(key, 0x8062));
    EXPECT_EQ(s.at(0x35E6).bytes, make_entry_id(key, 0x8082));
    EXPECT_EQ(s.at(0x35E7).bytes, make_entry_id(key, 0x8042));

    const auto m = store.properties(0x61);
    ids.clear();
    for (const auto& [id, p] : m) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x0001, 0x0002, 0x0003, 0x0004, 0x1097}));
    EXPECT_EQ(le32(m.at(0x0001).bytes), 251u);
    EXPECT_EQ(m.at(0x0002).bytes, (std::vector<uint8_t>{0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,
                                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x46}));
    const std::vector<uint8_t> entry = {0x05, 0x82, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00};
    EXPECT_EQ(m.at(0x0003).bytes, entry);
    EXPECT_EQ(m.at(0x1097).bytes, entry);
    EXPECT_TRUE(m.at(0x0004).bytes.empty());
    EXPECT_EQ(m.at(0x0004).type, 0x0102);

    EXPECT_EQ(row_ids(store.table(0x12D)), (std::vector<uint32_t>{0x8022, 0x8042, 0x8082}));
    EXPECT_EQ(row_ids(store.table(0x802D)), (std::vector<uint32_t>{0x8062}));
    EXPECT_EQ(row_version(store.table(0x802D), 0x8062), 1u);
    EXPECT_EQ(row_version(store.table(0x12D), 0x8022), 2u);
    EXPECT_EQ(row_version(store.table(0x12D), 0x8042), 3u);
    EXPECT_EQ(row_version(store.table(0x12D), 0x8082), 4u);

    struct Folder {
        uint32_t nid;
        const char* name;
        std::optional<const char*> container_class;
        bool subfolders;
        uint32_t parent;
    };
    const std::vector<Folder> folders = {
        {0x122, "", std::nullopt, true, 0x122},
        {0x8022, "Top of Outlook data file", std::nullopt, true, 0x122},
        {0x8042, "Search Root", std::nullopt, false, 0x122},
        {0x8062, "Deleted Items", "IPF.Note", false, 0x8022},
        {0x8082, "IPM_COMMON_VIEWS", std::nullopt, false, 0x122},
    };
    for (const auto& f : folders) {
        const auto p = store.properties(f.nid);
        EXPECT_EQ(utf8_of(p.at(0x3001).bytes), f.name);
        EXPECT_EQ(le32(p.at(0x3602).bytes), 0u);
        EXPECT_EQ(le32(p.at(0x3603).bytes), 0u);
        EXPECT_EQ(p.at(0x360A).bytes, std::vector<uint8_t>{static_cast<uint8_t>(f.subfolders)});
        EXPECT_EQ(p.contains(0x3613), f.container_class.has_value()) << f.nid;
        if (f.container_class) {
            EXPECT_EQ(utf8_of(p.at(0x3613).bytes), *f.container_class);
        }
        EXPECT_EQ(store.entry(f.nid).nid_parent, f.parent);
        EXPECT_EQ(store.table(nid::hierarchy_table(f.nid)).column_tags.size(), 13u);
        EXPECT_EQ(store.table(nid::contents_table(f.nid)).column_tags.size(), 28u);
        EXPECT_EQ(store.table(nid::associated_contents_table(f.nid)).column_tags.size(), 15u);
        EXPECT_TRUE(store.table(nid::associated_contents_table(f.nid)).rows.empty());
        EXPECT_EQ(store.entry(nid::hierarchy_table(f.nid)).nid_parent, 0u);
    }

    const auto receive = store.table(0x62B);
    EXPECT_EQ(receive.column_tags, (std::vector<uint32_t>{0x001A001F, 0x66050003, 0x67F20003, 0x67F30003}));
    ASSERT_EQ(receive.rows.size(), 1u);
    EXPECT_EQ(receive.rows[0].row_id, 1u);
    EXPECT_TRUE(receive.rows[0].cells.at(0x001A001F).empty());
    EXPECT_EQ(le32(receive.rows[0].cells.at(0x66050003)), 0x122u);
    EXPECT_EQ(le32(receive.rows[0].cells.at(0x67F30003)), 1u);

    for (uint32_t nid : {0x60Du, 0x60Eu, 0x60Fu, 0x610u, 0x64Cu, 0x671u, 0x692u, 0x6B6u, 0x6D7u, 0x6F8u}) {
        EXPECT_TRUE(store.table(nid).rows.empty());
        EXPECT_EQ(store.entry(nid).nid_parent, 0u);
    }
    for (uint32_t nid : {0x1E1u, 0x201u, 0x261u}) {
        EXPECT_EQ(store.entry(nid).bid_data, 0u);
        EXPECT_EQ(store.entry(nid).bid_sub, 0u);
    }
    EXPECT_EQ(store.file().node_map.size(), 36u);
}

TEST(BuildStoreImage, NumbersFoldersInPreOrderAndMessagesAfterSubfolders) {
    StorePlan plan = testing::empty_plan();
    PlanFolder a{"A", "IPF.Note", {testing::simple_message("m1", true)}, {}};
    PlanFolder a1{"A1", "", {testing::simple_message("m2")}, {}};
    a.children.push_back(std::move(a1));
    PlanFolder b{"B", "IPF.Note", {testing::simple_message("m3"), testing::simple_message("m4", true),
                                   testing::simple_message("m5")}, {}};
    plan.top_folders = {a, b};
    auto store = read_store(plan);

    EXPECT_EQ(row_ids(store.table(0x802D)), (std::vector<uint32_t>{0x80A2, 0x80E2, 0x8062}));
    EXPECT_EQ(row_ids(store.table(0x80AD)), (std::vector<uint32_t>{0x80C2}));
    EXPECT_EQ(store.entry(0x80A2).nid_parent, 0x8022u);
    EXPECT_EQ(store.entry(0x80C2).nid_parent, 0x80A2u);
    EXPECT_EQ(store.entry(0x80E2).nid_parent, 0x8022u);
    EXPECT_EQ(store.entry(0x80AD).nid_parent, 0u);
    EXPECT_EQ(store.entry(0x200024).nid_parent, 0x80C2u);  // m2 first
    EXPECT_EQ(store.entry(0x200044).nid_parent, 0x80A2u);
    EXPECT_EQ(utf8_of(store.properties(0x200024).at(0x0037).bytes), "m2");
    EXPECT_EQ(row_ids(store.table(0x80EE)), (std::vector<uint32_t>{0x200064, 0x200084, 0x2000A4}));

    const auto pa = store.properties(0x80A2);
    EXPECT_EQ(le32(pa.at(0x3602).bytes), 1u);
    EXPECT_EQ(le32(pa.at(0x3603).bytes), 0u);
    EXPECT_EQ(pa.at(0x360A).bytes, std::vector<uint8_t>{1});
    const auto pa1 = store.properties(0x80C2);
    EXPECT_EQ(pa1.at(0x360A).bytes, std::vector<uint8_t>{0});
    ASSERT_TRUE(pa1.contains(0x3613));  // an empty class is written
    EXPECT_TRUE(pa1.at(0x3613).bytes.empty());
    const auto pb = store.properties(0x80E2);
    EXPECT_EQ(le32(pb.at(0x3602).bytes), 3u);
    EXPECT_EQ(le32(pb.at(0x3603).bytes), 2u);

    // The folder's hierarchy row mirrors its properties.
    const auto ipm = store.table(0x802D);
    const auto& row_b = ipm.rows[1];
    EXPECT_EQ(le32(row_b.cells.at(0x67F20003)), 0x80E2u);
    EXPECT_EQ(utf8_of(row_b.cells.at(0x3001001F)), "B");
    EXPECT_EQ(le32(row_b.cells.at(0x36020003)), 3u);
    EXPECT_EQ(le32(row_b.cells.at(0x36030003)), 2u);
    EXPECT_EQ(row_b.cells.at(0x360A000B), std::vector<uint8_t>{0});
    EXPECT_EQ(utf8_of(row_b.cells.at(0x3613001F)), "IPF.Note");
    for (uint32_t tag : {0x0E300102u, 0x0E330014u, 0x0E340102u, 0x0E380003u, 0x66350003u, 0x66360003u}) {
        EXPECT_FALSE(row_b.cells.contains(tag));
    }
}

TEST(BuildStoreImage, RowVersionsRunOverTheWholeBuild) {
    StorePlan plan = testing::empty_plan();
    PlanMessage m = testing::simple_message("one");
    m.recipients = {{"Ann", "a@x", 1}};
    plan.top_folders.push_back(PlanFolder{"F", "IPF.Note", {m}, {}});
    auto store = read_store(plan);
    EXPECT_EQ(row_version(store.table(0x80AE), 0x200024), 1u);
    EXPECT_EQ(row_version(store.table(0x802D), 0x80A2), 2u);
    EXPECT_EQ(row_version(store.table(0x802D), 0x8062), 3u);
    EXPECT_EQ(row_version(store.table(0x12D), 0x8022), 4u);
    EXPECT_EQ(row_version(store.table(0x12D), 0x8042), 5u);
    EXPECT_EQ(row_version(store.table(0x12D), 0x8082), 6u);
}

TEST(BuildStoreImage, IsDeterministic) {
    const StorePlan plan = testing::rich_plan();
    auto a = build_store_image(plan);
    auto b = build_store_image(plan);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    StorePlan none = plan;
    none.crypt_method = 0;
    auto c = build_store_image(none);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), a->size());
    EXPECT_NE(*c, *a);
}

TEST(StoreNodeStream, ReturnsTheFirstFailureUnchanged) {
    StorePlan plan = testing::empty_plan();
    PlanFolder good{"Good", "IPF.Note", {testing::simple_message("ok")}, {}};
    PlanFolder bad{"Bad \xFF", "IPF.Note", {}, {}};
    plan.top_folders = {good, bad};
    auto built = stream_store_nodes(plan, 0);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().to_string(), "PST-X004: invalid input: property 0x3001: text is not valid UTF-8");
    StorePlan bad_name = testing::empty_plan();
    bad_name.name = "\xC3";
    auto image = build_store_image(bad_name);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().to_string(), "PST-X004: invalid input: property 0x3001: text is not valid UTF-8");
}

}  // namespace
}  // namespace kelvane
