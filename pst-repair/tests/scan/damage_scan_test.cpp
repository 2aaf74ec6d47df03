/*
 * Exercises the store damage scan against small mail stores built in memory and damaged on
 * purpose. A store starts as a planned node list; an edit may change the nodes before they are
 * written, and a patch may change bytes of the finished image. The image is then opened leniently,
 * and the opened file goes to the scan together with the problems found on opening. Expectations
 * look up messages and folders by the node IDs noted before any edit. One table of damage cases
 * feeds two tests, and the later tests build stores of their own for loops, extreme depth and read
 * budgets.
 */
#include "kelvane/pst-repair/scan/damage_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "../repair_fixtures.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// The node IDs are taken from the undamaged plan, so they still name a node that an edit has
// removed, which is how the cases about missing items ask for it.
struct Built {
    std::vector<uint8_t> image;
    std::vector<NodeId> messages;  // plan order
    NodeId inbox = 0;
    NodeId archive = 0;
    NodeId old = 0;
};

// Failures throw because the function returns a value, and the fatal assertions of the test
// framework work only in functions returning void. During the edit the second argument holds the
// node IDs but its image is still empty.
Built build(const std::function<void(std::vector<OutputNode>&, const Built&)>& edit = {}) {
    auto built = store_node_list(repair_plan());
    if (!built) throw std::runtime_error(built.error().to_string());
    Built b;
    b.messages = message_nids(built->nodes);
    b.inbox = folder_named(built->nodes, "Inbox");
    b.archive = folder_named(built->nodes, "Archive");
    b.old = folder_named(built->nodes, "Old");
    // Runs after the lookups and before writing: the edit can address nodes by ID, and the writer
    // lays out and seals what the edit leaves. Such damage is therefore wrong content in an intact
    // container, unlike a patch of the written bytes.
    if (edit) edit(built->nodes, b);
    // The node list is moved from here on, so anything needed from it must have been copied into
    // the result already.
    NodeListSource<WriterError> source(std::move(built->nodes));
    auto image = write_pst_file<WriterError>(source, built->crypt_method, InMemoryImage{},
                                             [](NdbWriteError e) { return WriterError(std::move(e)); });
    if (!image) throw std::runtime_error(image.error().to_string());
    b.image = std::move(*image);
    return b;
}

// An image that cannot be opened gives a default scan, in which the lookups below find nothing.
// The opened file is gone when this returns, so callers work from the scan alone.
DamageScan scan_of(const std::vector<uint8_t>& image) {
    auto opened = open_lenient(image);
    if (!opened) return {};
    return scan_store_damage(opened->file, opened->problems);
}

// Null means the scan has no record of the node, which differs from a record with an unrecoverable
// status. The pointer leads into the scan's own vector, so the scan must outlive it and stay
// unchanged.
const ScannedMessage* message(const DamageScan& scan, NodeId nid) {
    for (const ScannedMessage& m : scan.messages)
        if (m.nid == nid) return &m;
    return nullptr;
}
const ScannedFolder* folder(const DamageScan& scan, NodeId nid) {
    for (const ScannedFolder& f : scan.folders)
        if (f.nid == nid) return &f;
    return nullptr;
}
// Folds both outcomes into one string, so a case can compare a status with either a problem code
// or the word for success. The test comes first because std::get throws when the variant holds the
// other alternative.
std::string code_of(const ItemStatus& s) {
    return is_recoverable(s) ? std::string("recoverable") : std::get<Unrecoverable>(s).problem.code;
}

// The baseline for the damage cases: it fixes what the untouched plan looks like, so a difference
// found later comes from the damage applied there.
TEST(DamageScan, HealthyStoreShowsNoDamage) {
    const Built b = build();
    const DamageScan scan = scan_of(b.image);
    EXPECT_FALSE(shows_damage(scan));
    EXPECT_TRUE(scan.structural.empty());
    ASSERT_EQ(scan.messages.size(), 4u);
    for (const ScannedMessage& m : scan.messages) EXPECT_TRUE(is_recoverable(m.status)) << m.nid;
    EXPECT_EQ(scan.store_name, "Damaged store");
    ASSERT_TRUE(scan.ipm_subtree.has_value());
    ASSERT_TRUE(folder(scan, *scan.ipm_subtree));
    ASSERT_TRUE(folder(scan, b.old));
    EXPECT_EQ(folder(scan, b.old)->parent, b.archive);
    EXPECT_EQ(folder(scan, b.inbox)->name, "Inbox");
    EXPECT_EQ(folder(scan, b.inbox)->container_class, "IPF.Note");
    EXPECT_EQ(message(scan, b.messages[0])->subject, "first");
    EXPECT_FALSE(message(scan, b.messages[0])->read);
    EXPECT_TRUE(message(scan, b.messages[1])->read);
    EXPECT_EQ(message(scan, b.messages[1])->parent, b.inbox);
    // Records come in node ID order, which need not be the plan order of the ID list; that is why
    // the checks above look messages up instead of indexing the scan.
    EXPECT_TRUE(std::is_sorted(scan.messages.begin(), scan.messages.end(),
                               [](const auto& x, const auto& y) { return x.nid < y.nid; }));
}

// One damage per case, applied to the same store; what the scan must say of it.
struct DamageCase {
    // Shown in the trace of a failing case, and also compared as text in the table test to exempt
    // one case, so renaming that case means changing both places.
    const char* name;
    // Changes the node list before the store is written; left empty when the damage is to bytes
    // only.
    std::function<void(std::vector<OutputNode>&, const Built&)> edit;
    // Changes the written image; left empty when the edit is the whole damage. The tests pass the
    // image of the same store given as second argument, so both arguments show the patched bytes.
    std::function<void(std::vector<uint8_t>&, const Built&)> patch;
    // A fatal assertion in here ends only this function, so the loop still goes on to the next
    // case.
    std::function<void(const DamageScan&, const Built&)> expect;
};

// Inverts one bit of the sixth byte of the node's data block, so 0x02 would become 0x42. The
// stored CRC is left as it was and no longer matches. A second call on the same node would undo
// the damage.
void flip_block_byte(std::vector<uint8_t>& image, NodeId nid) {
    const uint64_t ib = data_block_offset(image, nid);
    image.at(ib + 5) ^= 0x40;
}

const DamageCase kCases[] = {
    {"block CRC of a message", {},
     [](std::vector<uint8_t>& image, const Built& b) { flip_block_byte(image, b.messages[0]); },
     [](const DamageScan& scan, const Built& b) {
         ASSERT_FALSE(scan.structural.empty());
         EXPECT_NE(code_of(message(scan, b.messages[0])->status), "recoverable");
         EXPECT_EQ(code_of(message(scan, b.messages[1])->status), "recoverable");
         EXPECT_EQ(code_of(message(scan, b.messages[3])->status), "recoverable");
     }},
    {"unreadable folder", {},
     [](std::vector<uint8_t>& image, const Built& b) { flip_block_byte(image, b.archive); },
     [](const DamageScan& scan, const Built& b) {
         // The folder keeps a record although nothing of it can be read, and its subfolder is
         // judged on its own: damage to a parent does not spread down the tree.
         const ScannedFolder* archive = folder(scan, b.archive);
         ASSERT_NE(archive, nullptr);
         EXPECT_NE(code_of(archive->status), "recoverable");
         EXPECT_FALSE(archive->name.has_value());
         EXPECT_EQ(code_of(folder(scan, b.old)->status), "recoverable");
     }},
    // A folder is read whole, as its copy reads it: a value that does not
    // read makes it unreadable, its name kept from the property context.
    {"folder value in a damaged subnode",
     [](std::vector<OutputNode>& nodes, const Built& b) {
         // 3000 characters take 6000 bytes in UTF-16, more than the 3580 bytes one heap item can
         // hold, so the value is stored in a subnode. That gives the patch a block to damage apart
         // from the folder's property context.
         set_properties(nodes, b.archive, {unicode_property(0x3004, std::string(3000, 'c'))});
     },
     [](std::vector<uint8_t>& image, const Built& b) {
         // Block IDs and offsets exist only once the store is written, so the patch opens the
         // image and follows the node to its subnode tree and on to the first subnode's data
         // block.
         auto opened = open_lenient(image);
         const NodeEntry* node = opened->file.node_map.find(b.archive);
         auto subnodes = read_subnode_tree(opened->file, node->bid_sub);
         image.at(find_block(opened->file, subnodes->begin()->bid_data)->ib + 5) ^= 0x40;
     },
     [](const DamageScan& scan, const Built& b) {
         const ScannedFolder* archive = folder(scan, b.archive);
         ASSERT_NE(archive, nullptr);
         EXPECT_EQ(code_of(archive->status), "PST-N013");
         EXPECT_EQ(archive->name, "Archive");
         EXPECT_EQ(code_of(folder(scan, b.old)->status), "recoverable");
     }},
    {"folder named property the map does not define",
     [](std::vector<OutputNode>& nodes, const Built& b) {
         // Property IDs from 0x8000 up are named properties and mean nothing without an entry in
         // the name map. The node itself reads well; only the copying of this value is impossible.
         set_properties(nodes, b.archive, {long_property(0x8123, 7)});
     },
     {},
     [](const DamageScan& scan, const Built& b) {
         const ScannedFolder* archive = folder(scan, b.archive);
         ASSERT_FALSE(is_recoverable(archive->status));
         EXPECT_EQ(std::get<Unrecoverable>(archive->status).problem,
                   (Problem{"PST-X008", "cannot copy: named property 0x8123 is not defined by the name map"}));
     }},
    {"folder listed by its parent but missing",
     [](std::vector<OutputNode>& nodes, const Built& b) { remove_node(nodes, b.old); }, {},
     [](const DamageScan& scan, const Built& b) {
         EXPECT_EQ(folder(scan, b.old), nullptr);
         ASSERT_EQ(scan.missing_folders.size(), 1u);
         // The folder's own node is gone, so the name reported here comes from what its parent
         // still lists.
         EXPECT_EQ(scan.missing_folders[0], (MissingFolder{b.old, b.archive, "Old", 1}));
         // The node was removed before writing, so the node tree is intact and merely lacks it; no
         // range of nodes was lost to a damaged page.
         EXPECT_TRUE(scan.lost_node_ranges.empty());
     }},
    {"no name-to-ID map", [](std::vector<OutputNode>& nodes, const Built&) { remove_node(nodes, nid::kNameToIdMap); },
     {},
     [](const DamageScan& scan, const Built&) {
         ASSERT_FALSE(scan.structural.empty());
         EXPECT_EQ(scan.structural.front().code, "PST-M001");
         // Without a stored map the scan still yields a usable one: empty, but with its bucket
         // count set.
         EXPECT_EQ(scan.name_map.bucket_count, 251u);
         EXPECT_TRUE(scan.name_map.entries.empty());
     }},
    {"message listed but missing",
     [](std::vector<OutputNode>& nodes, const Built& b) { remove_node(nodes, b.messages[2]); }, {},
     [](const DamageScan& scan, const Built& b) {
         ASSERT_EQ(scan.missing.size(), 1u);
         EXPECT_EQ(scan.missing[0].nid, b.messages[2]);
         EXPECT_EQ(scan.missing[0].folder, b.inbox);
         EXPECT_EQ(scan.missing[0].subject, "third");
         // A message whose node is gone appears only among the missing rows, with the subject its
         // folder kept, and is not counted a second time as a message.
         EXPECT_EQ(message(scan, b.messages[2]), nullptr);
     }},
    {"message node that is no property context",
     [](std::vector<OutputNode>& nodes, const Built& b) {
         for (OutputNode& n : nodes)
             if (n.nid == b.messages[3]) {
                 // The block is written and sealed normally, so its CRC matches and the fault
                 // shows only when the content is parsed: 0x11 stands where a heap needs its
                 // signature byte 0xEC.
                 n.data = DataChunks{std::vector<uint8_t>(40, 0x11)};
                 n.subnodes.clear();
             }
     },
     {},
     [](const DamageScan& scan, const Built& b) {
         const ScannedMessage* m = message(scan, b.messages[3]);
         ASSERT_NE(m, nullptr);
         EXPECT_NE(code_of(m->status), "recoverable");
         EXPECT_FALSE(m->subject.has_value());
     }},
    {"message node without data",
     [](std::vector<OutputNode>& nodes, const Built& b) {
         for (OutputNode& n : nodes)
             if (n.nid == b.messages[3]) {
                 // The node stays in the node tree but has no data, so the message must still get
                 // a record and a status.
                 n.data = DataChunks{};
                 n.subnodes.clear();
             }
     },
     {},
     [](const DamageScan& scan, const Built& b) {
         EXPECT_NE(code_of(message(scan, b.messages[3])->status), "recoverable");
     }},
    {"named property the map does not define",
     [](std::vector<OutputNode>& nodes, const Built& b) {
         set_properties(nodes, b.messages[0], {long_property(0x8123, 7)});
     },
     {},
     [](const DamageScan& scan, const Built& b) {
         const ScannedMessage* m = message(scan, b.messages[0]);
         ASSERT_FALSE(is_recoverable(m->status));
         EXPECT_EQ(std::get<Unrecoverable>(m->status).problem,
                   (Problem{"PST-X008", "cannot copy: named property 0x8123 is not defined by the name map"}));
     }},
    {"password-protected store",
     [](std::vector<OutputNode>& nodes, const Built&) {
         set_properties(nodes, nid::kMessageStore, {long_property(0x67FF, 0x1234)});
     },
     {},
     [](const DamageScan& scan, const Built&) {
         ASSERT_TRUE(scan.refusal.has_value());
         EXPECT_EQ(scan.refusal->code, "PST-M008");
         EXPECT_TRUE(scan.messages.empty());
         // A refused store lists no messages, yet it must count as damaged; otherwise an empty
         // result could pass for a healthy store.
         EXPECT_TRUE(shows_damage(scan));
     }},
    {"ipm subtree entry ID of 25 bytes",
     [](std::vector<OutputNode>& nodes, const Built&) {
         // An entry ID in a PST takes 24 bytes: 4 of flags, 16 of provider UID and 4 of node ID.
         // With 25 bytes the value is not taken as one, and the scan goes on without a subtree.
         set_properties(nodes, nid::kMessageStore, {LogicalProperty{std::vector<uint8_t>(25, 0), 0x35E0, 0x0102}});
     },
     {},
     [](const DamageScan& scan, const Built&) {
         EXPECT_FALSE(scan.ipm_subtree.has_value());
         EXPECT_TRUE(scan.structural.empty());
     }},
};

TEST(DamageScan, EachDamageIsFoundWhereItLies) {
    for (const DamageCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new store for each case keeps one case's damage out of the next.
        Built b = build(c.edit);
        if (c.patch) c.patch(b.image, b);
        const DamageScan scan = scan_of(b.image);
        // The exempted case leaves the subtree unset without a structural problem, so it makes no
        // demand here on whether damage is shown.
        EXPECT_TRUE(shows_damage(scan) || std::string(c.name) == "ipm subtree entry ID of 25 bytes");
        c.expect(scan, b);
    }
}

// A scan that keeps only the damaged messages says what the whole scan says
// of the damage: the same problems, folders and missing rows, and exactly
// the unrecoverable messages with their problems.
TEST(DamageScan, DamageOnlyRecordsAgreeWithTheWholeScan) {
    // The null entry stands for the undamaged store, so the agreement is also checked where no
    // message should be kept.
    std::vector<const DamageCase*> cases{nullptr};
    for (const DamageCase& c : kCases) cases.push_back(&c);
    for (const DamageCase* c : cases) {
        SCOPED_TRACE(c ? c->name : "healthy");
        Built b = build(c ? c->edit : std::function<void(std::vector<OutputNode>&, const Built&)>{});
        if (c && c->patch) c->patch(b.image, b);
        auto opened = open_lenient(b.image);
        ASSERT_TRUE(opened);
        const DamageScan all = scan_store_damage(opened->file, opened->problems);
        // Opened anew so that nothing the first scan leaves in the file object, which carries
        // mutable read counts, can influence the second.
        auto again = open_lenient(b.image);
        ASSERT_TRUE(again);
        const DamageScan damaged = scan_store_damage(again->file, again->problems, ScanRecords::damage_only);
        EXPECT_EQ(shows_damage(damaged), shows_damage(all));
        EXPECT_EQ(damaged.structural, all.structural);
        EXPECT_EQ(damaged.folders.size(), all.folders.size());
        EXPECT_EQ(damaged.missing.size(), all.missing.size());
        EXPECT_EQ(damaged.missing_folders, all.missing_folders);
        EXPECT_EQ(damaged.lost_node_ranges, all.lost_node_ranges);
        std::vector<std::pair<NodeId, ItemStatus>> expected, kept;
        for (const ScannedMessage& m : all.messages)
            if (!is_recoverable(m.status)) expected.emplace_back(m.nid, m.status);
        // Taken without a filter: a recoverable message kept by mistake makes the lists differ.
        // The comparison below also holds both scans to the same order.
        for (const ScannedMessage& m : damaged.messages) kept.emplace_back(m.nid, m.status);
        EXPECT_EQ(kept, expected);
    }
}

TEST(DamageScan, TruncatedFileIsScannedNotRefused) {
    Built b = build();
    b.image.resize(b.image.size() - 1024);
    auto opened = open_lenient(b.image);
    ASSERT_NE(opened, nullptr);
    const DamageScan scan = scan_store_damage(opened->file, opened->problems);
    ASSERT_FALSE(scan.structural.empty());
    // The problems met on opening lead the structural list, ahead of anything the scan adds.
    EXPECT_EQ(scan.structural.front().code, opened->problems.front().code());
    EXPECT_TRUE(shows_damage(scan));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The first entry of a message's subnode block made to name that same
// block as its own subnode tree, the block's CRC sealed again.
TEST(DamageScan, SubnodeTreeThatContainsItselfEndsWithAnError) {
    Built b = build();
    const NodeId with_attachment = b.messages[1];
    // Copied out in the block below, because the node and block entries belong to an opened file
    // that ends before the image is patched.
    uint64_t ib = 0, bid_sub = 0;
    uint16_t cb = 0;
    {
        auto opened = testing::open_lenient(b.image);
        ASSERT_NE(opened, nullptr);
        const NodeEntry* node = opened->file.node_map.find(with_attachment);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->bid_sub, 0u);
        const BlockEntry* block = find_block(opened->file, node->bid_sub);
        ASSERT_NE(block, nullptr);
        ib = block->ib;
        cb = block->cb;
        bid_sub = node->bid_sub;
    }
    std::span<uint8_t> bytes(b.image);
    ASSERT_EQ(bytes[ib], 0x02);      // an SLBLOCK
    ASSERT_EQ(bytes[ib + 1], 0x00);  // of level 0
    // A leaf subnode block has an 8-byte header, then entries of 24 bytes: node ID, data block ID,
    // subnode block ID. The first entry's subnode ID therefore starts 8 + 16 = 24 bytes into the
    // block.
    testing::put_u64(bytes, ib + 8 + 16, bid_sub);
    // A block occupies its data plus a 16-byte trailer, rounded up to a multiple of 64. For 32
    // bytes of data, (32 + 16 + 63) / 64 is 1, giving a slot of 64; for 56 bytes it is 2, giving
    // 128.
    const uint64_t slot = (uint64_t{cb} + 16 + 63) / 64 * 64;
    // The trailer ends the slot and holds the CRC 4 bytes in, so at offset 52 of a 64-byte slot.
    // The CRC covers the data bytes alone and must be taken after the entry is changed; with a
    // stale one the block would fail its CRC check and the loop would never be reached.
    testing::put_u32(bytes, ib + slot - 16 + 4, update_crc32(0, bytes.subspan(ib, cb)));

    auto opened = testing::open_lenient(b.image);
    ASSERT_NE(opened, nullptr);
    const NodeEntry* node = opened->file.node_map.find(with_attachment);
    const auto proven = read_node_trees(opened->file, node->bid_data, node->bid_sub);
    ASSERT_FALSE(proven.has_value());
    EXPECT_STREQ(proven.error().code(), "PST-N017");

    const DamageScan scan = scan_store_damage(opened->file, opened->problems);
    const ScannedMessage* m = message(scan, with_attachment);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(is_recoverable(m->status));
    EXPECT_TRUE(is_recoverable(message(scan, b.messages[0])->status));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// A message given a chain of subnode trees 10,000 levels deep: the proof
// stops at its depth limit with an error, neither the walk nor the scan
// overflows the stack, and the other messages stay recoverable. The writer
// nests no deeper than 32 levels, so the message is written with 10,000
// subnodes of one child each, and the first entry of each child tree is
// patched to name the next child tree as its own subnode tree.
TEST(DamageScan, SubnodeTreesNestedTenThousandDeepEndWithAnError) {
    constexpr uint32_t kLevels = 10'000;
    Built b = build([](std::vector<OutputNode>& nodes, const Built& built) {
        for (OutputNode& n : nodes) {
            if (n.nid != built.messages[0]) continue;
            for (uint32_t i = 0; i < kLevels; ++i) {
                std::vector<SubnodeSpec> child;
                // The low five bits of a node ID are its type, the rest its index. Child indexes
                // start at 0x8000 (32768), while the outer ones below run from 16384 to 26383, so
                // the two ranges never meet.
                child.emplace_back(NodeId{((0x8000u + i) << 5) | 0x05}, DataChunks{std::vector<uint8_t>(8, 0x44)});
                n.subnodes.emplace_back(NodeId{((0x4000u + i) << 5) | 0x05}, DataChunks{std::vector<uint8_t>(8, 0x45)},
                                        std::move(child));
            }
        }
    });
    {
        std::vector<BlockId> chain;
        std::vector<std::pair<uint64_t, uint16_t>> places;
        {
            auto opened = testing::open_lenient(b.image);
            ASSERT_NE(opened, nullptr);
            const NodeEntry* node = opened->file.node_map.find(b.messages[0]);
            ASSERT_NE(node, nullptr);
            auto top = read_subnode_tree(opened->file, node->bid_sub);
            ASSERT_TRUE(top.has_value()) << top.error().to_string();
            // Keeps only the subnodes added above: those the message already had fall below index
            // 0x4000 or have no tree of their own.
            for (const SubnodeEntry& e : *top)
                if (e.bid_sub != 0 && (e.nid >> 5) >= 0x4000u) chain.push_back(e.bid_sub);
            ASSERT_EQ(chain.size(), kLevels);
            for (BlockId bid : chain) {
                const BlockEntry* block = find_block(opened->file, bid);
                ASSERT_NE(block, nullptr);
                // Offsets and lengths are gathered for the whole chain before any byte changes,
                // since the lookups need the image as it was written.
                places.emplace_back(block->ib, block->cb);
            }
        }
        std::span<uint8_t> bytes(b.image);
        // The last tree has no successor and stays as written, so 10,000 trees are joined by 9,999
        // links and the chain has an end; what stops the reading is depth, not a loop.
        for (size_t i = 0; i + 1 < chain.size(); ++i) {
            const auto [ib, cb] = places[i];
            ASSERT_EQ(bytes[ib], 0x02);
            ASSERT_EQ(bytes[ib + 1], 0x00);
            testing::put_u64(bytes, ib + 8 + 16, chain[i + 1]);
            const uint64_t slot = (uint64_t{cb} + 16 + 63) / 64 * 64;
            // Each changed block is sealed again, or the walk would stop at the first link with a
            // CRC error instead of reaching the depth limit.
            testing::put_u32(bytes, ib + slot - 16 + 4, update_crc32(0, bytes.subspan(ib, cb)));
        }
    }
    auto opened = testing::open_lenient(b.image);
    ASSERT_NE(opened, nullptr);
    const NodeEntry* node = opened->file.node_map.find(b.messages[0]);
    ASSERT_NE(node, nullptr);
    const auto proven = read_node_trees(opened->file, node->bid_data, node->bid_sub);
    ASSERT_FALSE(proven.has_value());
    EXPECT_NE(proven.error().to_string().find("nested more than 32 levels"), std::string::npos)
        << proven.error().to_string();

    const DamageScan scan = scan_store_damage(opened->file, opened->problems);
    ASSERT_NE(message(scan, b.messages[0]), nullptr);
    EXPECT_FALSE(is_recoverable(message(scan, b.messages[0])->status));
    for (size_t i = 1; i < b.messages.size(); ++i) EXPECT_TRUE(is_recoverable(message(scan, b.messages[i])->status));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Two messages of 60,000 subnodes each: either alone fits the subnode entry
// budget, both together would not. Each is proven with a budget of its own,
// so the first takes nothing of the second's proof (and a looped or oversized
// node would leave the rest alone); but the recoverable messages together are
// held to the file's budget, which the recovered file will be read under: the
// second is unrecoverable with that budget's error, every other message stays
// recoverable.
TEST(DamageScan, SubnodeBudgetIsChargedPerMessage) {
    Built b = build([](std::vector<OutputNode>& nodes, const Built& built) {
        for (OutputNode& n : nodes) {
            // The running total is 60,000 after one of these messages and 120,000 after the other,
            // which passes the limit of 100,000 named in the expected error.
            if (n.nid != built.messages[0] && n.nid != built.messages[2]) continue;
            for (uint32_t i = 0; i < 60'000; ++i)
                n.subnodes.emplace_back(NodeId{((0x4000u + i) << 5) | 0x05}, DataChunks{std::vector<uint8_t>(4, 0x44)});
        }
    });
    const DamageScan scan = scan_of(b.image);
    for (NodeId nid : b.messages) {
        ASSERT_NE(message(scan, nid), nullptr);
        if (nid == b.messages[2]) continue;
        EXPECT_EQ(code_of(message(scan, nid)->status), "recoverable") << nid;
    }
    const ItemStatus& over = message(scan, b.messages[2])->status;
    ASSERT_FALSE(is_recoverable(over));
    EXPECT_EQ(std::get<Unrecoverable>(over).problem,
              (Problem{"PST-N011", "PST-N011: more than 100000 subnode entries read in this file"}));
}

// Serves an image and notes, at every read, the lowest subnode counts of the
// file opened over it.
class CountWatchingSource final : public ReadAt {
public:
    // Keeps a reference, so the image must outlive this source and must not be replaced while a
    // file is open over it.
    explicit CountWatchingSource(const std::vector<uint8_t>& image) : image_(image) {}
    uint64_t len() const override { return image_.size(); }
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        // Reads made while the file is being opened come before the pointer is set and are not
        // watched.
        if (file) {
            ++watched_reads;
            lowest_entries_read = std::min<uint64_t>(lowest_entries_read, file->subnode_entries_read);
            lowest_work = std::min<uint64_t>(lowest_work, file->subnode_work);
        }
        return read_memory_at(image_, offset, destination);
    }
    const PstFile* file = nullptr;
    // Shows that the minima below mean something: with no watched read they would keep their
    // starting maximum and pass any lower bound.
    mutable uint64_t watched_reads = 0;
    mutable uint64_t lowest_entries_read = std::numeric_limits<uint64_t>::max();
    mutable uint64_t lowest_work = std::numeric_limits<uint64_t>::max();

private:
    const std::vector<uint8_t>& image_;
};

// Each folder and message is charged to counts of its own, not to the file's:
// whatever else reads the file while the scan runs finds the file's counts as
// they were, never set back for a node, and nothing a node reads ends up in
// them; the per-node limits still hold (a message with more subnodes than the
// file's budget is unrecoverable, the others are not).
TEST(DamageScan, PerNodeCountsLeaveTheFileCountsAlone) {
    Built b = build([](std::vector<OutputNode>& nodes, const Built& built) {
        for (OutputNode& n : nodes) {
            if (n.nid != built.messages[2]) continue;
            // One entry more than the limit of 100,000, so this message fails by itself, whatever
            // the others use.
            for (uint32_t i = 0; i < 100'001; ++i)
                n.subnodes.emplace_back(NodeId{((0x4000u + i) << 5) | 0x05}, DataChunks{std::vector<uint8_t>(4, 0x44)});
        }
    });
    CountWatchingSource source(b.image);
    // The opened file reads through this very object, so the pointer set on it later takes effect
    // for the scan's reads.
    auto opened = open_pst_with_problems(PstSource(static_cast<const ReadAt&>(source)), standard_reader_limits());
    ASSERT_TRUE(opened) << opened.error().to_string();
    const PstFile& file = opened->file;
    // Counts some earlier reader left in the file.
    file.subnode_entries_read = 7;
    // Nonzero starting counts make a reset visible: setting them back to 0 for a node would bring
    // the noted minimum under 7 or 11.
    file.subnode_work = 11;
    source.file = &file;
    const DamageScan scan = scan_store_damage(file, opened->problems, ScanRecords::all, 0);
    EXPECT_GT(source.watched_reads, 0u);
    // The minima catch a count lowered during the scan even if it is restored before the end; the
    // equalities further down catch anything added and left there.
    EXPECT_GE(source.lowest_entries_read, 7u);
    EXPECT_GE(source.lowest_work, 11u);
    // Nothing the folders and messages read is charged to the file (no
    // other node of this store has a subnode tree).
    EXPECT_EQ(file.subnode_entries_read, 7u);
    EXPECT_EQ(file.subnode_work, 11u);
    for (NodeId nid : b.messages) {
        ASSERT_NE(message(scan, nid), nullptr);
        EXPECT_EQ(code_of(message(scan, nid)->status), nid == b.messages[2] ? "PST-N011" : "recoverable") << nid;
    }
}

}  // namespace
}  // namespace kelvane
