// The admission of a source that must be healthy, over one table of
// sources: each refusal names its step with the text the operations word
// it by, the operation's rules (an OST refused or not, the word for a
// failed inspection that lists no error) are its own, and an admitted
// source comes with the hash of the file, the file as a strict open gives it
// (taken from the inspection's open) and its loaded mailbox.
#include "kelvane/pst-split/source_admission.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/report/source_refusal.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "split_fixtures.hpp"
#include "temp_dir.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kOst = "no OST here";

void spit(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ost_image() {
    // An OST header (client signature "SO") with its CRCs made good again.
    std::vector<uint8_t> ost = testing::build_image(testing::small_split_plan());
    store_u16_le(ost.data() + 8, 0x4F53);
    store_u32_le(ost.data() + 4, update_crc32(0, std::span(ost).subspan(8, 471)));
    store_u32_le(ost.data() + 524, update_crc32(0, std::span(ost).subspan(8, 516)));
    return ost;
}

std::vector<uint8_t> damaged_image() {
    // A message's data block damaged: the inspection fails.
    std::vector<uint8_t> damaged = testing::build_image(testing::small_split_plan());
    auto file = open_pst(damaged, standard_reader_limits());
    const NodeEntry* message = nullptr;
    for (const NodeEntry& e : file->node_map)
        if (!message && nid::type_of(e.nid) == nid::kTypeNormalMessage) message = &e;
    damaged[find_block(*file, message->bid_data)->ib + 10] ^= 0xFF;
    return damaged;
}

std::vector<uint8_t> unlisted_image() {
    // A message node that no folder lists: the inspection passes, the
    // loader refuses it.
    const StorePlan plan = testing::small_split_plan();
    testing::BuiltStore unlisted(plan);
    const testing::EditableTable rows = unlisted.table(nid::contents_table(testing::folder_nid_of(plan, "Inbox")));
    unlisted.copy(rows.rows[0].row_id, 0x7FFFE4);
    return unlisted.image();
}

std::vector<uint8_t> mistyped_subject_image() {
    // A message whose subject is stored as PT_STRING8: the inspection passes,
    // the loader's summary of the message refuses it.
    PlanFolder inbox{"Inbox", "IPF.Note", {testing::plan_message("one"), testing::plan_message("two")}, {}};
    return testing::build_store(testing::viewer_plan({inbox}), [](std::vector<OutputNode>& nodes) {
        testing::replace_message(nodes, testing::message_nids(nodes).at(1), {testing::string8_property(0x0037, "x")});
    });
}

// The admitted file is the one a strict open of the source gives: the same
// header, both B-trees' entries and pages, nothing skipped.
void expect_strict_open(const PstFile& admitted, const InputFile& source) {
    auto fresh = open_pst(PstSource(static_cast<const ReadAt&>(source)), standard_reader_limits());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(admitted.header, fresh->header);
    EXPECT_EQ(std::vector<NodeEntry>(admitted.node_map.begin(), admitted.node_map.end()),
              std::vector<NodeEntry>(fresh->node_map.begin(), fresh->node_map.end()));
    EXPECT_EQ(std::vector<BlockEntry>(admitted.block_map.begin(), admitted.block_map.end()),
              std::vector<BlockEntry>(fresh->block_map.begin(), fresh->block_map.end()));
    EXPECT_EQ(admitted.btree_page_offsets, fresh->btree_page_offsets);
    EXPECT_TRUE(admitted.skipped_btree_pages.empty());
    EXPECT_EQ(admitted.limits.max_subnodes, fresh->limits.max_subnodes);
    EXPECT_EQ(admitted.byte_source.len(), source.size());
}

// A refusal as one string, for comparing two admissions.
std::string refusal_text(const SourceRefusal& r) {
    return fmt::format("{} {} {}", static_cast<int>(r.step), r.text, r.error ? r.error->to_string() : "-");
}

TEST(SourceAdmission, EachRefusalHasItsStepAndText) {
    const testing::TempDir dir;
    struct Case {
        std::string name;
        std::vector<uint8_t> image;
        AdmissionRules rules;
        std::optional<AdmissionStep> refused;  // nothing: admitted
        std::string text;                      // the start of the refusal's text
        std::string code;                      // open and load: the error's code
    };
    const std::vector<Case> cases = {
        {"healthy", testing::build_image(testing::small_split_plan()), {}, std::nullopt, "", ""},
        {"an OST where the operation takes one", ost_image(), {}, std::nullopt, "", ""},
        {"an OST where it does not", ost_image(), {.ost_refusal = kOst}, AdmissionStep::ost, std::string(kOst), ""},
        {"a damaged block", damaged_image(), {}, AdmissionStep::inspect, "fails inspection (PST-", ""},
        {"no PST at all", std::vector<uint8_t>(4096, 0x41), {.no_error_listed = "unknown error"},
         AdmissionStep::inspect, "fails inspection (PST-H001: ", ""},
        {"a message no folder lists", unlisted_image(), {}, AdmissionStep::load,
         "1 message(s) are not listed by any folder", "PST-S002"},
        {"a subject of another type", mistyped_subject_image(), {}, AdmissionStep::load, "PST-M003: node 0x",
         "PST-M003"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("source.pst");
        spit(path, c.image);
        auto source = open_input_file(path);
        ASSERT_TRUE(source);
        const auto admitted = admit_source("shown.pst", *source, standard_reader_limits(), c.rules);
        // Deferred, the load is refused as a whole load refuses it: at once
        // when the listing fails, else when it is settled (with no message
        // opened by the caller, the settle reads every one).
        auto deferred = admit_source("shown.pst", *source, standard_reader_limits(), c.rules, DeferredLoadOptions{});
        std::optional<SourceRefusal> deferred_refusal;
        if (!deferred) {
            deferred_refusal = deferred.error();
        } else {
            EXPECT_TRUE(deferred->deferred.has_value());
            deferred_refusal = settle_admitted_load(*deferred);
            if (deferred_refusal) {
                EXPECT_EQ(refusal_text(*settle_admitted_load(*deferred)), refusal_text(*deferred_refusal));
            }
        }
        EXPECT_EQ(deferred_refusal.has_value(), !admitted.has_value());
        if (deferred_refusal && !admitted) {
            EXPECT_EQ(refusal_text(*deferred_refusal), refusal_text(admitted.error()));
        }
        if (!c.refused) {
            ASSERT_TRUE(admitted) << admitted.error().text;
            EXPECT_EQ(admitted->sha256, *hash_file_sha256(c.image));
            EXPECT_EQ(admitted->file.header.is_ost, c.name.find("OST") != std::string::npos);
            EXPECT_GT(count_mailbox_messages(admitted->mailbox), 0u);
            // Taken from the inspection's open, not read again.
            expect_strict_open(admitted->file, *source);
            expect_strict_open(deferred->file, *source);
            continue;
        }
        ASSERT_FALSE(admitted);
        EXPECT_EQ(admitted.error().step, *c.refused);
        EXPECT_EQ(admitted.error().text.substr(0, c.text.size()), c.text) << admitted.error().text;
        EXPECT_EQ(admitted.error().error.has_value(), !c.code.empty());
        if (admitted.error().error) {
            EXPECT_EQ(admitted.error().error->code(), c.code);
            EXPECT_EQ(admitted.error().error->to_string(), admitted.error().text);
        }
    }
}

// The advice after a failed inspection is the one source_refusal gives:
// repair for a store repair can read, import for a file of mail.
TEST(SourceAdmission, AFailedInspectionCarriesItsAdvice) {
    const testing::TempDir dir;
    const std::string path = dir.file("source.pst");
    const std::vector<uint8_t> image = damaged_image();
    spit(path, image);
    auto source = open_input_file(path);
    ASSERT_TRUE(source);
    const auto admitted = admit_source("shown.pst", *source, standard_reader_limits());
    ASSERT_FALSE(admitted);
    const InspectReport inspected = inspect_pst("shown.pst", *source, standard_reader_limits());
    EXPECT_EQ(admitted.error().text, fails_inspection_text(inspected, *source, standard_reader_limits()));
    EXPECT_TRUE(admitted.error().text.ends_with("; repair it first")) << admitted.error().text;
}

}  // namespace
}  // namespace kelvane
