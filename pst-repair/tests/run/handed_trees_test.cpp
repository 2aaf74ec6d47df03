// The subnode trees the repair's scan hands to the recovery's build (for the
// builder's reservation of the NIDs that messages carry in their subnode
// trees): complete, what a merge's mailbox load hands over of the same file,
// and the recovered store built with them is byte for byte the one built
// without them, on sound and damaged stores, the scan on workers or not.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../pst-merge/tests/merge_scenarios.hpp"
#include "../repair_fixtures.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-repair/place/recovery_plan.hpp"
#include "kelvane/pst-repair/recover/recovery_build.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

struct Recovered {
    std::vector<uint8_t> image;
    LoadedSubnodeTrees trees;  // as the scan handed them over, when it did
};

// The recovery of `image` as the repair run builds it, written into memory:
// the scan on `workers` threads, its trees handed to the build or not.
std::optional<Recovered> recover(const std::vector<uint8_t>& image, unsigned workers, bool hand) {
    const ReaderLimits limits = standard_reader_limits();
    auto source = std::make_unique<InputSource>(InputSource::memory(image));
    auto opened = open_pst_with_problems(PstSource(source->reader()), limits);
    if (!opened) {
        ADD_FAILURE() << opened.error().to_string();
        return std::nullopt;
    }
    Recovered out;
    LoadedSubnodeTrees trees;
    const DamageScan scan = scan_store_damage(opened->file, opened->problems, ScanRecords::all, workers, nullptr,
                                              nullptr, nullptr, hand ? &trees : nullptr);
    if (hand) out.trees = trees;
    RecoveryPlan plan = plan_recovery_placement(opened->file, scan);
    auto inputs = prepare_recovery_build(SalvagedSource{std::move(source), std::move(opened->file)}, scan,
                                         std::move(plan.mailbox), "Recovered", {}, limits, std::move(trees));
    if (!inputs) {
        ADD_FAILURE() << inputs.error().to_string();
        return std::nullopt;
    }
    auto built = build_merged_store(*inputs, FolderMode::merge, "Recovered", limits);
    if (!built) {
        ADD_FAILURE() << built.error().to_string();
        return std::nullopt;
    }
    out.image = write_merged_image(*built);
    return out;
}

// The hand-over as a comparable value: by message, the top tree's BID and
// entries, and the nested maps' BIDs and entries.
using TreeKey = std::tuple<BlockId, std::vector<SubnodeEntry>, std::vector<std::pair<BlockId, std::vector<SubnodeEntry>>>>;
std::map<NodeId, TreeKey> tree_keys(const LoadedSubnodeTrees& trees) {
    std::map<NodeId, TreeKey> out;
    for (const auto& [nid, top] : trees.tops) {
        std::vector<std::pair<BlockId, std::vector<SubnodeEntry>>> nested;
        for (const auto& [bid, map] : top.nested) nested.emplace_back(bid, std::vector<SubnodeEntry>(map.begin(), map.end()));
        out.emplace(nid, TreeKey{top.bid_sub, top.entries, std::move(nested)});
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<uint8_t> image;
    bool sound;
};

std::vector<Case> cases() {
    std::vector<uint8_t> attached = attached_message_store("Guest", plan_message_nid(9), "", plan_message_nid(12));
    std::vector<uint8_t> damaged = attached;
    // The store's second top-level message (after the host) unreadable.
    NodeId second = 0;
    {
        auto opened = open_lenient(damaged);
        for (const NodeEntry& e : opened->file.node_map)
            if (nid::type_of(e.nid) == nid::kTypeNormalMessage && e.nid != plan_message_nid(0)) second = e.nid;
    }
    damaged.at(data_block_offset(damaged, second) + 5) ^= 0x40;
    std::vector<uint8_t> looped = attached;
    loop_subnode_tree(looped, plan_message_nid(0));
    return {
        {"an attached message with one nested in it", attached, true},
        {"a message beside the host unreadable", damaged, false},
        {"the host's subnode tree in a loop", looped, false},
        {"an attached message at the NID of a top-level message",
         attached_message_store("Clash", plan_message_nid(1)), true},
    };
}

TEST(HandedTrees, AreTheLoadsAndBuildTheSameStore) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::optional<std::map<NodeId, TreeKey>> loaded;
        if (c.sound) {
            auto input = load_merge_input("loaded", InputSource::memory(c.image), standard_reader_limits());
            ASSERT_TRUE(input.has_value()) << input.error().to_string();
            EXPECT_TRUE(input->subnode_trees.complete);
            loaded = tree_keys(input->subnode_trees);
            EXPECT_FALSE(loaded->empty());
        }
        const std::optional<Recovered> without = recover(c.image, 0, false);
        ASSERT_TRUE(without);
        ASSERT_FALSE(without->image.empty());
        for (const unsigned workers : {0u, 8u}) {
            SCOPED_TRACE(fmt::format("{} workers", workers));
            const std::optional<Recovered> with = recover(c.image, workers, true);
            ASSERT_TRUE(with);
            EXPECT_TRUE(with->trees.complete);
            EXPECT_TRUE(with->image == without->image);
            if (loaded) {
                EXPECT_EQ(tree_keys(with->trees), *loaded);
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
