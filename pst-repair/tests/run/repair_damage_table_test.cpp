// One table of damages, each applied to a store the project's writer made;
// every damaged store is repaired, and the recovered file must hold exactly
// the messages the scan found recoverable, pass the structural checker and
// read back in readpst with the same messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "../../../pst-merge/tests/reader_views.hpp"
#include "../repair_fixtures.hpp"
#include "kelvane/pst-repair/run/repair_run.hpp"
#include "pstcheck.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// The NIDs a byte patch aims at, taken from the written nodes.
struct Targets {
    std::vector<NodeId> messages;  // plan order
    NodeId inbox = 0;
    NodeId archive = 0;
};

struct Damage {
    const char* name;
    std::function<void(std::vector<OutputNode>&)> edit;
    std::function<void(std::vector<uint8_t>&, const Targets&)> patch;
    uint64_t recovered;
    std::multiset<std::string> subjects;  // as readpst lists them
    // no_damage: nothing is written, and `recovered` counts the recoverable.
    RepairStatus status = RepairStatus::recovered;
};

PlanFolder deep_chain(uint32_t first, uint32_t levels, std::vector<PlanMessage> messages) {
    PlanFolder leaf = repair_folder("level " + std::to_string(first + levels - 1), std::move(messages));
    for (uint32_t i = levels - 1; i-- > 0;)
        leaf = repair_folder("level " + std::to_string(first + i), {}, {std::move(leaf)});
    return leaf;
}

void flip_first_block(std::vector<uint8_t>& image, const std::function<NodeId(const PstFile&)>& pick) {
    auto opened = open_lenient(image);
    const NodeId nid = pick(opened->file);
    const uint64_t ib = data_block_offset(image, nid);
    image.at(ib + 5) ^= 0x40;
}

NodeId nth_message(const PstFile& file, size_t n) {
    for (const NodeEntry& e : file.node_map)
        if ((e.nid & 0x1F) == 4 && n-- == 0) return e.nid;
    return 0;
}

const Damage kDamages[] = {
    {"message block CRC", {},
     [](std::vector<uint8_t>& image, const Targets&) {
         flip_first_block(image, [](const PstFile& f) { return nth_message(f, 0); });
     },
     3, {"second", "third", "old one"}},
    {"subnode block CRC", {},
     [](std::vector<uint8_t>& image, const Targets& t) {
         auto opened = open_lenient(image);
         const NodeEntry* node = opened->file.node_map.find(t.messages[1]);
         const BlockEntry* block = find_block(opened->file, node->bid_sub);
         image.at(block->ib + 5) ^= 0x40;
     },
     3, {"first", "third", "old one"}},
    {"subnode tree that contains itself", {},
     [](std::vector<uint8_t>& image, const Targets& t) { loop_subnode_tree(image, t.messages[1]); }, 3,
     {"first", "third", "old one"}},
    {"hierarchy table CRC", {},
     [](std::vector<uint8_t>& image, const Targets& t) {
         image.at(data_block_offset(image, nid::hierarchy_table(t.archive)) + 5) ^= 0x40;
     },
     4, {"first", "second", "third", "old one"}},
    {"name map CRC", {},
     [](std::vector<uint8_t>& image, const Targets&) {
         image.at(data_block_offset(image, nid::kNameToIdMap) + 5) ^= 0x40;
     },
     4, {"first", "second", "third", "old one"}},
    {"file cut short by 512 bytes", {}, [](std::vector<uint8_t>& image, const Targets&) { image.resize(image.size() - 512); },
     4, {"first", "second", "third", "old one"}},
    {"file cut short by 8192 bytes", {}, [](std::vector<uint8_t>& image, const Targets&) { image.resize(image.size() - 8192); },
     4, {"first", "second", "third", "old one"}},
    {"allocation map out of date", {},
     [](std::vector<uint8_t>& image, const Targets&) {
         std::span<uint8_t> bytes(image);
         bytes[248] = 0;  // fAMapValid: the maps are not to be trusted
         put_u32(bytes, 4, update_crc32(0, bytes.subspan(8, 471)));
         put_u32(bytes, 524, update_crc32(0, bytes.subspan(8, 516)));
     },
     4, {"first", "second", "third", "old one"}, RepairStatus::no_damage},
    {"undamaged store", {}, {}, 4, {"first", "second", "third", "old one"}, RepairStatus::no_damage},
    {"contents row for a missing message",
     [](std::vector<OutputNode>& nodes) { remove_node(nodes, message_nids(nodes)[2]); }, {}, 3,
     {"first", "second", "old one"}},
    // A missing parent alone is no damage to the scan; with a message gone
    // as well, the detached folder goes below "Recovered folders".
    {"folder whose parent is missing",
     [](std::vector<OutputNode>& nodes) {
         set_parent(nodes, folder_named(nodes, "Archive"), 0x7FFE2);
         remove_node(nodes, message_nids(nodes)[0]);
     },
     {}, 3, {"second", "third", "old one"}},
    {"folder cycle",
     [](std::vector<OutputNode>& nodes) {
         const NodeId archive = folder_named(nodes, "Archive");
         const NodeId old = folder_named(nodes, "Old");
         set_parent(nodes, archive, old);
         remove_node(nodes, message_nids(nodes)[0]);
     },
     {}, 3, {"second", "third", "old one"}},
    {"no name-to-ID map", [](std::vector<OutputNode>& nodes) { remove_node(nodes, nid::kNameToIdMap); }, {}, 4,
     {"first", "second", "third", "old one"}},
    {"message that is no property context",
     [](std::vector<OutputNode>& nodes) {
         for (OutputNode& n : nodes)
             if (n.nid == message_nids(nodes)[3]) n.data = DataChunks{std::vector<uint8_t>(64, 0x22)};
     },
     {}, 3, {"first", "second", "third"}},
};

void write_file(const std::string& path, const std::vector<uint8_t>& image) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

// Every message readpst still salvages from the damaged file is in the
// recovered store, or the scan names it unrecoverable or missing; the
// differences are listed and each unexplained one fails.
void salvage_is_covered(const std::string& source, std::multiset<std::string> recovered) {
    const ReaderView salvage = readpst_view(source);
    if (!salvage.ran) return;
    std::ifstream in(source, std::ios::binary);
    auto opened = open_lenient(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    ASSERT_NE(opened, nullptr);
    const DamageScan scan = scan_store_damage(opened->file, opened->problems, standard_reader_limits());
    // An unrecoverable message whose properties do not open has no subject
    // in the scan: it explains one salvaged message of its folder.
    std::multiset<std::string> explained, unnamed_in_folder;
    for (const ScannedMessage& m : scan.messages) {
        if (is_recoverable(m.status)) continue;
        if (m.subject) {
            explained.insert(*m.subject);
            continue;
        }
        for (const ScannedFolder& f : scan.folders)
            if (f.nid == m.parent && f.name) unnamed_in_folder.insert(*f.name);
    }
    for (const MissingMessage& m : scan.missing)
        if (m.subject) explained.insert(*m.subject);
    for (const auto& [folder, item] : salvage.items) {
        if (item.rfind("message ", 0) != 0) continue;
        const std::string subject = item.substr(8);
        if (auto it = recovered.find(subject); it != recovered.end()) {
            recovered.erase(it);
            continue;
        }
        if (explained.contains(subject)) continue;
        const std::string leaf = folder.substr(folder.rfind('/') + 1);
        if (auto it = unnamed_in_folder.find(leaf); it != unnamed_in_folder.end()) {
            unnamed_in_folder.erase(it);
            continue;
        }
        ADD_FAILURE()
            << "readpst salvages \"" << subject << "\" from " << folder
            << " of the damaged file; it is not recovered and the report does not explain it";
    }
}

void check_recovered(const std::string& source, uint64_t expected, const std::multiset<std::string>& subjects,
                     RepairStatus status = RepairStatus::recovered) {
    TempDir out;
    const std::string output = out.file("recovered.pst");
    const RepairOutcome outcome = repair_pst_file(source, output, standard_reader_limits());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    if (status == RepairStatus::no_damage) {
        EXPECT_EQ(outcome->status, RepairStatus::no_damage);
        EXPECT_EQ(outcome->counts.messages_recoverable, expected);
        EXPECT_EQ(outcome->counts.messages_recovered, 0u);
        EXPECT_FALSE(std::filesystem::exists(output));
        EXPECT_FALSE(std::filesystem::exists(output + ".partial"));
        return;
    }
    EXPECT_EQ(outcome->status, RepairStatus::recovered);
    EXPECT_EQ(outcome->counts.messages_recovered, expected);
    EXPECT_EQ(outcome->counts.messages_recovered, outcome->counts.messages_recoverable);
    if (have_pstcheck()) {
        EXPECT_EQ(pstcheck_findings(output), std::vector<std::string>{});
    }
    if (have_command("pffinfo")) {
        EXPECT_TRUE(pffinfo_opens(output));
    }
    if (have_command("readpst")) {
        const ReaderView view = readpst_view(output);
        ASSERT_TRUE(view.ran);
        std::multiset<std::string> listed;
        for (const auto& [folder, item] : view.items)
            if (item.rfind("message ", 0) == 0) listed.insert(item.substr(8));
        EXPECT_EQ(listed, subjects);
        salvage_is_covered(source, listed);
    }
}

TEST(RepairDamageTable, EveryDamagedStoreIsRecoveredWhole) {
    KV_REQUIRE_PSTCHECK();
    KV_REQUIRE_READERS();
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        Targets targets;
        std::vector<uint8_t> image = build_store(repair_plan(), [&](std::vector<OutputNode>& nodes) {
            targets.messages = message_nids(nodes);
            targets.inbox = folder_named(nodes, "Inbox");
            targets.archive = folder_named(nodes, "Archive");
            if (d.edit) d.edit(nodes);
        });
        if (d.patch) d.patch(image, targets);
        TempDir dir;
        write_file(dir.file("damaged.pst"), image);
        check_recovered(dir.file("damaged.pst"), d.recovered, d.subjects, d.status);
    }
}

// Folders nested deeper than the recovered tree may hold continue below
// "Recovered folders", and so does a chain of folders whose parents run in a
// cycle; the messages of an unreadable folder become recovered items.
TEST(RepairDamageTable, DeepNestingAndCyclesAreRerootedAndEveryMessageKept) {
    KV_REQUIRE_PSTCHECK();
    for (const bool cycle : {false, true}) {
        SCOPED_TRACE(cycle ? "cycle" : "deep");
        // Two chains of 50; the second hung below the first's last folder
        // makes one of 100 levels.
        StorePlan plan = viewer_plan({deep_chain(0, 50, {}), deep_chain(50, 50, {repair_message("deepest")}),
                                      repair_folder("Gone", {repair_message("lost folder")})},
                                     "Deep");
        NodeId gone = 0;
        std::vector<uint8_t> image = build_store(plan, [&](std::vector<OutputNode>& nodes) {
            gone = folder_named(nodes, "Gone");
            set_parent(nodes, folder_named(nodes, "level 50"), folder_named(nodes, "level 49"));
            if (cycle) set_parent(nodes, folder_named(nodes, "level 0"), folder_named(nodes, "level 99"));
        });
        image.at(data_block_offset(image, gone) + 5) ^= 0x40;
        TempDir dir;
        write_file(dir.file("damaged.pst"), image);
        check_recovered(dir.file("damaged.pst"), 2, {"deepest", "lost folder"});
    }
}

}  // namespace
}  // namespace kelvane
