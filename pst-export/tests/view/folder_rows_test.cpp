// The viewer's rows, pages and searches over stores written by the store
// builder, with message nodes replaced by hand-made property lists where a
// case needs properties the builder does not write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-export/view/folder_rows.hpp"
#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-export/view/overview.hpp"
#include "kelvane/pst-export/view/page.hpp"
#include "kelvane/pst-export/view/query.hpp"
#include "kelvane/pst-export/view/search.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

using testing::filetime_of_unix;
using testing::long_property;
using testing::raw_unicode_property;
using testing::string8_property;
using testing::systime_property;
using testing::unicode_property;

std::unique_ptr<OpenFile> open_file(const testing::TempFile& file) {
    auto input = open_input_file(file.str());
    EXPECT_TRUE(input.has_value());
    auto opened = open_viewer(std::move(*input), standard_reader_limits());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
    return opened ? std::move(*opened) : nullptr;
}

const ViewFolder& top_folder(const OpenFile& file, const std::string& name) {
    for (const ViewFolder& f : file.overview.folders)
        if (f.name == name) return f;
    throw std::invalid_argument("no folder " + name);
}

// One folder of `properties.size()` messages, message k replaced by the k-th
// property list (an empty list removes the node: a damaged row).
struct OneFolderStore {
    explicit OneFolderStore(const std::vector<std::vector<LogicalProperty>>& properties)
        : file(testing::build_store(
              testing::viewer_plan({PlanFolder{"Mail", "IPF.Note",
                                               std::vector<PlanMessage>(properties.size(), testing::plan_message("x")),
                                               {}}}),
              [&](std::vector<OutputNode>& nodes) {
                  nids = testing::message_nids(nodes);
                  for (size_t k = 0; k < properties.size(); ++k) {
                      if (properties[k].empty()) {
                          testing::remove_node(nodes, nids[k]);
                      } else {
                          testing::replace_message(nodes, nids[k], properties[k]);
                      }
                  }
              })) {
        open = open_file(file);
        folder = top_folder(*open, "Mail").nid;
    }
    std::vector<NodeId> nids;
    testing::TempFile file;
    std::unique_ptr<OpenFile> open;
    uint32_t folder = 0;
};

FolderRow expect_row(std::optional<int64_t> date, std::string subject, std::string from, uint64_t size, bool read,
                     bool attachments, bool damaged = false) {
    FolderRow row;
    row.date = date;
    row.subject = std::move(subject);
    row.from = std::move(from);
    row.size = size;
    row.read = read;
    row.attachments = attachments;
    row.damaged = damaged;
    return row;
}

constexpr int64_t kJan2020 = 1'577'836'800;

// Every field of a row from the message's own properties, with the fallbacks
// and the failures that count as absent.
TEST(ViewerRows, FieldsFromMessageProperties) {
    const uint16_t subject = kPidTagSubject, representing = kPidTagSentRepresentingName, sender = kPidTagSenderName;
    struct Case {
        const char* what;
        std::vector<LogicalProperty> properties;
        FolderRow expected;
    };
    const std::vector<Case> cases = {
        {"delivery time first",
         {systime_property(kPidTagMessageDeliveryTime, filetime_of_unix(kJan2020)),
          systime_property(kPidTagClientSubmitTime, filetime_of_unix(kJan2020 + 5)), unicode_property(subject, "A")},
         expect_row(kJan2020, "A", "", 0, false, false)},
        {"zero delivery time falls to the submit time",
         {systime_property(kPidTagMessageDeliveryTime, 0),
          systime_property(kPidTagClientSubmitTime, filetime_of_unix(kJan2020 + 7))},
         expect_row(kJan2020 + 7, "", "", 0, false, false)},
        {"delivery time of another type falls to the creation time",
         {long_property(kPidTagMessageDeliveryTime, 5),
          systime_property(kPidTagCreationTime, filetime_of_unix(-86400))},
         expect_row(-86400, "", "", 0, false, false)},
        {"no time at all", {long_property(kPidTagMessageFlags, 0)}, expect_row(std::nullopt, "", "", 0, false, false)},
        {"subject marker and the character after it dropped",
         {unicode_property(subject, "\x01\xC3\xA9RE: hello")},
         expect_row(std::nullopt, "RE: hello", "", 0, false, false)},
        {"8-bit subject decoded lossily", {string8_property(subject, "caf\xE9 \xF0\x9F\x98\x80")},
         expect_row(std::nullopt, "caf\xEF\xBF\xBD \xF0\x9F\x98\x80", "", 0, false, false)},
        {"UTF-16 with an unpaired surrogate, trailing NULs and an odd byte",
         {raw_unicode_property(subject, {'a', 0, 0x00, 0xD8, 'b', 0, 0, 0, 0, 0, 'z'})},
         expect_row(std::nullopt, "a\xEF\xBF\xBD" "b", "", 0, false, false)},
        {"sent-representing name first",
         {unicode_property(representing, "Boss"), unicode_property(sender, "Assistant")},
         expect_row(std::nullopt, "", "Boss", 0, false, false)},
        {"sender name when the representing name is absent", {unicode_property(sender, "Assistant")},
         expect_row(std::nullopt, "", "Assistant", 0, false, false)},
        {"a representing name of NULs only counts as absent",
         {raw_unicode_property(representing, {0, 0, 0, 0}), unicode_property(sender, "Assistant")},
         expect_row(std::nullopt, "", "Assistant", 0, false, false)},
        {"an 8-bit representing name is shown", {string8_property(representing, "Old Client")},
         expect_row(std::nullopt, "", "Old Client", 0, false, false)},
        {"a positive size", {long_property(kPidTagMessageSize, 1234)}, expect_row(std::nullopt, "", "", 1234, false, false)},
        {"a negative size is 0", {long_property(kPidTagMessageSize, 0xFFFFFFFB)},
         expect_row(std::nullopt, "", "", 0, false, false)},
        {"read and attachment flags", {long_property(kPidTagMessageFlags, 0x11)},
         expect_row(std::nullopt, "", "", 0, true, true)},
        {"attachments, unread", {long_property(kPidTagMessageFlags, 0x10)},
         expect_row(std::nullopt, "", "", 0, false, true)},
        {"flags of another type count as absent", {string8_property(kPidTagMessageFlags, "1111")},
         expect_row(std::nullopt, "", "", 0, false, false)},
        {"a missing message node is a damaged row", {}, expect_row(std::nullopt, "", "", 0, true, false, true)},
    };
    std::vector<std::vector<LogicalProperty>> lists;
    for (const Case& c : cases) lists.push_back(c.properties);
    OneFolderStore store(lists);

    auto page = list_folder_page(*store.open, store.folder, 0, 1000, "");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total, cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        FolderRow expected = cases[k].expected;
        expected.nid = store.nids[k];
        const auto found = std::find_if(page->items.begin(), page->items.end(),
                                        [&](const FolderRow& r) { return r.nid == expected.nid; });
        ASSERT_NE(found, page->items.end());
        EXPECT_EQ(*found, expected);
    }
}

// Rows sort dated first, later dates first, then by NID, whichever property
// gave the date.
TEST(ViewerRows, RowOrder) {
    const auto at = [](uint16_t id, int64_t t) { return std::vector{systime_property(id, filetime_of_unix(t))}; };
    // Message k gets NID nids[k]; expected order by index.
    OneFolderStore store({
        at(kPidTagCreationTime, kJan2020 + 100),       // 0: creation time only, the latest
        at(kPidTagMessageDeliveryTime, kJan2020),      // 1
        {long_property(kPidTagMessageFlags, 1)},       // 2: no date
        at(kPidTagClientSubmitTime, kJan2020),         // 3: same date as 1, larger NID
        {},                                            // 4: damaged, no date
        {long_property(kPidTagMessageFlags, 0)},       // 5: no date
        at(kPidTagMessageDeliveryTime, -1'000'000),    // 6: before 1970
    });
    auto page = list_folder_page(*store.open, store.folder, 0, 100, "");
    ASSERT_TRUE(page.has_value());
    std::vector<NodeId> order;
    for (const FolderRow& r : page->items) order.push_back(r.nid);
    const auto& n = store.nids;
    EXPECT_EQ(order, (std::vector<NodeId>{n[0], n[1], n[3], n[6], n[2], n[4], n[5]}));
}

// Filtering and slicing of "page": query normalisation, offsets and limits.
TEST(ViewerRows, PageQueriesAndSlices) {
    std::vector<std::vector<LogicalProperty>> lists;
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"Ärger im Büro", "Zoë"},       // 0
        {"quarterly REPORT", "Alice"},  // 1
        {"lunch", "Report Bot"},        // 2: matches "report" through its sender
        {"\x01\x01" "report", "x"},     // 3: the marker is not searched
        {"ΟΔΟΣ", "Ünal"},               // 4
    };
    for (size_t k = 0; k < messages.size(); ++k) {
        lists.push_back({unicode_property(kPidTagSubject, messages[k].first),
                         unicode_property(kPidTagSentRepresentingName, messages[k].second),
                         systime_property(kPidTagMessageDeliveryTime, filetime_of_unix(kJan2020 - int64_t(k)))});
    }
    lists.push_back({});  // 5: damaged, never matches a query
    OneFolderStore store(lists);
    const auto& n = store.nids;

    struct Case {
        const char* what;
        uint64_t offset, limit;
        std::string query;
        uint64_t matched;
        std::vector<NodeId> items;
    };
    const std::vector<Case> cases = {
        {"no query", 0, 100, "", 6, {n[0], n[1], n[2], n[3], n[4], n[5]}},
        {"blanks only are no query", 0, 2, " \t\xE3\x80\x80\xC2\xA0", 6, {n[0], n[1]}},
        {"trimmed and lower-cased, non-ASCII too", 0, 100, "\xE2\x80\x83 \xC3\x84RGER ", 1, {n[0]}},
        {"subject, else sender", 0, 100, "REPORT", 3, {n[1], n[2], n[3]}},
        {"offset into the matches", 1, 1, "report", 3, {n[2]}},
        {"offset at the end", 3, 10, "report", 3, {}},
        {"offset past the end", 99, 10, "", 6, {}},
        {"limit 0", 0, 0, "", 6, {}},
        {"final sigma lower-cases as the mapping says", 0, 100, "οδος", 1, {n[4]}},
        {"sender with non-ASCII capitals", 0, 100, "ünal", 1, {n[4]}},
        {"huge offset and limit", UINT64_MAX, UINT64_MAX, "", 6, {}},
        {"huge limit", 4, UINT64_MAX, "", 6, {n[4], n[5]}},
        {"nothing matches", 0, 100, "zzz", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = list_folder_page(*store.open, store.folder, c.offset, c.limit, c.query);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->total, 6u);
        EXPECT_EQ(page->matched, c.matched);
        EXPECT_EQ(page->offset, c.offset);
        std::vector<NodeId> items;
        for (const FolderRow& r : page->items) items.push_back(r.nid);
        EXPECT_EQ(items, c.items);
    }
}

// "page" accepts only folders of the overview's tree and its top folder.
TEST(ViewerRows, PageRefusesWhatIsNoFolderOfTheTree) {
    OneFolderStore store({{long_property(kPidTagMessageFlags, 0)}});
    for (const uint32_t nid : {0x122u, 0x8042u, store.nids[0], 0u, 0xFFFFFFFFu}) {
        auto page = list_folder_page(*store.open, nid, 0, 10, "");
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error(), ViewError::no_folder(nid));
    }
    // Deleted Items is a folder of the tree like any other.
    const uint32_t deleted = store.open->overview.wastebasket;
    EXPECT_NE(deleted, 0u);
    EXPECT_TRUE(list_folder_page(*store.open, deleted, 0, 10, "").has_value());
}

// The top folder of the tree: the IPM subtree folder, with the messages filed
// in it beside its subfolders, is in the overview with its own counts, is
// paged like any folder and searched first.
TEST(ViewerTopFolder, MessagesFiledAtTheTop) {
    const testing::TempFile file(testing::top_folder_store());
    const std::unique_ptr<OpenFile> open = open_file(file);
    ASSERT_NE(open, nullptr);
    const ViewFolder& top = open->overview.top_folder;
    EXPECT_EQ(top.nid, testing::kFirstTopFolderNid);
    EXPECT_EQ(top.name, "Top of Personal Folders");
    EXPECT_EQ(top.count, 2u);
    EXPECT_EQ(top.unread, 1u);
    EXPECT_FALSE(top.search);
    EXPECT_TRUE(top.folders.empty());
    ASSERT_EQ(open->overview.folders.size(), 2u);
    EXPECT_EQ(open->overview.folders[0].name, "Archive");
    EXPECT_EQ(open->overview.folders[1].name, "Inbox");

    // The overview's keys as before, the top folder after them.
    const std::string json = overview_json(open->overview);
    EXPECT_TRUE(json.starts_with("{\"store_name\":\"Top store\",\"size_bytes\":")) << json;
    EXPECT_TRUE(json.ends_with(fmt::format("],\"top_folder\":{{\"nid\":{},\"name\":\"Top of Personal "
                                           "Folders\",\"count\":2,\"unread\":1,\"search\":false}}}}",
                                           top.nid)))
        << json;

    auto page = list_folder_page(*open, top.nid, 0, 10, "");
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(page->total, 2u);
    std::vector<std::string> subjects;
    for (const FolderRow& r : page->items) subjects.push_back(r.subject);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"Also at the top", "Filed at the top"}));
    EXPECT_EQ(list_folder_page(*open, top.nid, 0, 10, "ALSO")->matched, 1u);

    // Every message of the tree, the top folder's tagged with its name.
    auto search = search_all_folders(*open, "", 100);
    ASSERT_TRUE(search.has_value());
    EXPECT_TRUE(search->ends_with(",\"matched\":4}")) << *search;
    for (const char* subject : {"Filed at the top", "Also at the top", "In the inbox", "Archived"})
        EXPECT_NE(search->find(subject), std::string::npos) << subject;
    auto at_top = search_all_folders(*open, "filed", 100);
    ASSERT_TRUE(at_top.has_value());
    EXPECT_NE(at_top->find(fmt::format("\"folder\":{},\"folder_name\":\"Top of Personal Folders\"", top.nid)),
              std::string::npos)
        << *at_top;
    EXPECT_TRUE(at_top->ends_with(",\"matched\":1}")) << *at_top;
}

// The search order of folders: the top folder, then the last top-level
// folder, each before its subfolders, later siblings first, search folders
// left out but not their subfolders.
TEST(ViewerSearch, FolderOrder) {
    const auto folder = [](uint32_t nid, std::vector<ViewFolder> children = {}) {
        ViewFolder f;
        f.nid = nid;
        f.search = (nid & 0x1F) == 3;
        f.folders = std::move(children);
        return f;
    };
    ViewOverview overview;
    overview.folders = {folder(0x22, {folder(0x42), folder(0x62, {folder(0x82)})}),
                        folder(0xA3, {folder(0xC2), folder(0xE3, {folder(0x102)})}), folder(0x122)};
    overview.top_folder = folder(0x8022);
    std::vector<uint32_t> order;
    for (const ViewFolder* f : search_folder_order(overview)) order.push_back(f->nid);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x8022, 0x122, 0x102, 0xC2, 0x22, 0x62, 0x82, 0x42}));
    // A top folder that is a search folder is left out like any other.
    overview.top_folder = folder(0x8023);
    order.clear();
    for (const ViewFolder* f : search_folder_order(overview)) order.push_back(f->nid);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x122, 0x102, 0xC2, 0x22, 0x62, 0x82, 0x42}));
}

// Search over every folder: hits in row order across folders, all counted,
// at most `limit` of them listed; its rows are cached for later pages.
TEST(ViewerSearch, HitsAcrossFolders) {
    auto dated = [](std::string subject, int64_t t) {
        PlanMessage m = testing::plan_message(std::move(subject));
        m.delivery_time = filetime_of_unix(t);
        return m;
    };
    PlanFolder inbox{"Inbox", "IPF.Note", {dated("alpha one", 300), dated("beta", 100)}, {}};
    inbox.children.push_back(PlanFolder{"Sub", "IPF.Note", {dated("alpha two", 200)}, {}});
    PlanFolder archive{"Archive", "IPF.Note", {dated("alpha three", 400), dated("alpha four", 300)}, {}};
    testing::TempFile file(testing::build_store(testing::viewer_plan({inbox, archive})));
    auto open = open_file(file);
    ASSERT_TRUE(open);

    auto result = search_all_folders(*open, " ALPHA", 3);
    ASSERT_TRUE(result.has_value());
    // Two hits share date 300: "alpha four" in Archive was built after
    // "alpha one" in Inbox and has the larger NID.
    const std::string& json = *result;
    const auto at = [&](const char* s) { return json.find(s); };
    EXPECT_TRUE(json.starts_with("{\"items\":[{\"attachments\":false,\"damaged\":false,\"date\":400,\"folder\":"));
    EXPECT_LT(at("alpha three"), at("alpha one"));
    EXPECT_LT(at("alpha one"), at("alpha four"));
    EXPECT_EQ(at("alpha two"), std::string::npos);  // the fourth hit is over the limit
    EXPECT_EQ(at("beta"), std::string::npos);
    EXPECT_TRUE(json.ends_with("],\"matched\":4}"));
    EXPECT_EQ(open->row_cache.size(), 5u);  // Deleted Items and the top folder too

    auto none = search_all_folders(*open, "", 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, "{\"items\":[],\"matched\":5}");
}

// Rows are read once: a later change of the file is not seen by a folder
// already read; a contents table that cannot be read fails the request with
// CannotOpen and is tried again next time.
TEST(ViewerRows, CacheAndUnreadableContentsTable) {
    PlanFolder a{"A", "IPF.Note", {testing::plan_message("first")}, {}};
    PlanFolder b{"B", "IPF.Note", {testing::plan_message("second")}, {}};
    const std::vector<uint8_t> image = testing::build_store(testing::viewer_plan({a, b}));
    testing::TempFile file(image);
    auto open = open_file(file);
    ASSERT_TRUE(open);
    const uint32_t fa = top_folder(*open, "A").nid, fb = top_folder(*open, "B").nid;
    ASSERT_TRUE(list_folder_page(*open, fa, 0, 10, "").has_value());

    // Damage the data block of B's contents table on disk.
    auto pst = open_pst(PstSource(image), standard_reader_limits());
    ASSERT_TRUE(pst.has_value());
    const NodeEntry* table = find_node(*pst, nid::contents_table(fb));
    ASSERT_NE(table, nullptr);
    const BlockEntry* block = find_block(*pst, table->bid_data);
    ASSERT_NE(block, nullptr);
    std::vector<uint8_t> damaged = image;
    damaged[block->ib + 2] ^= 0xFF;
    file.write(damaged);

    auto failed = list_folder_page(*open, fb, 0, 10, "");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ViewErrorKind::CannotOpen);
    EXPECT_TRUE(failed.error().to_string().starts_with(fmt::format("cannot open this file: folder 0x{:X}: PST-", fb)))
        << failed.error().to_string();
    EXPECT_FALSE(open->row_cache.contains(fb));
    auto search = search_all_folders(*open, "", 10);
    ASSERT_FALSE(search.has_value());
    EXPECT_EQ(search.error(), failed.error());

    // Folder A was read before the damage and still answers.
    auto again = list_folder_page(*open, fa, 0, 10, "first");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->matched, 1u);

    file.write(image);
    auto repaired = list_folder_page(*open, fb, 0, 10, "");
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(repaired->total, 1u);
}

TEST(ViewerQuery, Normalisation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  \t\n", ""},
        {"\xE3\x80\x80Mixed Case\xC2\xA0", "mixed case"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ lower-cases to i and a combining dot
        {"STRASSE \xC3\x9F", "strasse \xC3\x9F"},
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: final sigma
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalise_query(in), out) << in;
}

}  // namespace
}  // namespace kelvane
