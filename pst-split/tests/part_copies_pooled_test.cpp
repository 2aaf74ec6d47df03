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
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/pst-split/raw_node_digest.hpp"
#include "split_fixtures.hpp"

namespace kelvane {
namespace {

using testing::SharedImage;

// The image as a file is read from several threads: large reads preferred,
// so that the copies' reads ahead take effect.
class SharedFile final : public ReadAt {
public:
    explicit SharedFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(bytes_, offset, destination);
    }
    bool concurrent_reads() const override { return true; }
    bool read_ahead() const override { return true; }

private:
    std::vector<uint8_t> bytes_;
};

// Each part of the source by year written with `workers` copying its
// messages: the image, or the writer's failure, then the raw digests its
// copies handed on, in order, each checked against the digest read from the
// source.
std::vector<std::string> write_parts(const std::vector<uint8_t>& image, unsigned workers, bool as_file) {
    auto file = open_pst(as_file ? ReadSource::object(std::make_unique<SharedFile>(image))
                                 : ReadSource::object(std::make_unique<SharedImage>(image)),
                         standard_reader_limits());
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

// A byte in the middle of the data block of the `nth` attachment (in
// ascending message NID order) flipped, so that its CRC fails.
void damage_attachment(std::vector<uint8_t>& image, size_t nth) {
    auto file = open_pst(std::vector<uint8_t>(image), standard_reader_limits());
    ASSERT_TRUE(file.has_value());
    size_t seen = 0;
    for (const NodeEntry& entry : file->node_map) {
        if (nid::type_of(entry.nid) != nid::kTypeNormalMessage || entry.bid_sub == 0) continue;
        auto subnodes = read_subnode_tree(*file, entry.bid_sub);
        ASSERT_TRUE(subnodes.has_value());
        for (const SubnodeEntry& s : *subnodes) {
            if (nid::type_of(s.nid) != nid::kTypeAttachment || s.bid_data == 0 || seen++ != nth) continue;
            const BlockEntry* block = find_block(*file, s.bid_data);
            ASSERT_NE(block, nullptr);
            image[block->ib + block->cb / 2] ^= 0x5A;
            return;
        }
    }
    FAIL() << "no attachment " << nth;
}

TEST(PartCopiesPooled, SameFilesAndFirstFailureForAnyNumberOfWorkers) {
    // 600 messages over two years (parts of about 300, many batches, and
    // one of the undated ones), every 97th with an attachment.
    const std::vector<uint8_t> sound = testing::build_image(testing::generated_split_plan(600, 2));
    std::vector<uint8_t> damaged = sound;
    damage_attachment(damaged, 1);
    damage_attachment(damaged, 4);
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
