// The export with the mailbox load's message checks made by its conversions
// against the export whose whole load runs before anything else, over
// stores damaged where the load looks (inside the IPM subtree or outside it,
// alone or with an existing output, a damaged attachment or a second damaged
// message): the same result or the same error, with the same text, and the
// same files left behind, for every format, with the conversions on
// workers or on the calling thread alone.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export_store_fixture.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::options_for;
using testing::TempDir;
using testing::TempFile;

// The plan's messages in the builder's order: two at the top of the IPM
// subtree, four in Inbox (the last with an attachment), two in Inbox/Sub,
// then two in Outside, a folder beside the IPM subtree.
constexpr size_t kInbox = 2, kSub = 6, kOutside = 8;

StorePlan plan() {
    const auto message = [](std::string subject) {
        PlanMessage m = testing::dated_message(std::move(subject), 1700000000);
        m.text_body = "body";
        m.recipients = {{"Ann", "ann@example.com", 1}};
        return m;
    };
    PlanFolder top{"Top", "IPF.Note", {message("top 1"), message("top 2")}, {}};
    PlanFolder inbox{"Inbox", "IPF.Note", {message("in 1"), message("in 2"), message("in 3"), message("in 4")}, {}};
    inbox.messages.back().attachments = {{"a.bin", testing::bytes_of("attached"), std::nullopt, std::nullopt, false}};
    inbox.children.push_back(PlanFolder{"Sub", "IPF.Note", {message("sub 1"), message("sub 2")}, {}});
    top.children.push_back(std::move(inbox));
    PlanFolder outside{"Outside", "IPF.Note", {message("out 1"), message("out 2")}, {}};
    return testing::viewer_plan({std::move(top), std::move(outside)}, "Deferred store");
}

using Edit = std::function<void(std::vector<OutputNode>&, const std::vector<NodeId>& messages)>;

std::vector<uint8_t> image(const Edit& edit) {
    const StorePlan p = plan();
    return testing::build_store(p, [&](std::vector<OutputNode>& nodes) {
        testing::make_ipm_subtree(nodes, p.record_key, testing::kFirstTopFolderNid);
        const std::vector<NodeId> messages = testing::message_nids(nodes);
        if (messages.size() != 10) throw std::logic_error("the plan has ten messages");
        edit(nodes, messages);
    });
}

OutputNode& node(std::vector<OutputNode>& nodes, NodeId nid) {
    for (OutputNode& n : nodes) {
        if (n.nid == nid) return n;
    }
    throw std::invalid_argument("no such node");
}

LogicalProperty size_of_another_type() {
    return LogicalProperty{std::vector<uint8_t>(8, 1), 0x0E08, 0x0014};
}

// Message `i` with only a subject stored as PT_STRING8.
Edit mistyped_subject(size_t i) {
    return [i](std::vector<OutputNode>& nodes, const std::vector<NodeId>& m) {
        testing::replace_message(nodes, m[i], {testing::string8_property(0x0037, "eight-bit")});
    };
}
Edit mistyped_size(size_t i) {
    return [i](std::vector<OutputNode>& nodes, const std::vector<NodeId>& m) {
        testing::replace_message(nodes, m[i], {testing::unicode_property(0x0037, "sized"), size_of_another_type()});
    };
}
Edit both(Edit a, Edit b) {
    return [a, b](std::vector<OutputNode>& nodes, const std::vector<NodeId>& m) {
        a(nodes, m);
        b(nodes, m);
    };
}
// The attachment of the last Inbox message no heap at all: its message is
// not exported (a note), which the load never looks at.
void damaged_attachment(std::vector<OutputNode>& nodes, const std::vector<NodeId>& m) {
    for (SubnodeSpec& sub : node(nodes, m[kInbox + 3]).subnodes) {
        if ((sub.nid & 0x1F) == 0x05) sub.data = DataChunks{std::vector<uint8_t>(64, 0xEE)};
    }
}

struct Case {
    Case(std::string n, Edit e, bool existing = false, std::optional<size_t> block = std::nullopt)
        : name(std::move(n)), edit(std::move(e)), existing_output(existing), bad_block(block) {}

    std::string name;
    Edit edit;
    bool existing_output;
    // A byte of this message's data block flipped after the build (its CRC
    // fails: the inspection refuses the file before any load).
    std::optional<size_t> bad_block;
};

// What one export leaves: its outcome and the files of its directory.
std::string run(const std::vector<uint8_t>& bytes, const Case& c, ExportFormat format, bool deferred,
                Workers workers = std::nullopt) {
    const TempFile source(bytes);
    const TempDir dir;
    const std::string out = dir.file("out.zip");
    if (c.existing_output) std::ofstream(out) << "keep";
    ExportOptions options = options_for(format);
    options.defer_load_checks = deferred;
    options.workers = workers;
    const ExportResult result = run_export(source.str(), out, options);
    std::string text;
    if (!result) {
        text = fmt::format("error {}: {}\n", result.error().code(), result.error().to_string());
    } else {
        text = fmt::format("exported {} skipped {} folders {} archive {} {}\n", result->messages, result->skipped,
                           result->folders, result->output.size_bytes, result->output.sha256);
        for (const ExportReportNote& n : result->notes) text += fmt::format("note {} {} {}\n", n.code, n.item, n.message);
        const SourceSummary& s = result->source_summary.value();
        text += fmt::format("summary {} {} {} {} {} {} {}\n", s.sha256, s.readable, s.store_name.value_or("-"),
                            s.folder_count, s.message_count, s.attachment_count, s.attachment_bytes);
    }
    // The two runs' directories differ.
    for (const std::string& path : {dir.path().string(), source.str()}) {
        for (size_t at = text.find(path); at != std::string::npos; at = text.find(path)) text.replace(at, path.size(), "<path>");
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) text += "file " + f + "\n";
    return text;
}

TEST(ExportDeferredLoad, TheSameOutcomeAsTheWholeLoadFirst) {
    const Edit sound = [](std::vector<OutputNode>&, const std::vector<NodeId>&) {};
    const std::vector<Case> cases = {
        {"sound", sound},
        {"a subject of another type", mistyped_subject(kInbox + 1)},
        {"a message size of another type", mistyped_size(kSub + 1)},
        {"a message size of another type at the top", mistyped_size(0)},
        {"a message that is no heap",
         [](std::vector<OutputNode>& nodes, const std::vector<NodeId>& m) {
             OutputNode& n = node(nodes, m[kInbox]);
             n.data = DataChunks{std::vector<uint8_t>(64, 0xEE)};
             n.stream_digests.clear();
         }},
        {"a damaged block", sound, false, kInbox + 2},
        {"a damaged message outside the IPM subtree", mistyped_subject(kOutside + 1)},
        {"a damaged message and an existing output", mistyped_size(kInbox), true},
        {"an existing output alone", sound, true},
        {"a damaged message before a damaged attachment", both(mistyped_subject(kInbox), damaged_attachment)},
        {"a damaged message after a damaged attachment", both(damaged_attachment, mistyped_size(kSub))},
        {"a damaged attachment alone", damaged_attachment},
        {"damaged messages inside and outside", both(mistyped_size(kOutside), mistyped_subject(kSub))},
        {"a damaged message whose recipients are no table too",
         [](std::vector<OutputNode>& nodes, const std::vector<NodeId>& m) {
             OutputNode& n = node(nodes, m[1]);
             const std::vector<LogicalProperty> properties{size_of_another_type()};
             auto replaced = encode_property_node(n.nid, n.parent_nid, properties, {});
             if (!replaced) throw std::runtime_error(replaced.error().to_string());
             std::vector<SubnodeSpec> subnodes = std::move(n.subnodes);
             n = std::move(*replaced);
             for (SubnodeSpec& sub : subnodes) {
                 if (sub.nid == 0x692) sub.data = DataChunks{std::vector<uint8_t>(64, 0xEE)};
             }
             n.subnodes = std::move(subnodes);
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = image(c.edit);
        if (c.bad_block) {
            auto file = open_pst(bytes, standard_reader_limits());
            ASSERT_TRUE(file.has_value());
            std::vector<NodeId> messages;
            for (const NodeEntry& e : file->node_map) {
                if ((e.nid & 0x1F) == 0x04) messages.push_back(e.nid);
            }
            const BlockEntry* block = find_block(*file, find_node(*file, messages.at(*c.bad_block))->bid_data);
            bytes[block->ib + block->cb / 2] ^= 0x5A;
        }
        for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox, ExportFormat::msg}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, export_format_name(format)));
            const std::string whole = run(bytes, c, format, false);
            EXPECT_EQ(run(bytes, c, format, true), whole);
            EXPECT_EQ(run(bytes, c, format, true, 0), whole) << "on the calling thread alone";
            // Each damage is where it is meant to be: the sound cases export
            // eight messages, a block fails the inspection, the rest the load.
            if (c.name == "sound") {
                EXPECT_TRUE(whole.starts_with("exported 8 skipped 0 ")) << whole;
            } else if (c.name == "a damaged attachment alone") {
                EXPECT_TRUE(whole.starts_with("exported 7 skipped 1 ")) << whole;
            } else if (c.name == "an existing output alone") {
                EXPECT_TRUE(whole.starts_with("error PST-T002: ")) << whole;
            } else if (c.bad_block) {
                EXPECT_TRUE(whole.starts_with("error PST-T001: source rejected: fails inspection")) << whole;
            } else {
                // The whole load refuses before any file is made.
                EXPECT_TRUE(whole.starts_with("error PST-T001: source rejected: PST-")) << whole;
                EXPECT_EQ(whole.find("fails inspection"), std::string::npos) << whole;
                const size_t files = whole.find("\nfile ");
                EXPECT_EQ(files == std::string::npos ? "" : whole.substr(files), c.existing_output ? "\nfile out.zip\n" : "")
                    << whole;
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
