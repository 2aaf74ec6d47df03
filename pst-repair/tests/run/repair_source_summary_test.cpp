// The source's summary a repair makes beside its scan (each message's
// attachments counted from the scan's reads of it) is the summary the file
// gives when it is summarised by itself: the same counts, the same first
// failure in node order, on sound and damaged stores, with the scan's
// messages taken on workers or on the calling thread.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../repair_fixtures.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-repair/run/repair_run.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// 90 messages in two folders, every third with an attachment of its own.
std::vector<uint8_t> many_message_store() {
    std::vector<PlanMessage> inbox, archive;
    for (int i = 0; i < 90; ++i) {
        PlanMessage m = repair_message("message " + std::to_string(i));
        if (i % 3 == 0) {
            PlanAttachment a;
            a.file_name = "file" + std::to_string(i) + ".bin";
            a.data = std::vector<uint8_t>(2000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
            m.attachments.push_back(std::move(a));
        }
        (i % 2 ? archive : inbox).push_back(std::move(m));
    }
    return build_store(viewer_plan({repair_folder("Inbox", std::move(inbox)), repair_folder("Archive", std::move(archive))},
                                   "Summarised"));
}

// The NIDs of the store's messages that have subnodes, in node order.
std::vector<NodeId> messages_with_subnodes(const std::vector<uint8_t>& image) {
    auto opened = open_lenient(image);
    std::vector<NodeId> out;
    for (const NodeEntry& e : opened->file.node_map)
        if ((e.nid & 0x1F) == nid::kTypeNormalMessage && e.bid_sub != 0) out.push_back(e.nid);
    return out;
}

// A flipped byte in the first data block of the message's first attachment.
void damage_attachment(std::vector<uint8_t>& image, NodeId message) {
    uint64_t at = 0;
    {
        auto opened = open_lenient(image);
        const NodeEntry* node = opened->file.node_map.find(message);
        auto subnodes = read_subnode_tree(opened->file, node->bid_sub);
        ASSERT_TRUE(subnodes.has_value());
        for (const SubnodeEntry& s : *subnodes) {
            if ((s.nid & 0x1F) != nid::kTypeAttachment) continue;
            at = find_block(opened->file, s.bid_data)->ib + 5;
            break;
        }
    }
    ASSERT_NE(at, 0u);
    image.at(at) ^= 0x40;
}

std::string summary_json(const SourceSummary& s) {
    JsonWriter w(JsonStyle::compact);
    write_json(w, s);
    return w.take();
}

struct DamageCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool readable;  // whether the damaged file's own summary reads it whole
};

// The damages both tests apply to the store; `attached` its messages with
// subnodes, in node order.
std::vector<DamageCase> damage_cases(const std::vector<NodeId>& attached) {
    return {
        {"sound", [](std::vector<uint8_t>&) {}, true},
        {"message data",
         [attached](std::vector<uint8_t>& image) { image.at(data_block_offset(image, attached[4]) + 5) ^= 0x40; }, true},
        {"attachment data", [attached](std::vector<uint8_t>& image) { damage_attachment(image, attached[12]); }, false},
        {"subnode loop", [attached](std::vector<uint8_t>& image) { loop_subnode_tree(image, attached[7]); }, false},
        // The loop comes first in node order: its failure is the summary's.
        {"two failures",
         [attached](std::vector<uint8_t>& image) {
             damage_attachment(image, attached[15]);
             loop_subnode_tree(image, attached[9]);
         },
         false},
        // The header's CRC: the lenient open goes on, the strict one stops.
        {"header", [](std::vector<uint8_t>& image) { image.at(4) ^= 0x01; }, false},
    };
}

TEST(RepairSourceSummary, BesideTheScanEqualsTheSummaryOfTheFileAlone) {
    const std::vector<uint8_t> sound = many_message_store();
    const std::vector<NodeId> attached = messages_with_subnodes(sound);
    ASSERT_GE(attached.size(), 20u);
    const std::vector<DamageCase> cases = damage_cases(attached);
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = sound;
        c.damage(image);
        TempDir dir;
        const std::string path = dir.file("store.pst");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        const std::string sha256 = *hash_file_sha256(std::span<const uint8_t>(image));
        const std::string alone = summary_json(summarize_source(path, standard_reader_limits(), sha256));
        EXPECT_EQ(alone.find("\"readable\":true") != std::string::npos, c.readable) << alone;

        const RepairOutcome outcome = repair_pst_file(path, std::nullopt, standard_reader_limits());
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        ASSERT_TRUE(outcome->source_summary.has_value());
        EXPECT_EQ(summary_json(*outcome->source_summary), alone);

        // The scan's messages on workers and on the calling thread.
        for (const unsigned workers : {0u, 3u}) {
            SCOPED_TRACE(workers);
            auto input = open_input_file(path);
            ASSERT_TRUE(input.has_value());
            auto opened = open_pst_with_problems(PstSource(static_cast<const ReadAt&>(*input)), standard_reader_limits());
            ASSERT_TRUE(opened.has_value());
            SourceSummarySteps steps(path, sha256, image.size(), opened->file.byte_source.sharing_windows(),
                                     standard_reader_limits());
            const DamageScan scan =
                scan_store_damage(opened->file, opened->problems, ScanRecords::all, Workers(workers), nullptr, &steps);
            EXPECT_EQ(summary_json(std::move(steps).finish()), alone);
        }
    }
}

// The recovered file's summary, made by the proof's reconciliation of it
// (its attachments counted on the digests' workers from their reads), is the
// summary of the committed file alone, whichever damage the recovery mended.
TEST(RepairSourceSummary, TheRecoveredFileSummaryIsTheCommittedFiles) {
    const std::vector<uint8_t> sound = many_message_store();
    const std::vector<NodeId> attached = messages_with_subnodes(sound);
    ASSERT_GE(attached.size(), 20u);
    unsigned recovered = 0;
    for (const DamageCase& c : damage_cases(attached)) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = sound;
        c.damage(image);
        TempDir dir;
        const std::string path = dir.file("store.pst");
        const std::string out = dir.file("recovered.pst");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        const RepairOutcome outcome = repair_pst_file(path, out, standard_reader_limits());
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        if (!outcome->output) continue;  // nothing to recover
        ++recovered;
        ASSERT_TRUE(outcome->output_summary.has_value());
        const SourceSummary alone = summarize_source(out, standard_reader_limits());
        EXPECT_TRUE(alone.readable);
        EXPECT_GT(alone.attachment_count, 0u);
        EXPECT_EQ(summary_json(*outcome->output_summary), summary_json(alone));
        const Envelope e = build_repair_envelope(path, out, standard_reader_limits(), outcome);
        ASSERT_EQ(e.outputs.size(), 1u);
        EXPECT_EQ(summary_json(e.outputs[0]), summary_json(alone));
    }
    EXPECT_GE(recovered, 3u);
}

}  // namespace
}  // namespace kelvane
