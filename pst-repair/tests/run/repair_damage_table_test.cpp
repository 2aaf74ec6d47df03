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

PlanFolder deep_chain(uint32_t first, uint32_t levels, std::vector<PlanMessage> messages) {
    PlanFolder leaf = repair_folder("level " + std::to_string(first + levels - 1), std::move(messages));
    for (uint32_t i = levels - 1; i-- > 0;)
        leaf = repair_folder("level " + std::to_string(first + i), {}, {std::move(leaf)});
    return leaf;
}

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
    const DamageScan scan = scan_store_damage(opened->file, opened->problems);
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
