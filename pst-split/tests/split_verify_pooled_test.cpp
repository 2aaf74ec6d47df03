// verify_split_parts with the messages' digests taken on workers, or with
// small parts read whole on workers side by side: the result, the first
// error and the progress reports are those of the calling thread alone, for
// sound parts, damaged blocks in a part or in the source, and parts that do
// not hold what was planned.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "split_fixtures.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using testing::SharedImage;
using testing::LoadedStore;
using testing::load_image;

struct Fixture {
    std::vector<uint8_t> source_image;
    LoadedStore source;
    SplitPlan plan;
    std::vector<std::vector<uint8_t>> parts;  // one image per planned part
};

// Two years of 400 messages: two parts of about 200 messages, more than one
// claim of the pool each (and one of the few undated messages).
const Fixture& fixture() {
    static const Fixture f = [] {
        std::vector<uint8_t> image = testing::build_image(testing::generated_split_plan(400, 2));
        Fixture out{image, load_image(image), {}, {}};
        SplitPolicy policy;
        policy.grouping = Grouping::year;
        auto plan = plan_split(out.source.mailbox, policy, 104);
        if (!plan) throw std::runtime_error(plan.error().to_string());
        out.plan = std::move(*plan);
        auto search = collect_search_folder_rows(out.source.file, out.source.mailbox);
        if (!search) throw std::runtime_error(search.error().to_string());
        for (const PlannedPart& p : out.plan.parts) {
            const std::set<NodeId> set = testing::nid_set(p.messages);
            PartContent content{out.source.file, set, standard_reader_limits(),
                                collect_part_folder_counts(out.source.mailbox, set, *search), "part"};
            PartContentSource nodes(content);
            out.parts.push_back(testing::write_image(nodes, 1));
        }
        return out;
    }();
    return f;
}

// What a verification gave: the parts found or the error, and every
// progress report of the calling thread.
struct Outcome {
    std::string result;
    std::vector<std::string> progress;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome verify(const std::vector<uint8_t>& source_image, const std::vector<std::vector<uint8_t>>& part_images,
               const ReaderLimits& limits, unsigned workers, size_t pooled_from) {
    const Fixture& f = fixture();
    auto source = open_pst(ReadSource::object(std::make_unique<SharedImage>(source_image)), limits);
    if (!source) return {"source: " + source.error().to_string(), {}};
    std::vector<SharedImage> images;
    images.reserve(part_images.size());
    for (const auto& i : part_images) images.emplace_back(i);
    std::vector<const ReadAt*> files;
    for (const SharedImage& i : images) files.push_back(&i);
    Outcome out;
    const ProgressCallback previous = set_thread_progress_sink([&out](const ProgressReport& r) {
        out.progress.push_back(fmt::format("{} {}/{}", r.label, r.done, r.total));
    });
    auto verified = verify_split_parts(ReadContext(*source, limits), f.source.mailbox, f.plan.parts, files,
                                       files.size(), workers, pooled_from);
    set_thread_progress_sink(previous);
    if (!verified) {
        out.result = verified.error().to_string();
    } else {
        for (const VerifiedPart& p : *verified) out.result += fmt::format("{}:{} ", p.label, p.messages);
    }
    return out;
}

// A byte in the middle of the block under `bid` flipped, so that its CRC fails.
void damage_block(std::vector<uint8_t>& image, BlockId bid) {
    auto file = open_pst(std::vector<uint8_t>(image), standard_reader_limits());
    ASSERT_TRUE(file.has_value());
    const BlockEntry* block = find_block(*file, bid);
    ASSERT_NE(block, nullptr);
    image[block->ib + block->cb / 2] ^= 0x5A;
}

// The data block of the first attachment object of a message of `part` (in
// ascending NID order) in `image`: the digest reads it, the mailbox load
// does not.
BlockId attachment_block(const std::vector<uint8_t>& image, const PlannedPart& part) {
    auto file = open_pst(std::vector<uint8_t>(image), standard_reader_limits());
    EXPECT_TRUE(file.has_value());
    std::vector<NodeId> nids = part.messages;
    std::sort(nids.begin(), nids.end());
    for (size_t k = 0; k < nids.size(); ++k) {
        const NodeEntry* entry = find_node(*file, nids[k]);
        if (!entry || entry->bid_sub == 0) continue;
        auto subnodes = read_subnode_tree(*file, entry->bid_sub);
        if (!subnodes) continue;
        for (const SubnodeEntry& s : *subnodes) {
            if (nid::type_of(s.nid) == nid::kTypeAttachment && s.bid_data != 0) return s.bid_data;
        }
    }
    ADD_FAILURE() << "no attachment";
    return 0;
}

TEST(SplitVerifyPooled, SameOutcomeForAnyNumberOfWorkers) {
    const Fixture& f = fixture();
    ASSERT_GE(f.plan.parts.size(), 2u);
    ASSERT_GT(f.plan.parts[0].messages.size(), 128u);
    const PlannedPart& second = f.plan.parts[1];
    ASSERT_GT(second.messages.size(), 128u);

    struct Case {
        std::string what;
        std::vector<uint8_t> source;
        std::vector<std::vector<uint8_t>> parts;
        std::string expected;  // the start of the result
    };
    std::vector<Case> cases;
    cases.push_back({"sound", f.source_image, f.parts,
                     fmt::format("{}:{} {}:{} ", f.plan.parts[0].label, f.plan.parts[0].messages.size(), second.label,
                                 second.messages.size())});
    {
        Case c{"attachment in a part", f.source_image, f.parts, "PST-"};
        damage_block(c.parts[1], attachment_block(c.parts[1], second));
        cases.push_back(std::move(c));
    }
    {
        Case c{"attachment in the source", f.source_image, f.parts, "PST-"};
        damage_block(c.source, attachment_block(c.source, second));
        cases.push_back(std::move(c));
    }
    {
        // Both: the part's message is met first.
        Case c{"both", f.source_image, f.parts, "PST-"};
        damage_block(c.parts[1], attachment_block(c.parts[1], second));
        damage_block(c.source, attachment_block(c.source, f.plan.parts[0]));
        cases.push_back(std::move(c));
    }
    {
        // Each part's file given for the other: the first part's count is
        // met first.
        Case c{"swapped", f.source_image, f.parts,
               fmt::format("reconciliation failed: part {}: holds", f.plan.parts[0].label)};
        std::swap(c.parts[0], c.parts[1]);
        cases.push_back(std::move(c));
    }
    // Every part's digests pooled (from one message on), and every part read
    // whole on a worker of its own beside the others (none is that large).
    for (const size_t pooled_from : {size_t{1}, kPooledDigestsFrom}) {
        for (const Case& c : cases) {
            const Outcome alone = verify(c.source, c.parts, standard_reader_limits(), 0, pooled_from);
            EXPECT_EQ(alone.result.substr(0, c.expected.size()), c.expected) << c.what << ": " << alone.result;
            EXPECT_FALSE(alone.progress.empty() && c.what != "swapped") << c.what;
            for (const unsigned workers : {1u, 8u}) {
                EXPECT_EQ(verify(c.source, c.parts, standard_reader_limits(), workers, pooled_from), alone)
                    << c.what << " with " << workers << " from " << pooled_from;
            }
        }
    }
}

// Each part's summary, built by the proof over the part it opened (each
// message's attachments counted on the worker that took its digest, or here),
// is the summary of the part's file alone, path and SHA-256 aside, however
// the digests were taken.
TEST(SplitVerifyPooled, EachPartSummaryIsThatOfThePartFile) {
    const Fixture& f = fixture();
    testing::TempDir dir;
    std::vector<SourceSummary> expected;
    uint64_t attachments = 0;
    for (size_t i = 0; i < f.parts.size(); ++i) {
        const std::string path = (dir.path() / ("part" + std::to_string(i) + ".pst")).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.parts[i].data()), static_cast<std::streamsize>(f.parts[i].size()));
        SourceSummary s = summarize_source(path, standard_reader_limits(), "-");
        EXPECT_TRUE(s.readable);
        attachments += s.attachment_count;
        s.path.clear();
        s.sha256.clear();
        expected.push_back(std::move(s));
    }
    EXPECT_GT(attachments, 0u);
    for (const size_t pooled_from : {size_t{1}, kPooledDigestsFrom}) {
        for (const unsigned workers : {0u, 1u, 8u}) {
            SCOPED_TRACE(fmt::format("{} workers from {}", workers, pooled_from));
            auto source = open_pst(ReadSource::object(std::make_unique<SharedImage>(f.source_image)),
                                   standard_reader_limits());
            ASSERT_TRUE(source.has_value());
            std::vector<SharedImage> images(f.parts.begin(), f.parts.end());
            std::vector<const ReadAt*> files;
            for (const SharedImage& i : images) files.push_back(&i);
            std::vector<SourceSummary> summaries;
            auto verified = verify_split_parts(ReadContext(*source, standard_reader_limits()), f.source.mailbox,
                                               f.plan.parts, files, files.size(), workers, pooled_from, {}, &summaries);
            ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
            EXPECT_EQ(summaries, expected);
        }
    }
}

}  // namespace
}  // namespace kelvane
