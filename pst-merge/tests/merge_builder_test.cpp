// The merge builder over built stores: folders matched by name ignoring case
// or kept apart under containers, named properties renumbered on messages
// and folders, contents rows that take input cells of the same named
// property, hierarchy rows that agree with their folders, NID counters
// that stop before the index runs out, and output that repeats byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "builder/merge_plan.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "merge_scenarios.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

struct Merged {
    std::vector<MergeInput> inputs;
    std::vector<uint8_t> image;
    std::vector<MergeNote> notes;
    std::vector<ReconcileEntry> entries;
};

Merged merge_images(std::vector<std::pair<std::string, std::vector<uint8_t>>> images, FolderMode mode) {
    Merged out;
    out.inputs = load_inputs(std::move(images));
    if (out.inputs.empty()) return out;
    auto store = build_merged_store(out.inputs, mode, std::nullopt, standard_reader_limits());
    if (!store) {
        ADD_FAILURE() << store.error().to_string();
        return out;
    }
    out.image = write_merged_image(*store);
    out.notes = store->notes;
    out.entries = store->reconcile;
    return out;
}

std::vector<std::string> subjects_of(const std::vector<uint8_t>& image) {
    auto opened = open_store_image(image);
    return opened ? subjects_by_folder(opened->file) : std::vector<std::string>{};
}

// The output proven against its inputs, with its hierarchy rows.
void expect_sound_output(const Merged& merged, uint64_t messages) {
    ASSERT_FALSE(merged.image.empty());
    auto out = open_store_image(merged.image);
    ASSERT_TRUE(out);
    const InputSource written = InputSource::memory(merged.image);
    auto summary = reconcile_merged_output(merged.inputs, merged.entries, written.reader(), standard_reader_limits());
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    EXPECT_EQ(summary->messages, messages);
    EXPECT_EQ(summary->duplicates, 0u);
    auto mailbox = load_mailbox(out->file);
    ASSERT_TRUE(mailbox.has_value());
    expect_hierarchy_rows_agree(out->file, mailbox->root_folder);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(MergeBuilder, MatchesFoldersIgnoringCaseAndRenumbersNamedProperties) {
    const Merged merged = merge_images({{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}}, FolderMode::merge);
    ASSERT_FALSE(merged.image.empty());
    EXPECT_EQ(merged.notes, (std::vector<MergeNote>{{1, "PST-W301",
                                                     "folder \"inbox\" merged into \"Inbox\" (names differ only in case)"}}));
    expect_sound_output(merged, 9);

    // Every message under the folder it came from, Beta's inbox in Alpha's.
    std::vector<std::string> expected = subjects_of(alpha_store());
    for (const std::string& s : subjects_of(beta_store())) expected.push_back(replace_all(s, "/inbox:", "/Inbox:"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(subjects_of(merged.image), expected);

    // Beta's new folder keeps its named property, under the output's ID for
    // the same name.
    auto out = open_store_image(merged.image);
    ASSERT_TRUE(out);
    auto names = read_name_to_id_map_strict(out->file);
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(names->entries.size(), 3u);  // Alpha's two and Beta's "Project"
    auto mailbox = load_mailbox(out->file);
    ASSERT_TRUE(mailbox.has_value());
    const MailboxFolder* projects = nullptr;
    for (const MailboxFolder& top : mailbox->root_folder.children)
        for (const MailboxFolder& f : top.children)
            if (f.name == "Projects") projects = &f;
    ASSERT_NE(projects, nullptr);
    auto pc = load_logical_object(out->file, projects->nid);
    ASSERT_TRUE(pc.has_value() && pc->node.is_properties());
    const NamedPropertyIndex index(*names);
    int named = 0;
    for (const LogicalProperty& p : *pc->node.properties()) {
        if (p.prop_id < 0x8000) continue;
        ++named;
        auto match = index.find(p.prop_id);
        ASSERT_TRUE(match.has_value()) << std::hex << p.prop_id;
        EXPECT_EQ(match->guid, kOtherSet);
        EXPECT_EQ(std::get<std::string>(match->entry->name), "Project");
        EXPECT_EQ(p.value, long_property(0, 77).value);
    }
    EXPECT_EQ(named, 1);

    // The same inputs give the same bytes.
    const Merged again = merge_images({{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}}, FolderMode::merge);
    EXPECT_EQ(again.image, merged.image);
}

TEST(MergeBuilder, SeparateModeKeepsEachInputUnderItsOwnContainer) {
    const Merged merged = merge_images(
        {{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}, {"gamma.pst", gamma_store()}}, FolderMode::separate);
    ASSERT_FALSE(merged.image.empty());
    EXPECT_TRUE(merged.notes.empty());
    expect_sound_output(merged, 4 + 5 + 2);

    std::vector<std::string> subjects = subjects_of(merged.image);
    const auto has = [&](const std::string& suffix) {
        return std::any_of(subjects.begin(), subjects.end(),
                           [&](const std::string& s) { return s.ends_with(suffix); });
    };
    EXPECT_TRUE(has("/Beta/inbox: Beta one"));
    EXPECT_TRUE(has("/Beta/Parent/Child: Beta child"));
    EXPECT_TRUE(has("/Beta (2)/ARCHIVE: Gamma archived"));
    EXPECT_TRUE(has("/Beta (2)/Inbox: Gamma host"));
    EXPECT_TRUE(has("/Archive/2023: Alpha archived"));
}

// A base folder whose subfolder gains messages while it gains nothing itself
// keeps its property context and contents table, and gets a hierarchy table
// whose row for the subfolder shows the new counts; its parent's rows agree
// too.
TEST(MergeBuilder, ParentsOfFoldersThatGainMessagesShowTheirNewCounts) {
    auto inputs = load_inputs({{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}});
    ASSERT_EQ(inputs.size(), 2u);
    auto store = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    const NodeId parent = user_folder_nid(4);  // Alpha's Parent
    const auto plan = list_node_plan(*store);
    const auto kind_of = [&](NodeId nid) {
        const auto at = std::find_if(plan.begin(), plan.end(), [nid](const auto& p) { return p.first == nid; });
        return at == plan.end() ? std::optional<NodePlanKind>{} : at->second;
    };
    EXPECT_EQ(kind_of(parent), NodePlanKind::CopyBase);
    EXPECT_EQ(kind_of(nid::contents_table(parent)), NodePlanKind::CopyBase);
    EXPECT_EQ(kind_of(nid::hierarchy_table(parent)), NodePlanKind::Encoded);
    EXPECT_EQ(kind_of(user_folder_nid(5)), NodePlanKind::Encoded);  // Child, which gained a message
    auto out = open_store_image(write_merged_image(*store));
    ASSERT_TRUE(out);
    auto mailbox = load_mailbox(out->file);
    ASSERT_TRUE(mailbox.has_value());
    expect_hierarchy_rows_agree(out->file, mailbox->root_folder);
}

// A store's nodes with one table edited, written again.
std::vector<uint8_t> with_table_edit(const std::vector<uint8_t>& image, NodeId table,
                                     const std::function<void(LogicalTable&)>& edit) {
    auto original = open_store_image(image);
    if (!original) return {};
    std::vector<OutputNode> nodes;
    for (const NodeEntry& n : original->file.node_map) nodes.push_back(*load_node_content(original->file, n.nid));
    edit_table_node(nodes, original->file, table, edit);
    return write_nodes(std::move(nodes), 1);
}

// Adds a column with one cell per row: `cells` by row ID, absent elsewhere.
void add_long_column(LogicalTable& t, uint32_t tag, const std::vector<std::pair<NodeId, uint32_t>>& cells) {
    t.columns.push_back(tag);
    for (LogicalRow& row : t.rows) {
        const auto at = std::find_if(cells.begin(), cells.end(), [&](const auto& c) { return c.first == row.row_id; });
        if (at == cells.end()) {
            row.add_absent_cell();
        } else {
            row.add_cell(long_property(0, at->second).value);
        }
    }
}

// A copied message's contents row takes a cell from its input's contents
// table only for the same property: the input's named columns are matched
// under the output's numbering, not by their number in the input.
TEST(MergeBuilder, ContentsRowsTakeInputCellsOfTheSameNamedProperty) {
    constexpr uint32_t kCommonLong = (uint32_t{kAlphaCommon} << 16) | kPtLong;
    // Alpha's Inbox lists LID 0x8205 (its 0x8000) as a column.
    const std::vector<uint8_t> alpha =
        with_table_edit(alpha_store(), nid::contents_table(user_folder_nid(0)),
                        [&](LogicalTable& t) { add_long_column(t, kCommonLong, {}); });
    // Beta's inbox row of "Beta two", which has no LID 0x8205 itself: its
    // 0x8000 column ("Keywords" there) holds 42, its 0x8002 column (LID
    // 0x8205 there) holds 5.
    const NodeId beta_two_nid = plan_message_nid(1);
    const std::vector<uint8_t> beta =
        with_table_edit(beta_store(), nid::contents_table(user_folder_nid(0)), [&](LogicalTable& t) {
            add_long_column(t, (uint32_t{kBetaKeywords} << 16) | kPtLong, {{beta_two_nid, 42}});
            add_long_column(t, (uint32_t{kBetaCommon} << 16) | kPtLong, {{beta_two_nid, 5}});
        });
    const Merged merged = merge_images({{"alpha.pst", alpha}, {"beta.pst", beta}}, FolderMode::merge);
    ASSERT_FALSE(merged.image.empty());
    expect_sound_output(merged, 9);

    const auto entry = std::find_if(merged.entries.begin(), merged.entries.end(), [&](const ReconcileEntry& e) {
        return e.input == 1 && e.input_nid == beta_two_nid;
    });
    ASSERT_NE(entry, merged.entries.end());
    auto out = open_store_image(merged.image);
    ASSERT_TRUE(out);
    auto table = load_logical_object(out->file, nid::contents_table(user_folder_nid(0)));
    ASSERT_TRUE(table.has_value() && table->node.is_table());
    const LogicalTable& t = *table->node.table();
    const auto column = std::find(t.columns.begin(), t.columns.end(), kCommonLong);
    ASSERT_NE(column, t.columns.end());
    const auto row = std::find_if(t.rows.begin(), t.rows.end(), [&](const LogicalRow& r) { return r.row_id == entry->output_nid; });
    ASSERT_NE(row, t.rows.end());
    const auto cell = row->cell(static_cast<size_t>(column - t.columns.begin()));
    ASSERT_TRUE(cell.has_value());
    EXPECT_EQ(std::vector<uint8_t>(cell->begin(), cell->end()), long_property(0, 5).value);
}

// A base that already holds a NID of the highest index of a kind: the next
// new NID of that kind would wrap into the low range.
TEST(MergeBuilder, NidCountersStopBeforeTheIndexRunsOut) {
    struct Case {
        const char* name;
        NodeId taken;
        FolderMode mode;
        const char* error;
    };
    const Case cases[] = {
        {"message", nid::make(0x7FFFFFF, 0x08), FolderMode::merge,
         "PST-X004: invalid input: no message NID left: the index would pass 0x7FFFFFF"},
        {"folder", nid::make(0x7FFFFFF, 0x06), FolderMode::separate,
         "PST-X004: invalid input: no folder NID left: the index would pass 0x7FFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StorePlan plan = store_plan("Base", {plan_folder("Inbox", {rich_message("Kept", "k\r\n")})}, 0x20);
        auto base = build_store(plan, [&](std::vector<OutputNode>& nodes) {
            OutputNode extra;
            extra.nid = c.taken;
            extra.data = {{0x01, 0x02, 0x03}};
            nodes.push_back(std::move(extra));
        });
        auto inputs = load_inputs({{"base.pst", std::move(base)}, {"beta.pst", beta_store()}});
        ASSERT_EQ(inputs.size(), 2u);
        auto store = build_merged_store(inputs, c.mode, std::nullopt, standard_reader_limits());
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(store.error().code(), std::string("PST-X004"));
        EXPECT_EQ(store.error().to_string(), c.error);
    }
}

// The restart scan of the folder plan's naming rule, as the rule is stated.
std::string unique_name_by_rescanning(const std::vector<std::string>& siblings, const std::string& name) {
    std::string candidate = name;
    uint64_t n = 2;
    for (size_t i = 0; i < siblings.size();) {
        if (merge_plan::lower_name(siblings[i]) == merge_plan::lower_name(candidate)) {
            candidate = name + " (" + std::to_string(n++) + ")";
            i = 0;
        } else {
            ++i;
        }
    }
    return candidate;
}

// Readers resolve an attached message's NID in the node B-tree first, so a
// new top-level message never takes the NID of an attached message, be it
// the base's or that of a message the merge copies.
TEST(MergeBuilder, NewMessageNidsPassOverTheNidsOfAttachedMessages) {
    struct Case {
        std::string name;
        std::vector<uint8_t> base, later;
        NodeId counter;               // what the counter alone hands out first
        std::vector<NodeId> expected;  // the later input's messages in placement order
    };
    const std::vector<Case> cases = {
        {"no attached message in the way", alpha_store(), attached_message_store("Guest", plan_message_nid(9)),
         plan_message_nid(4), {plan_message_nid(4), plan_message_nid(5)}},
        {"the base's attached message", attached_message_store("Host", plan_message_nid(2)), beta_store(),
         plan_message_nid(2),
         {plan_message_nid(3), plan_message_nid(4), plan_message_nid(5), plan_message_nid(6), plan_message_nid(7)}},
        {"a copied message's attached message", alpha_store(), attached_message_store("Guest", plan_message_nid(5)),
         plan_message_nid(4), {plan_message_nid(4), plan_message_nid(6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = load_inputs({{"base.pst", c.base}, {"later.pst", c.later}});
        ASSERT_EQ(inputs.size(), 2u);
        merge_plan::MergePlan plan(inputs);
        EXPECT_EQ(nid::make(plan.next_message_index, nid::kTypeNormalMessage), c.counter);

        auto store = build_merged_store(inputs, FolderMode::separate, std::nullopt, standard_reader_limits());
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        std::vector<NodeId> placed;
        for (const ReconcileEntry& e : store->reconcile)
            if (e.input == 1) placed.push_back(e.output_nid);
        EXPECT_EQ(placed, c.expected);
        std::vector<uint8_t> image = write_merged_image(*store);
        const Merged merged{std::move(inputs), std::move(image), store->notes, store->reconcile};
        expect_sound_output(merged, merged.entries.size());
    }
}

// The attached messages below a message's subnodes, at every depth, in
// subnode order: for each, the NID its attachment's PT_OBJECT value names,
// or 0 when no subnode of the attachment has that NID.
void list_attached(const std::vector<SubnodeSpec>& subnodes, std::vector<NodeId>& out) {
    for (const SubnodeSpec& a : subnodes) {
        if ((a.nid & 0x1F) != 0x05) continue;
        auto map = read_property_map(a.data.chunks(), a.children);
        ASSERT_TRUE(map.has_value()) << map.error().to_string();
        const auto object = map->find(kPidTagAttachDataBinary);
        if (object == map->end() || object->second.prop_type != kPtObject) continue;
        ASSERT_GE(object->second.value.size(), 4u);
        const NodeId named = read_u32_le(object->second.value, 0);
        const auto message = std::find_if(a.children.begin(), a.children.end(),
                                          [&](const SubnodeSpec& c) { return c.nid == named; });
        out.push_back(message != a.children.end() ? named : 0);
        if (message != a.children.end()) list_attached(message->children, out);
    }
}

// Every NID of the output is used once, the attached messages' included: a
// copied message whose attached message's NID the output uses already (a
// base message, the base's attached message, an attached message copied
// before, at any depth) gives that attached message the counter's next NID,
// subnode and PT_OBJECT value alike; the others keep theirs.
TEST(MergeBuilder, AttachedMessagesOfCopiesTakeFreshNidsWhereTheirOwnAreTaken) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
        std::vector<NodeId> attached;  // of every output message, by message NID, at every depth
    };
    const std::vector<Case> cases = {
        {"no NID taken", {{"alpha.pst", alpha_store()}, {"guest.pst", attached_message_store("Guest", plan_message_nid(9))}},
         {plan_message_nid(9)}},
        {"a base message's NID",
         {{"alpha.pst", alpha_store()}, {"guest.pst", attached_message_store("Guest", plan_message_nid(1))}},
         {plan_message_nid(6)}},
        {"the base's attached message's NID",
         {{"host.pst", attached_message_store("Host", plan_message_nid(2))},
          {"guest.pst", attached_message_store("Guest", plan_message_nid(2))}},
         {plan_message_nid(2), plan_message_nid(5)}},
        {"nested: an earlier copy's attached message and a base message",
         {{"alpha.pst", alpha_store()},
          {"guest.pst", attached_message_store("Guest", plan_message_nid(9))},
          {"deep.pst", attached_message_store("Deep", plan_message_nid(9), "", plan_message_nid(0))}},
         {plan_message_nid(9), plan_message_nid(8), plan_message_nid(10)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = load_inputs(c.images);
        ASSERT_EQ(inputs.size(), c.images.size());
        auto store = build_merged_store(inputs, FolderMode::separate, std::nullopt, standard_reader_limits());
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        std::vector<uint8_t> image = write_merged_image(*store);
        auto out = open_store_image(image);
        ASSERT_TRUE(out);

        std::vector<NodeId> attached;
        std::vector<NodeId> every;
        for (const NodeEntry& node : out->file.node_map) {
            every.push_back(node.nid);
            if (nid::type_of(node.nid) != nid::kTypeNormalMessage) continue;
            auto message = load_logical_object(out->file, node.nid);
            ASSERT_TRUE(message.has_value()) << message.error().to_string();
            list_attached(message->subnodes, attached);
        }
        EXPECT_EQ(attached, c.attached);
        every.insert(every.end(), attached.begin(), attached.end());
        std::sort(every.begin(), every.end());
        EXPECT_EQ(std::adjacent_find(every.begin(), every.end()), every.end()) << "a NID used twice";

        const Merged merged{std::move(inputs), std::move(image), store->notes, store->reconcile};
        expect_sound_output(merged, merged.entries.size());
    }
}

// The reservation of attached-message NIDs takes each message's top subnode
// tree from the mailbox load; with nothing handed over it reads every tree
// itself. Both give the same store, NID for NID and byte for byte.
TEST(MergeBuilder, ReservationFromTheLoadedTreesMatchesTheOneThatReadsThem) {
    const std::vector<std::vector<std::pair<std::string, std::vector<uint8_t>>>> cases = {
        {{"alpha.pst", alpha_store()}, {"guest.pst", attached_message_store("Guest", plan_message_nid(5))}},
        {{"host.pst", attached_message_store("Host", plan_message_nid(2))},
         {"guest.pst", attached_message_store("Guest", plan_message_nid(2))}},
        {{"alpha.pst", alpha_store()},
         {"guest.pst", attached_message_store("Guest", plan_message_nid(9))},
         {"deep.pst", attached_message_store("Deep", plan_message_nid(4), "", plan_message_nid(0))}},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        auto loaded = load_inputs(cases[k]);
        auto read = load_inputs(cases[k]);
        ASSERT_EQ(loaded.size(), cases[k].size());
        ASSERT_EQ(read.size(), cases[k].size());
        size_t kept = 0, nested = 0;
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_TRUE(loaded[i].subnode_trees.complete);
            kept += loaded[i].subnode_trees.tops.size();
            for (const auto& [message, top] : loaded[i].subnode_trees.tops) nested += top.nested.size();
            read[i].subnode_trees = LoadedSubnodeTrees{};
        }
        // The attached messages' attachments have trees of their own, read
        // ahead by the load.
        EXPECT_GT(kept, 0u);
        EXPECT_GT(nested, 0u);
        for (const FolderMode mode : {FolderMode::merge, FolderMode::separate}) {
            auto from_load = build_merged_store(loaded, mode, std::nullopt, standard_reader_limits());
            auto from_reads = build_merged_store(read, mode, std::nullopt, standard_reader_limits());
            ASSERT_TRUE(from_load.has_value()) << from_load.error().to_string();
            ASSERT_TRUE(from_reads.has_value()) << from_reads.error().to_string();
            EXPECT_EQ(from_load->reconcile, from_reads->reconcile);
            EXPECT_EQ(write_merged_image(*from_load), write_merged_image(*from_reads));
        }
    }
}

TEST(MergeBuilder, UniqueSiblingNamesAgreeWithTheRescanningRule) {
    struct Case {
        std::vector<std::string> siblings;
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"Archive", "Archive (2)"}, "ARCHIVE", "ARCHIVE (3)"},
        {{"archive (3)", "Archive", "ARCHIVE (2)", "x"}, "Archive", "Archive (4)"},
        {{"Archive (2)"}, "Archive", "Archive"},
        {{"Straße", "STRASSE"}, "strasse", "strasse (2)"},
        {{"\u0130nbox"}, "i\u0307nbox", "i\u0307nbox (2)"},
        {{"N (2)", "N", "N (3)"}, "n", "n (4)"},
    };
    for (const Case& c : cases) {
        std::vector<PlanFolder> folders;
        for (const std::string& s : c.siblings) folders.push_back(plan_folder(s));
        auto inputs = load_inputs({{"base.pst", build_store(store_plan("Base", std::move(folders), 1))}});
        ASSERT_EQ(inputs.size(), 1u);
        merge_plan::MergePlan plan(inputs);
        const auto ipm = plan.find_entry_by_nid(inputs.front().store.ipm_subtree_nid);
        ASSERT_TRUE(ipm.has_value());
        std::vector<std::string> siblings;
        for (size_t child : plan.entries[*ipm].children) siblings.push_back(plan.entries[child].name);
        EXPECT_EQ(plan.make_unique_sibling_name(*ipm, c.name), c.expected) << c.name;
        EXPECT_EQ(unique_name_by_rescanning(siblings, c.name), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kelvane
