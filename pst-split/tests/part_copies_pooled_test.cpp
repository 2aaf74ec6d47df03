// The part writer with its kept messages copied on workers ahead of the
// writer: the same file, or the same first failure, and the same raw digests
// handed on (those read from the source), as copying each message when the
// writer takes it, for any number of workers.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/pst-split/raw_node_digest.hpp"
#include "split_fixtures.hpp"

namespace kelvane {
namespace {

using testing::SharedImage;

// Each part of the source by year written with `workers` copying its
// messages: the image, or the writer's failure, then the raw digests its
// copies handed on, in order, each checked against the digest read from the
// source.
std::vector<std::string> write_parts(const std::vector<uint8_t>& image, unsigned workers, bool as_file) {
    auto file = open_pst(ReadSource::object(std::make_unique<SharedImage>(image, as_file)), standard_reader_limits());
    if (!file) return {"open: " + file.error().to_string()};
    auto mailbox = load_mailbox(*file);
    if (!mailbox) return {"load: " + mailbox.error().to_string()};
    SplitPolicy policy;
    policy.grouping = Grouping::year;
    auto plan = plan_split(*mailbox, policy, 104);
    if (!plan) return {"plan: " + plan.error().to_string()};
    auto index = PartSourceIndex::build(*file, *mailbox);
    if (!index) return {"index: " + index.error().to_string()};
    OrderedPool pool(workers, 4);
    PartTableCache cache;
    std::vector<std::string> out;
    for (const PlannedPart& part : plan->parts) {
        const std::set<NodeId> set = testing::nid_set(part.messages);
        PartContent content{*file, set, standard_reader_limits(), index->part_counts(set), "Part " + part.label};
        std::string digests = "digests:";
        PartCopyObservers observers;
        observers.digested = [&](NodeId nid, const Sha256Digest& digest) {
            auto read = raw_message_digest(*file, nid);
            EXPECT_TRUE(read && *read == digest) << fmt::format("message 0x{:X}", nid);
            digests += fmt::format(" 0x{:X}={}", nid, sha256_hex(digest));
        };
        PartNodeSource nodes(*index, cache, content, &pool, std::move(observers));
        auto written = write_pst_file<SplitError>(nodes, static_cast<uint8_t>(file->header.crypt_method), InMemoryImage{});
        out.push_back(written ? std::string(written->begin(), written->end()) : "failed: " + written.error().to_string());
        out.push_back(std::move(digests));
    }
    return out;
}

TEST(PartCopiesPooled, SameFilesAndFirstFailureForAnyNumberOfWorkers) {
    // 600 messages over two years (parts of about 300, many batches, and
    // one of the undated ones), every 97th with an attachment.
    const std::vector<uint8_t> sound = testing::build_image(testing::generated_split_plan(600, 2));
    const std::vector<uint8_t> damaged = testing::with_damaged_attachments(sound, 1, 3);  // the 2nd and 5th of 7
    for (const std::vector<uint8_t>* image : {&sound, static_cast<const std::vector<uint8_t>*>(&damaged)}) {
        const std::vector<std::string> alone = write_parts(*image, 0, false);
        ASSERT_GE(alone.size(), 2u);
        size_t failed = 0;
        size_t digested = 0;
        for (const std::string& part : alone) {
            failed += part.rfind("failed: ", 0) == 0;
            if (part.rfind("digests:", 0) == 0) digested += static_cast<size_t>(std::count(part.begin(), part.end(), '='));
        }
        // Every message of a sound store handed on; a damaged one stops
        // each part that fails at the first copy that does not stand.
        if (image == &sound) {
            EXPECT_EQ(digested, 600u);
        } else {
            EXPECT_LT(digested, 600u);
        }
        EXPECT_EQ(failed > 0, image == &damaged);
        // Over a file, each worker reads its run of messages ahead.
        for (const bool as_file : {false, true}) {
            for (const unsigned workers : {0u, 1u, 8u}) {
                if (workers == 0 && !as_file) continue;
                SCOPED_TRACE(fmt::format("{} workers{}", workers, as_file ? ", as a file" : ""));
                EXPECT_EQ(write_parts(*image, workers, as_file), alone);
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
