// The folder tree check on stores made by the store builder, with one node's
// properties, rows or bytes changed: every fatal fault and every collected
// problem of the check, in one table; the order of problems; the order of
// children; search folders; one read of a hierarchy table per folder.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "built_store_edit.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {
namespace {

using testing::BuiltStore;
using testing::u32_bytes;
using testing::utf16_bytes;

// Folder NIDs of the base plan, in pre-order.
constexpr uint32_t kIpm = 0x8022;
constexpr uint32_t kDeleted = 0x8062;
constexpr uint32_t kInbox = 0x80A2;
constexpr uint32_t kOld = 0x80C2;
constexpr uint32_t kArchive = 0x80E2;
constexpr uint32_t k2023 = 0x8102;
constexpr uint32_t kQ1 = 0x8122;
constexpr uint32_t kName = 0x3001001F;

constexpr uint32_t hier(uint32_t folder) { return (folder & ~0x1Fu) | 0x0D; }
constexpr uint32_t contents(uint32_t folder) { return (folder & ~0x1Fu) | 0x0E; }

PlanMessage message(std::string subject, bool read) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.read = read;
    return m;
}

PlanFolder folder(std::string name, std::vector<PlanMessage> messages = {}, std::vector<PlanFolder> children = {}) {
    return PlanFolder{std::move(name), "IPF.Note", std::move(messages), std::move(children)};
}

// Inbox (2 messages, one unread) > Old (1); Archive > 2023 > Q1.
StorePlan base_plan() {
    StorePlan plan;
    plan.name = "Checks";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(0xA0 + i);
    plan.crypt_method = 1;
    plan.top_folders.push_back(
        folder("Inbox", {message("one", true), message("two", false)}, {folder("Old", {message("old", false)})}));
    plan.top_folders.push_back(folder("Archive", {}, {folder("2023", {}, {folder("Q1")})}));
    return plan;
}

// A chain of `depth` (64 or more) folders below the IPM subtree. The store
// builder takes at most 63 levels, so the chain is planned as two top
// folders, levels 1 to 63 and 64 to `depth`, and stack_chains then moves the
// second below the bottom of the first.
StorePlan chain_plan(int depth) {
    StorePlan plan = base_plan();
    plan.top_folders.clear();
    auto chain = [](int from, int to) {
        PlanFolder f = folder("level " + std::to_string(to));
        for (int d = to - 1; d >= from; --d) f = folder("level " + std::to_string(d), {}, {std::move(f)});
        return f;
    };
    plan.top_folders.push_back(chain(1, 63));
    plan.top_folders.push_back(chain(64, depth));
    return plan;
}

constexpr uint32_t level_nid(int level) { return kInbox + 0x20 * static_cast<uint32_t>(level - 1); }

void stack_chains(BuiltStore& s) {
    const uint32_t bottom = level_nid(63), next = level_nid(64);
    auto ipm = s.table(hier(kIpm));
    auto below = s.table(hier(bottom));
    below.rows.push_back(ipm.rows[ipm.row_of(next)]);
    ipm.rows.erase(ipm.rows.begin() + static_cast<std::ptrdiff_t>(ipm.row_of(next)));
    s.set_table(hier(kIpm), ipm);
    s.set_table(hier(bottom), below);
    s.set_property(bottom, 0x360A, 0x000B, std::vector<uint8_t>{1});
    s.node(next).parent_nid = bottom;
}

struct Opened {
    std::optional<MessageStore> store;
    std::string error;
};

Opened open_image(const std::vector<uint8_t>& image) {
    auto file = open_pst(image, standard_reader_limits());
    if (!file) return {std::nullopt, "open_pst: " + file.error().to_string()};
    auto store = open_message_store(*file);
    if (!store) return {std::nullopt, store.error().to_string()};
    return {std::move(*store), ""};
}

std::vector<uint8_t> odd_utf16(std::string_view text) {
    auto b = utf16_bytes(text);
    b.push_back('x');
    return b;
}

void set_name_cell(BuiltStore& s, uint32_t folder_nid, uint32_t child, std::optional<std::vector<uint8_t>> name) {
    auto t = s.table(hier(folder_nid));
    t.rows[t.row_of(child)] = t.with_cell(t.row_of(child), kName, std::move(name));
    s.set_table(hier(folder_nid), t);
}

void set_row_id(BuiltStore& s, uint32_t table_nid, uint32_t old_id, uint32_t new_id) {
    auto t = s.table(table_nid);
    t.rows[t.row_of(old_id)] = t.with_row_id(t.row_of(old_id), new_id);
    s.set_table(table_nid, t);
}

void add_row(BuiltStore& s, uint32_t table_nid, size_t like, uint32_t new_id) {
    auto t = s.table(table_nid);
    t.rows.push_back(t.with_row_id(like, new_id));
    s.set_table(table_nid, t);
}

using Problems = std::vector<std::pair<uint32_t, std::string>>;

struct Case {
    const char* what;  // the check it reaches
    std::function<StorePlan()> plan;
    std::function<void(BuiltStore&)> change;
    const char* error;  // the whole display text, or nullptr when the store opens
    Problems problems;  // when it opens
};

TEST(FolderCheck, BaseStoreLayout) {
    BuiltStore s(base_plan());
    for (uint32_t nid : {kIpm, kDeleted, kInbox, kOld, kArchive, k2023, kQ1}) {
        EXPECT_TRUE(s.has(nid)) << nid;
        EXPECT_TRUE(s.has(hier(nid)) && s.has(contents(nid))) << nid;
    }
    auto opened = open_image(s.image());
    ASSERT_TRUE(opened.store) << opened.error;
    const MessageStore& store = *opened.store;
    EXPECT_TRUE(store.problems.empty());
    ASSERT_EQ(store.folders.size(), 3u);
    EXPECT_EQ(store.folders[0].name, "Archive");
    EXPECT_EQ(store.folders[1].name, "Deleted Items");
    EXPECT_EQ(store.folders[2].name, "Inbox");
    EXPECT_EQ(store.folders[2].content_count, 2u);
    EXPECT_EQ(store.folders[2].unread_count, 1u);
    EXPECT_EQ(store.folders[2].nid, kInbox);
    EXPECT_EQ(store.folders[2].children.at(0).name, "Old");
    EXPECT_EQ(store.folders[0].children.at(0).children.at(0).nid, kQ1);
}

TEST(FolderCheck, FatalFaultsAndCollectedProblems) {
    auto base = [] { return base_plan(); };
    const Case cases[] = {
        // Depth.
        {"a chain of 64 folders", [] { return chain_plan(64); }, stack_chains, nullptr, {}},
        {"a chain of 65 folders", [] { return chain_plan(65); }, stack_chains,
         "PST-M007: folder 0x88A2 is nested deeper than 64", {}},
        // A folder reached twice.
        {"a hierarchy table listing an ancestor", base,
         [](BuiltStore& s) { add_row(s, hier(k2023), 0, kArchive); },
         "PST-M006: folder 0x80E2 appears twice in the tree", {}},
        {"a folder listed by two folders", base, [](BuiltStore& s) { add_row(s, hier(kInbox), 0, kQ1); },
         "PST-M006: folder 0x8122 appears twice in the tree", {}},
        // NID type.
        {"a hierarchy row naming a message", base,
         [](BuiltStore& s) { set_row_id(s, hier(kInbox), kOld, 0x200024); },
         "PST-M005: node 0x200024: NID type 0x04 is not a folder", {}},
        // The folder's property context.
        {"a hierarchy row naming no node", base, [](BuiltStore& s) { set_row_id(s, hier(kInbox), kOld, 0x81E2); },
         "PST-M001: folder node 0x81E2 not found (in node 0x81E2)", {}},
        {"a folder node that is a table", base,
         [](BuiltStore& s) { s.node(kOld).data = s.node(hier(kOld)).data; },
         "PST-L004: invalid property context: heap client signature 0x7C, expected 0xBC (in node 0x80C2)", {}},
        // Display name.
        {"display name missing", base, [](BuiltStore& s) { s.set_property(kOld, 0x3001, 0x001F, std::nullopt); },
         "PST-M002: node 0x80C2: required property 0x3001 missing", {}},
        {"display name as PT_STRING8", base,
         [](BuiltStore& s) {
             s.set_property(kOld, 0x3001, 0x001F, std::nullopt);
             s.set_property(kOld, 0x3001, 0x001E, std::vector<uint8_t>{'O', 'l', 'd'});
         },
         "PST-M003: node 0x80C2: property 0x3001: type 0x001E, expected 0x001F", {}},
        {"display name of odd length", base,
         [](BuiltStore& s) { s.set_property(kOld, 0x3001, 0x001F, odd_utf16("Old")); },
         "PST-M003: node 0x80C2: property 0x3001: UTF-16 string has an odd number of bytes", {}},
        // Content count.
        {"content count missing", base, [](BuiltStore& s) { s.set_property(kOld, 0x3602, 0x0003, std::nullopt); },
         "PST-M002: node 0x80C2: required property 0x3602 missing", {}},
        {"content count as PT_SHORT", base,
         [](BuiltStore& s) {
             s.set_property(kOld, 0x3602, 0x0003, std::nullopt);
             s.set_property(kOld, 0x3602, 0x0002, std::vector<uint8_t>{1, 0});
         },
         "PST-M003: node 0x80C2: property 0x3602: type 0x0002, expected 0x0003", {}},
        {"content count negative", base,
         [](BuiltStore& s) { s.set_property(kOld, 0x3602, 0x0003, u32_bytes(0xFFFFFFFF)); },
         "PST-M003: node 0x80C2: property 0x3602: negative count -1", {}},
        // Unread count.
        {"unread count missing", base, [](BuiltStore& s) { s.set_property(kOld, 0x3603, 0x0003, std::nullopt); },
         "PST-M002: node 0x80C2: required property 0x3603 missing", {}},
        {"unread count negative", base,
         [](BuiltStore& s) { s.set_property(kOld, 0x3603, 0x0003, u32_bytes(static_cast<uint32_t>(-5))); },
         "PST-M003: node 0x80C2: property 0x3603: negative count -5", {}},
        {"unread count above the content count", base,
         [](BuiltStore& s) { s.set_property(kOld, 0x3603, 0x0003, u32_bytes(7)); }, nullptr, {}},
        // Subfolders flag.
        {"subfolders flag missing", base,
         [](BuiltStore& s) { s.set_property(kOld, 0x360A, 0x000B, std::nullopt); },
         "PST-M002: node 0x80C2: required property 0x360A missing", {}},
        {"subfolders flag as PT_LONG", base,
         [](BuiltStore& s) {
             s.set_property(kOld, 0x360A, 0x000B, std::nullopt);
             s.set_property(kOld, 0x360A, 0x0003, u32_bytes(1));
         },
         "PST-M003: node 0x80C2: property 0x360A: type 0x0003, expected 0x000B", {}},
        // Parent link.
        {"parent link naming another folder", base, [](BuiltStore& s) { s.node(kOld).parent_nid = kDeleted; },
         nullptr, {{kOld, "parent link Some(32866) differs from containing folder 0x80A2"}}},
        // Contents table.
        {"contents table that is a property context", base,
         [](BuiltStore& s) { s.node(contents(kInbox)).data = s.node(kInbox).data; },
         "PST-L005: invalid table context: heap client signature 0xBC, expected 0x7C (in node 0x80AE)", {}},
        {"contents rows that are not messages (first reported)", base,
         [](BuiltStore& s) {
             auto t = s.table(contents(kInbox));
             t.rows[0] = t.with_row_id(0, 0x9002);
             t.rows[1] = t.with_row_id(1, 0x9022);
             s.set_table(contents(kInbox), t);
         },
         nullptr, {{kInbox, "contents table row 0x9002 is not a normal message NID"}}},
        // Count against rows.
        {"content count above the rows", base,
         [](BuiltStore& s) { s.set_property(kInbox, 0x3602, 0x0003, u32_bytes(3)); },
         "PST-M005: node 0x80A2: content count 3 but contents table has 2 rows", {}},
        {"contents table missing under a non-zero count", base, [](BuiltStore& s) { s.drop(contents(kInbox)); },
         "PST-M005: node 0x80A2: content count 2 but contents table has 0 rows", {}},
        {"contents table missing under a zero count", base, [](BuiltStore& s) { s.drop(contents(kArchive)); },
         nullptr, {}},
        // Hierarchy table.
        {"hierarchy table that is a property context", base,
         [](BuiltStore& s) { s.node(hier(kArchive)).data = s.node(kArchive).data; },
         "PST-L005: invalid table context: heap client signature 0xBC, expected 0x7C (in node 0x80ED)", {}},
        {"hierarchy table missing under a true flag", base, [](BuiltStore& s) { s.drop(hier(kArchive)); },
         "PST-M005: node 0x80E2: folder has subfolders but no hierarchy table", {}},
        {"hierarchy table missing under a false flag", base, [](BuiltStore& s) { s.drop(hier(kQ1)); }, nullptr,
         {}},
        {"empty hierarchy table under a true flag", base,
         [](BuiltStore& s) { s.set_property(kQ1, 0x360A, 0x000B, std::vector<uint8_t>{1}); }, nullptr, {}},
        // Rows under a false flag.
        {"subfolders under a false flag", base,
         [](BuiltStore& s) { s.set_property(kInbox, 0x360A, 0x000B, std::vector<uint8_t>{0}); }, nullptr,
         {{kInbox, "1 subfolders but PidTagSubfolders is false"}}},
        // No name column, no name cell.
        {"name column stored as PT_STRING8", base,
         [](BuiltStore& s) {
             auto t = s.table(hier(kInbox));
             const size_t c = t.column(kName);
             for (auto& r : t.rows) r = t.with_cell(&r - t.rows.data(), kName, std::vector<uint8_t>{'x'});
             t.columns[c] = 0x3001001E;
             std::sort(t.columns.begin(), t.columns.end());
             ASSERT_EQ(t.columns[c], 0x3001001Eu);  // the same position, so the cells stay in place
             s.set_table(hier(kInbox), t);
         },
         nullptr, {}},
        {"name cell absent", base, [](BuiltStore& s) { set_name_cell(s, kInbox, kOld, std::nullopt); }, nullptr,
         {}},
        // 15.1: a child's failure is the folder's.
        {"15.1 a failure two levels down", base,
         [](BuiltStore& s) { s.set_property(kQ1, 0x3602, 0x0003, u32_bytes(1)); },
         "PST-M005: node 0x8122: content count 1 but contents table has 0 rows", {}},
        // 15.2: the row's name.
        {"15.2 name cell naming a missing subnode", base,
         [](BuiltStore& s) { s.patch_cell(hier(kInbox), kOld, kName, 0x41F); },
         "PST-L006: value reference 0x41F: no such subnode (in node 0x80A2)", {}},
        {"15.2 name cell of odd length", base, [](BuiltStore& s) { set_name_cell(s, kInbox, kOld, odd_utf16("Old")); },
         "PST-M003: node 0x80A2: property 0x3001: UTF-16 string has an odd number of bytes", {}},
        {"15.2 name differing in case", base, [](BuiltStore& s) { set_name_cell(s, kInbox, kOld, utf16_bytes("old")); },
         nullptr, {{kOld, "hierarchy table name \"old\" differs from folder name \"Old\""}}},
        {"15.2 name with a trailing blank", base,
         [](BuiltStore& s) { set_name_cell(s, kInbox, kOld, utf16_bytes("Old ")); }, nullptr,
         {{kOld, "hierarchy table name \"Old \" differs from folder name \"Old\""}}},
        {"15.2 name cell with HNID 0", base, [](BuiltStore& s) { s.patch_cell(hier(kInbox), kOld, kName, 0); },
         nullptr, {{kOld, "hierarchy table name \"\" differs from folder name \"Old\""}}},
        {"15.2 name with a tab, a quote and a combining mark", base,
         [](BuiltStore& s) { set_name_cell(s, kInbox, kOld, utf16_bytes("O\t\"ld\xCC\x81")); }, nullptr,
         {{kOld, "hierarchy table name \"O\\t\\\"ld\\u{301}\" differs from folder name \"Old\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BuiltStore s(c.plan());
        c.change(s);
        if (::testing::Test::HasFatalFailure()) return;
        auto opened = open_image(s.image());
        if (c.error) {
            EXPECT_FALSE(opened.store);
            EXPECT_EQ(opened.error, c.error);
            continue;
        }
        ASSERT_TRUE(opened.store) << opened.error;
        Problems got;
        for (const auto& p : opened.store->problems) got.emplace_back(p.nid, p.text);
        EXPECT_EQ(got, c.problems);
    }
}

TEST(FolderCheck, ProblemOrderAndFatalAfterProblems) {
    BuiltStore s(base_plan());
    s.node(kInbox).parent_nid = kDeleted;
    {
        auto t = s.table(contents(kInbox));
        t.rows[1] = t.with_row_id(1, 0x9022);
        s.set_table(contents(kInbox), t);
    }
    s.set_property(kInbox, 0x360A, 0x000B, std::vector<uint8_t>{0});
    s.node(kOld).parent_nid = kArchive;
    set_name_cell(s, kInbox, kOld, utf16_bytes("Older"));
    set_name_cell(s, kIpm, kInbox, utf16_bytes("In"));
    auto opened = open_image(s.image());
    ASSERT_TRUE(opened.store) << opened.error;
    Problems got;
    for (const auto& p : opened.store->problems) got.emplace_back(p.nid, p.text);
    const Problems expected = {
        {kInbox, "parent link Some(32866) differs from containing folder 0x8022"},
        {kInbox, "contents table row 0x9022 is not a normal message NID"},
        {kInbox, "1 subfolders but PidTagSubfolders is false"},
        {kOld, "parent link Some(32994) differs from containing folder 0x80A2"},
        {kOld, "hierarchy table name \"Older\" differs from folder name \"Old\""},
        {kInbox, "hierarchy table name \"In\" differs from folder name \"Inbox\""},
    };
    EXPECT_EQ(got, expected);

    // The same problems, then a fatal fault in a later folder: only the error.
    s.set_property(kQ1, 0x3603, 0x0003, u32_bytes(0x80000000));
    opened = open_image(s.image());
    EXPECT_FALSE(opened.store);
    EXPECT_EQ(opened.error, "PST-M003: node 0x8122: property 0x3603: negative count -2147483648");
}

TEST(FolderCheck, ChildrenSortedByNameBytesThenNid) {
    StorePlan plan = base_plan();
    plan.top_folders = {folder("Sent"), folder("Inbox"), folder("archive"), folder("Inbox 2"), folder("Same"),
                        folder("Same")};
    BuiltStore s(plan);
    // List the second "Same" (higher NID) before the first.
    auto t = s.table(hier(kIpm));
    std::swap(t.rows[4], t.rows[5]);
    s.set_table(hier(kIpm), t);
    auto opened = open_image(s.image());
    ASSERT_TRUE(opened.store) << opened.error;
    std::vector<std::string> names;
    for (const auto& f : opened.store->folders) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Deleted Items", "Inbox", "Inbox 2", "Same", "Same", "Sent", "archive"}));
    EXPECT_LT(opened.store->folders[3].nid, opened.store->folders[4].nid);
}

// A search folder (NID type 0x03) lists its messages in its search contents
// table (type 0x10): its count is compared with that table when there is
// one, and with nothing otherwise; its type-0x0E table is not read.
TEST(FolderCheck, SearchFolderCounts) {
    constexpr uint32_t kSearch = kInbox | 0x01;          // 0x80A3
    constexpr uint32_t kSearchContents = 0x80B0;         // type 0x10, same index
    auto make = [](BuiltStore& s) {
        s.copy(kInbox, kSearch);
        s.drop(kInbox);
        set_row_id(s, hier(kIpm), kInbox, kSearch);
        s.node(kOld).parent_nid = kSearch;
    };
    struct SearchCase {
        const char* what;
        std::function<void(BuiltStore&)> change;
        const char* error;
        Problems problems;
    };
    const SearchCase cases[] = {
        {"no search contents table, no contents table, count 2",
         [](BuiltStore& s) { s.drop(contents(kInbox)); }, nullptr, {}},
        {"no search contents table, contents table of 2 rows, count 0",
         [](BuiltStore& s) { s.set_property(kSearch, 0x3602, 0x0003, u32_bytes(0)); }, nullptr, {}},
        {"search contents table of 2 rows, count 2",
         [](BuiltStore& s) { s.copy(contents(kInbox), kSearchContents); }, nullptr, {}},
        {"search contents table of 2 rows, count 3",
         [](BuiltStore& s) {
             s.copy(contents(kInbox), kSearchContents);
             s.set_property(kSearch, 0x3602, 0x0003, u32_bytes(3));
         },
         "PST-M005: node 0x80A3: content count 3 but contents table has 2 rows", {}},
        {"search contents row that is not a message",
         [](BuiltStore& s) {
             s.copy(contents(kInbox), kSearchContents);
             set_row_id(s, kSearchContents, s.table(kSearchContents).rows[0].row_id, 0x9002);
         },
         nullptr, {{kSearch, "contents table row 0x9002 is not a normal message NID"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BuiltStore s(base_plan());
        make(s);
        c.change(s);
        auto opened = open_image(s.image());
        if (c.error) {
            EXPECT_FALSE(opened.store);
            EXPECT_EQ(opened.error, c.error);
            continue;
        }
        ASSERT_TRUE(opened.store) << opened.error;
        Problems got;
        for (const auto& p : opened.store->problems) got.emplace_back(p.nid, p.text);
        EXPECT_EQ(got, c.problems);
        ASSERT_EQ(opened.store->folders.size(), 3u);
        EXPECT_EQ(opened.store->folders[2].nid, kSearch);
        EXPECT_EQ(opened.store->folders[2].children.at(0).nid, kOld);
    }
}

// Reads of one block, by file offset.
class RecordingSource final : public ReadAt {
public:
    explicit RecordingSource(std::vector<uint8_t> image) : image_(std::move(image)) {}
    uint64_t len() const override { return image_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        ++reads_at[offset];
        return read_memory_at(image_, offset, destination);
    }
    mutable std::map<uint64_t, uint64_t> reads_at;

private:
    std::vector<uint8_t> image_;
};

TEST(FolderCheck, HierarchyTableReadOncePerFolder) {
    StorePlan plan = base_plan();
    for (int i = 0; i < 40; ++i) plan.top_folders.push_back(folder("Folder " + std::to_string(i)));
    BuiltStore s(plan);
    RecordingSource source(s.image(0));
    auto file = open_pst(PstSource(static_cast<const ReadAt&>(source)), standard_reader_limits());
    ASSERT_TRUE(file) << file.error().to_string();
    const NodeEntry* table = find_node(*file, hier(kIpm));
    ASSERT_NE(table, nullptr);
    const BlockEntry* block = find_block(*file, table->bid_data);
    ASSERT_NE(block, nullptr);
    source.reads_at.clear();
    auto store = open_message_store(*file);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(store->folders.size(), 43u);
    EXPECT_EQ(source.reads_at[block->ib], 1u);
}

}  // namespace
}  // namespace kelvane
