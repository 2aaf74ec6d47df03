// The part writer over built stores: what each kind of node becomes, the
// counts of folders that lose messages (search folders included), the shape
// refusals, and the indexed node source giving the same file as the
// per-entry one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "split_fixtures.hpp"

namespace kelvane {
namespace {

using testing::LoadedStore;
using testing::load_image;

// Order counts: the lists are compared position by position, so the same subnodes in another order
// are not the same. The recursion covers subnodes of subnodes at any depth.
bool same_subnodes(const std::vector<SubnodeSpec>& a, const std::vector<SubnodeSpec>& b) {
    // Equal sizes are settled first because the loop indexes b by the length of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].nid != b[i].nid || a[i].data != b[i].data || !same_subnodes(a[i].children, b[i].children)) return false;
    }
    return true;
}

// The node as stored in both files is the same data and subnode tree.
bool same_node(const PstFile& a, const PstFile& b, NodeId nid) {
    auto x = load_node_content(a, nid);
    auto y = load_node_content(b, nid);
    // A node that cannot be loaded from either file also gives false. An expected difference
    // therefore does not show by itself that the node exists in both files; a test that needs this
    // has to look the node up another way.
    return x && y && x->data == y->data && same_subnodes(x->subnodes, y->subnodes) && x->parent_nid == y->parent_nid;
}

// Writes one part through the per-entry source: the rows of the search folders are collected
// first, because the folder counts are worked out from them together with the kept messages.
// Without a name the message store keeps the one it has.
std::vector<uint8_t> write_part(const PstFile& source, const Mailbox& mailbox, const std::set<NodeId>& messages,
                                std::optional<std::string> name = std::nullopt) {
    auto search = collect_search_folder_rows(source, mailbox);
    EXPECT_TRUE(search.has_value());
    PartContent content{source, messages, standard_reader_limits(),
                        collect_part_folder_counts(mailbox, messages, *search), std::move(name)};
    PartContentSource nodes(content);
    // The part takes over the crypt method of its source.
    return testing::write_image(nodes, static_cast<uint8_t>(source.header.crypt_method));
}

// Depth first, a folder before its children, so of several folders with the same name the first on
// that path is returned. The pointer leads into the list passed in and is valid only as long as
// that list is; null means no folder has the name.
const CheckedFolder* find_checked(const std::vector<CheckedFolder>& folders, const std::string& name) {
    for (const CheckedFolder& f : folders) {
        if (f.name == name) return &f;
        if (const CheckedFolder* c = find_checked(f.children, name)) return c;
    }
    return nullptr;
}

// The (content, unread) cells of the hierarchy-table row of `folder`.
std::pair<uint32_t, uint32_t> hierarchy_counts(const PstFile& file, NodeId parent, NodeId folder) {
    // The row describing a folder sits in the table of its parent, under the folder's own NID as
    // row id. The caller must therefore pass the direct parent.
    auto object = load_logical_object(file, nid::hierarchy_table(parent));
    EXPECT_TRUE(object.has_value());
    const LogicalTable& table = *object->node.table();
    // Cells are addressed by column position, so the tag is turned into its index first. A tag
    // holds the property id in its upper 16 bits and the type in its lower 16: 0x36020003 is
    // property 0x3602 of type 0x0003, a 32-bit integer.
    const auto column = [&](uint32_t tag) {
        return static_cast<size_t>(std::find(table.columns.begin(), table.columns.end(), tag) - table.columns.begin());
    };
    for (const LogicalRow& row : table.rows) {
        if (row.row_id != folder) continue;
        return {read_u32_le(*row.cell(column(0x36020003)), 0), read_u32_le(*row.cell(column(0x36030003)), 0)};
    }
    // The failure is recorded before zeros are returned, so a missing row cannot pass for a folder
    // whose expected counts are (0, 0).
    ADD_FAILURE() << "no row for " << folder;
    return {};
}

// The (content, unread) counts of a folder's property context.
std::pair<uint32_t, uint32_t> folder_counts(const PstFile& file, NodeId folder) {
    auto object = load_logical_object(file, folder);
    EXPECT_TRUE(object.has_value());
    // Starting from all ones keeps a count property that is absent apart from one that is stored
    // as zero.
    std::pair<uint32_t, uint32_t> counts{~0u, ~0u};
    for (const LogicalProperty& p : *object->node.properties()) {
        if (p.prop_id == kPidTagContentCount) counts.first = read_u32_le(p.value, 0);
        if (p.prop_id == kPidTagContentUnreadCount) counts.second = read_u32_le(p.value, 0);
    }
    return counts;
}

// The result follows the order of the indexes given, and an index past the end of the folder
// throws from at().
std::vector<NodeId> nids_of(const MailboxFolder& folder, std::vector<size_t> which) {
    std::vector<NodeId> out;
    for (size_t i : which) out.push_back(folder.messages.at(i).nid);
    return out;
}

// The same counts are checked in the three places a reader meets them: the folder tree of the
// opened store, the rows of the hierarchy tables, and the messages the mailbox loads. A writer
// that updates one and forgets another fails here.
TEST(PartContent, FoldersThatLoseMessagesStateTheirCounts) {
    const LoadedStore source = load_image(testing::build_image(testing::small_split_plan()));
    const MailboxFolder& inbox = testing::find_folder_named(source.mailbox.root_folder, "Inbox");
    const MailboxFolder& projects = testing::find_folder_named(source.mailbox.root_folder, "Projects");
    const MailboxFolder& old = testing::find_folder_named(source.mailbox.root_folder, "2020");
    const MailboxFolder& archive = testing::find_folder_named(source.mailbox.root_folder, "Archive");
    // Inbox keeps four of ten (one of its three unread), Projects all.
    std::vector<NodeId> kept = nids_of(inbox, {0, 1, 2, 4});
    // The Projects messages go in after the four of Inbox, so kept[3] further down is still Inbox
    // message 4.
    for (const MessageSummary& m : projects.messages) kept.push_back(m.nid);
    const std::set<NodeId> set = testing::nid_set(kept);
    const LoadedStore part = load_image(write_part(source.file, source.mailbox, set));

    auto store = open_message_store(part.file);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    struct Expect {
        const char* name;
        uint64_t items, unread;
    };
    // Projects loses nothing and keeps its 2 and 1; the folders expected at zero must still be
    // present, because a part keeps folders that have no messages left.
    for (const Expect& e : {Expect{"Inbox", 4, 1}, Expect{"Projects", 2, 1}, Expect{"2020", 0, 0}, Expect{"Archive", 0, 0},
                            Expect{"Empty", 0, 0}}) {
        const CheckedFolder* f = find_checked(store->folders, e.name);
        ASSERT_NE(f, nullptr) << e.name;
        EXPECT_EQ(f->content_count, e.items) << e.name;
        EXPECT_EQ(f->unread_count, e.unread) << e.name;
    }
    EXPECT_EQ(hierarchy_counts(part.file, nid::kIpmSubtree, inbox.nid), std::make_pair(4u, 1u));
    // 2020 lies below Archive, so its row is in Archive's table. That is why that table counts as
    // changed below although Archive's own parent table is checked for Inbox.
    EXPECT_EQ(hierarchy_counts(part.file, archive.nid, old.nid), std::make_pair(0u, 0u));
    EXPECT_EQ(part.mailbox.root_folder.children.size(), source.mailbox.root_folder.children.size());
    EXPECT_EQ(testing::find_folder_named(part.mailbox.root_folder, "Inbox").messages.size(), 4u);

    // What loses nothing is copied as stored: Projects and its tables, the
    // hierarchy tables without a changed row, the kept messages, and the
    // message store when no name is given.
    for (const NodeId nid : {projects.nid, nid::contents_table(projects.nid), nid::hierarchy_table(inbox.nid),
                             nid::hierarchy_table(projects.nid), nid::kMessageStore, nid::kNameToIdMap, kept[3]}) {
        EXPECT_TRUE(same_node(source.file, part.file, nid)) << std::hex << nid;
    }
    // Each of these carries a count or a row that changed: Inbox and 2020 their own counts, the
    // contents table its rows, and the two hierarchy tables the row of a child whose counts fell.
    for (const NodeId nid : {inbox.nid, nid::contents_table(inbox.nid), nid::hierarchy_table(nid::kIpmSubtree),
                             nid::hierarchy_table(archive.nid), old.nid}) {
        EXPECT_FALSE(same_node(source.file, part.file, nid)) << std::hex << nid;
    }
    // Three of the six Inbox messages left out. Their nodes must be gone from the file, not just
    // their rows from the contents table.
    for (size_t i : {3, 5, 9}) EXPECT_EQ(find_node(part.file, inbox.messages[i].nid), nullptr);
}

TEST(PartContent, StoreNameAndInternalNodes) {
    // The source carries the two internal nodes a part leaves out.
    testing::BuiltStore built(testing::small_split_plan());
    // Both nodes are made as copies of the search management queue, which itself has to survive.
    // The writer must therefore tell them apart by NID, since their content is the same.
    built.copy(nid::kSearchManagementQueue, kPartDroppedNodeE01, 0);
    built.copy(nid::kSearchManagementQueue, kPartDroppedNodeEE1, 0);
    const LoadedStore source = load_image(built.image());
    // Shows that the source really has the node; otherwise its absence from the part would prove
    // nothing.
    ASSERT_NE(find_node(source.file, kPartDroppedNodeE01), nullptr);
    const std::set<NodeId> none;
    struct Case {
        std::optional<std::string> name;
        std::string shown;
    };
    // The last name holds characters of two and four UTF-8 bytes; the four-byte one, U+1F4E6,
    // takes the surrogate pair D83D DCE6 in UTF-16. The literal is broken before the "e" because a
    // hex escape would otherwise take that letter as one more digit.
    for (const Case& c : {Case{std::nullopt, "Split source"}, Case{"Split source (2021)", "Split source (2021)"},
                          Case{"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xA6", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xA6"}}) {
        const LoadedStore part = load_image(write_part(source.file, source.mailbox, none, c.name));
        EXPECT_EQ(part.mailbox.store_name, c.shown);
        EXPECT_EQ(find_node(part.file, kPartDroppedNodeE01), nullptr);
        EXPECT_EQ(find_node(part.file, kPartDroppedNodeEE1), nullptr);
        // Leaving out the two copies must not take the node they were made from.
        EXPECT_NE(find_node(part.file, nid::kSearchManagementQueue), nullptr);
    }
    // A store without a display name gets one.
    testing::BuiltStore nameless(testing::small_split_plan());
    // Passing no value takes the property away, so the writer has to add a display name where the
    // other cases replace one.
    nameless.set_property(nid::kMessageStore, kPidTagDisplayName, kPtUnicode, std::nullopt);
    auto bare = open_pst(nameless.image(), standard_reader_limits());
    ASSERT_TRUE(bare.has_value());
    std::set<NodeId> every;  // nothing is dropped, so no count changes
    // This store is opened without loading a mailbox, so the messages to keep are found by the
    // type bits of their NIDs and not through the folders.
    for (const NodeEntry& e : bare->node_map)
        if (nid::type_of(e.nid) == nid::kTypeNormalMessage) every.insert(e.nid);
    // The empty count map says that no folder changes its counts, which holds only because every
    // message is kept.
    PartContent content{*bare, every, standard_reader_limits(), {}, "Named"};
    PartContentSource nodes(content);
    const LoadedStore named = load_image(testing::write_image(nodes, 1));
    EXPECT_EQ(named.mailbox.store_name, "Named");
}

// A search folder owns no messages but lists those of other folders, so its rows and counts have
// to shrink when messages elsewhere are dropped. Here 11 rows become 3, one of them unread.
TEST(PartContent, SearchFolderCountFollowsItsFilteredTable) {
    const std::vector<uint8_t> image = testing::search_folder_image();
    const InspectReport checked_source = inspect_pst("source", image, standard_reader_limits());
    // The source must pass the inspection itself, so that a failure reported for the part comes
    // from writing the part.
    ASSERT_EQ(checked_source.status, InspectStatus::passed)
        << (checked_source.errors.empty() ? "" : checked_source.errors[0].message);
    const LoadedStore source = load_image(image);
    auto search = collect_search_folder_rows(source.file, source.mailbox);
    ASSERT_TRUE(search.has_value());
    ASSERT_EQ(search->at(testing::kSearchFolderNid).size(), 11u);

    const MailboxFolder& inbox = testing::find_folder_named(source.mailbox.root_folder, "Inbox");
    const std::set<NodeId> set = testing::nid_set(nids_of(inbox, {0, 1, 7}));  // one unread
    const std::vector<uint8_t> part_image = write_part(source.file, source.mailbox, set);
    const InspectReport checked = inspect_pst("part", part_image, standard_reader_limits());
    EXPECT_EQ(checked.status, InspectStatus::passed) << (checked.errors.empty() ? "" : checked.errors[0].message);
    const LoadedStore part = load_image(part_image);
    EXPECT_EQ(folder_counts(part.file, testing::kSearchFolderNid), std::make_pair(3u, 1u));
    // The row in the search root's hierarchy table has to repeat the counts of the folder's own
    // properties.
    EXPECT_EQ(hierarchy_counts(part.file, nid::kSearchRoot, testing::kSearchFolderNid), std::make_pair(3u, 1u));
    auto rows = load_logical_object(part.file, nid::search_contents_table(testing::kSearchFolderNid));
    ASSERT_TRUE(rows.has_value());
    // The count stated by the folder and the rows really in its table must agree: 3 and 3.
    ASSERT_EQ(rows->node.table()->rows.size(), 3u);

    // A part that keeps every row the search folder lists copies it as stored.
    std::set<NodeId> all;
    // Only the messages this search folder lists are kept, whatever else the source holds. Whether
    // the folder is rewritten depends on its own rows alone.
    for (const SearchRow& r : search->at(testing::kSearchFolderNid)) all.insert(r.message);
    const LoadedStore whole = load_image(write_part(source.file, source.mailbox, all));
    EXPECT_TRUE(same_node(source.file, whole.file, testing::kSearchFolderNid));
    EXPECT_TRUE(same_node(source.file, whole.file, nid::search_contents_table(testing::kSearchFolderNid)));
}

TEST(PartContent, SearchContentsOfAnotherHeapKindAreCopiedAsStored) {
    // Neither a table nor a property context: no rows to filter, so the node
    // and its search folder (which then has no counts of its own) are copied
    // byte for byte, by both forms of the writer.
    const LoadedStore source = load_image(testing::search_folder_image(1, true));
    const NodeId table = nid::search_contents_table(testing::kSearchFolderNid);
    auto search = collect_search_folder_rows(source.file, source.mailbox);
    ASSERT_TRUE(search.has_value());
    // The folder is absent from the map, which is not the same as being there with an empty row
    // list: absent means there is nothing to count and the stored counts stay.
    EXPECT_FALSE(search->contains(testing::kSearchFolderNid));
    const MailboxFolder& inbox = testing::find_folder_named(source.mailbox.root_folder, "Inbox");
    // Keeping just two messages would shrink a search table that can be filtered, so an unchanged
    // node below shows that no filtering was tried.
    const std::set<NodeId> set = testing::nid_set(nids_of(inbox, {0, 1}));
    const std::vector<uint8_t> per_entry = write_part(source.file, source.mailbox, set);
    const LoadedStore part = load_image(per_entry);
    EXPECT_TRUE(same_node(source.file, part.file, table));
    EXPECT_TRUE(same_node(source.file, part.file, testing::kSearchFolderNid));

    auto index = PartSourceIndex::build(source.file, source.mailbox);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    PartTableCache cache;
    // The counts come from the index here and from the collected search rows in write_part, so
    // equal files also show that both ways treat the unreadable table alike.
    PartContent content{source.file, set, standard_reader_limits(), index->part_counts(set), std::nullopt};
    PartNodeSource indexed(*index, cache, content);
    // The whole images are compared, so the order and placement of the nodes must match as well as
    // their content.
    EXPECT_EQ(testing::write_image(indexed, static_cast<uint8_t>(source.file.header.crypt_method)), per_entry);
}

// Each case puts the content of another kind of node under a NID the writer has to interpret, and
// expects the refusal to name that node. The count change and the store name are set only where
// the writer would otherwise have no reason to open the node.
TEST(PartContent, NodesOfTheWrongShapeAreRefused) {
    const StorePlan plan = testing::small_split_plan();
    const uint32_t inbox = testing::folder_nid_of(plan, "Inbox");
    // A folder is read as a property context only when its counts change, and the message store
    // only when a name is given, hence the two switches. The two table cases are refused without
    // either.
    struct Case {
        NodeId broken;     // its data replaced by the data of `with`
        NodeId with;
        bool counts_differ;
        std::optional<std::string> name;
        std::string text;
    };
    const Case cases[] = {
        {nid::hierarchy_table(inbox), inbox, false, std::nullopt,
         fmt::format("source not usable for a split: hierarchy table 0x{:X} is not a table", nid::hierarchy_table(inbox))},
        {nid::contents_table(inbox), inbox, false, std::nullopt,
         fmt::format("source not usable for a split: table node 0x{:X} is not a table", nid::contents_table(inbox))},
        {inbox, nid::contents_table(inbox), true, std::nullopt,
         fmt::format("source not usable for a split: folder 0x{:X} is not a property context", inbox)},
        {nid::kMessageStore, nid::contents_table(inbox), false, "Named",
         "source not usable for a split: message store is not a property context"},
    };
    for (const Case& c : cases) {
        testing::BuiltStore built(plan);
        OutputNode replacement = built.node(c.with);
        // Only data and subnodes are exchanged; the node keeps its NID and its parent, so it is
        // still reached as the kind of node its NID says.
        built.node(c.broken).data = replacement.data;
        built.node(c.broken).subnodes = replacement.subnodes;
        auto file = open_pst(built.image(), standard_reader_limits());
        ASSERT_TRUE(file.has_value());
        const std::set<NodeId> none;
        FolderCountMap counts;
        // Inbox holds ten messages, three of them unread, and the part keeps none: 0 and 0 against
        // 10 and 3. Equal pairs would leave the folder unchanged.
        if (c.counts_differ) counts[inbox] = FolderCounts{0, 0, 10, 3};
        PartContent content{*file, none, standard_reader_limits(), counts, c.name};
        PartContentSource nodes(content);
        // The writer is called directly because the test needs the error itself, its code as well
        // as its text.
        auto written = write_pst_file<SplitError>(nodes, 1, InMemoryImage{});
        ASSERT_FALSE(written.has_value()) << c.text;
        EXPECT_STREQ(written.error().code(), "PST-S001");
        EXPECT_EQ(written.error().to_string(), c.text);
    }
}

// The per-entry source is the reference: for every planned part, the indexed source must give the
// same bytes from the same content, whether its tables come from the cache or are read again.
TEST(PartContent, IndexedSourceWritesTheSameFiles) {
    struct Source {
        const char* what;
        std::vector<uint8_t> image;
        SplitPolicy policy;
    };
    SplitPolicy by_month;
    by_month.grouping = Grouping::month;
    SplitPolicy by_items;
    // With 300 messages and at most 40 to a part, the plan needs at least eight parts, so the
    // cached tables are asked for many times over.
    by_items.max_items = 40;
    SplitPolicy by_folder;
    by_folder.grouping = Grouping::top_folder;
    std::vector<Source> sources;
    sources.push_back({"small by month", testing::build_image(testing::small_split_plan()), by_month});
    sources.push_back({"search folder by month", testing::search_folder_image(), by_month});
    sources.push_back({"search folder by folder", testing::search_folder_image(2), by_folder});
    sources.push_back({"generated by items", testing::build_image(testing::generated_split_plan(300)), by_items});
    for (Source& s : sources) {
        // The image is moved out of the entry, which is why the loop takes it by non-const
        // reference. The label and the policy stay usable.
        const LoadedStore source = load_image(std::move(s.image));
        auto plan = plan_split(source.mailbox, s.policy, 104);
        ASSERT_TRUE(plan.has_value());
        // With a single part no table would ever be taken from the cache a second time.
        ASSERT_GE(plan->parts.size(), 2u) << s.what;
        auto index = PartSourceIndex::build(source.file, source.mailbox);
        ASSERT_TRUE(index.has_value()) << index.error().to_string();
        auto search = collect_search_folder_rows(source.file, source.mailbox);
        ASSERT_TRUE(search.has_value());
        // A budget of one byte keeps no table: every one is read again.
        for (uint64_t budget : {PartTableCache::kDefaultBudget, uint64_t{1}}) {
            // One cache serves all parts of the plan, so a table altered while writing one part
            // would show up in the next. Each budget starts with an empty cache.
            PartTableCache cache(budget);
            for (const PlannedPart& planned : plan->parts) {
                const std::set<NodeId> set = testing::nid_set(planned.messages);
                const FolderCountMap counts = collect_part_folder_counts(source.mailbox, set, *search);
                // The counts are compared on their own first. Both sources then get the same map,
                // so a difference between the files can only come from the nodes.
                ASSERT_EQ(index->part_counts(set), counts) << s.what << " " << planned.label;
                const uint8_t crypt = static_cast<uint8_t>(source.file.header.crypt_method);
                PartContent content{source.file, set, standard_reader_limits(), counts, "Part " + planned.label};
                PartContentSource per_entry(content);
                PartNodeSource indexed(*index, cache, content);
                EXPECT_EQ(testing::write_image(indexed, crypt), testing::write_image(per_entry, crypt))
                    << s.what << " " << planned.label << " budget " << budget;
            }
            if (budget == 1) {
                EXPECT_LE(cache.held_bytes(), PartTableCache::kDefaultBudget);
            }
        }
    }
}

TEST(PartContent, RunsReadAheadLeaveEveryPartAndFailureAsTheyWere) {
    // Each part written by the indexed source over the file (its kept
    // messages read ahead in runs) against the per-entry source over the
    // image: the same file, or the same failure. Each part starts from no
    // read window, as on a thread of its own.
    const std::vector<uint8_t> sound = testing::build_image(testing::generated_split_plan(600, 2));
    // Every 97th message has an attachment, seven among the 600; the damage starts at index 1 and
    // goes on in steps of 3, so it hits indexes 1 and 4.
    const std::vector<uint8_t> damaged = testing::with_damaged_attachments(sound, 1, 3);
    SplitPolicy by_year;
    by_year.grouping = Grouping::year;
    SplitPolicy by_items;
    by_items.max_items = 40;
    for (const std::vector<uint8_t>* image : {&sound, &damaged}) {
        for (const SplitPolicy& policy : {by_year, by_items}) {
            SCOPED_TRACE(fmt::format("{}, {}", image == &sound ? "sound" : "damaged", policy.max_items ? "items" : "year"));
            const LoadedStore source = load_image(*image);
            auto plan = plan_split(source.mailbox, policy, 104);
            ASSERT_TRUE(plan.has_value());
            // The same bytes are opened a second time, now presented as a file, so that reading
            // ahead comes into play. The NIDs agree with those of the first opening, which lets
            // the index use its mailbox.
            auto file = open_pst(ReadSource::object(std::make_unique<testing::SharedImage>(*image, true)),
                                 standard_reader_limits());
            ASSERT_TRUE(file.has_value());
            auto index = PartSourceIndex::build(*file, source.mailbox);
            ASSERT_TRUE(index.has_value());
            PartTableCache cache;
            const uint8_t crypt = static_cast<uint8_t>(source.file.header.crypt_method);
            // Image and failure are folded into one string so that a single comparison covers
            // both. They cannot be confused, since a PST file begins with "!BDN" and not with
            // "failed: ".
            const auto written = [&](NodeSource<SplitError>& nodes) {
                auto bytes = write_pst_file<SplitError>(nodes, crypt, InMemoryImage{});
                return bytes ? std::string(bytes->begin(), bytes->end()) : "failed: " + bytes.error().to_string();
            };
            size_t failed = 0;
            // A failed part does not end the loop: the parts after it are written with the same
            // cache and must still come out right.
            for (const PlannedPart& planned : plan->parts) {
                const std::set<NodeId> set = testing::nid_set(planned.messages);
                PartContent per_entry_content{source.file, set, standard_reader_limits(), index->part_counts(set), "Part"};
                PartContentSource per_entry(per_entry_content);
                PartContent indexed_content{*file, set, standard_reader_limits(), index->part_counts(set), "Part"};
                PartNodeSource indexed(*index, cache, indexed_content);
                drop_read_window();
                const std::string expected = written(per_entry);
                EXPECT_EQ(written(indexed), expected) << planned.label;
                // Searching backwards from position 0 can match only at the start, so this tests
                // the prefix without scanning the whole image.
                failed += expected.rfind("failed: ", 0) == 0;
            }
            // Checked in both directions: no part of the sound store may fail, and at least one of
            // the damaged store must, or the comparison of failures would never have run.
            EXPECT_EQ(failed > 0, image == &damaged);
        }
    }
}

}  // namespace
}  // namespace kelvane
