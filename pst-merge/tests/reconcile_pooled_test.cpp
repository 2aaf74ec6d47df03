// Reconciliation with its digests on worker threads: the same counts and the
// same first problem for 0, 1 and 8 workers, for a sound output and for
// damaged ones, with the plan forwards and backwards.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "merge_scenarios.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// Flattens a result to one string, so a single equality test covers all three counts or the
// error's code and text. A failure starts with its code, which the last check of the test relies
// on.
std::string outcome(const MergeResult<ReconcileSummary>& r) {
    if (!r) return fmt::format("{} {}", r.error().code(), r.error().to_string());
    return fmt::format("{} messages, {} duplicates, {} left out", r->messages, r->duplicates, r->left_out);
}

TEST(ReconcilePooled, AnyWorkerCountGivesTheSameAnswer) {
    const std::vector<MergeInput> inputs = load_inputs({{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}});
    auto built = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    const MergedStore& store = *built;
    const std::vector<OutputNode> nodes = pull_merged_nodes(store);
    ASSERT_GE(store.reconcile.size(), 9u);  // more than two claims of the workers
    // Entry 0 comes before entry 3 in the plan and after it in the reversed plan, so damage to
    // both shows which of them is reported first.
    const NodeId a = store.reconcile[0].output_nid;
    const NodeId b = store.reconcile[3].output_nid;

    const auto change = [](std::vector<OutputNode>& out, NodeId nid) {
        set_node_properties(out, nid, {unicode_property(kPidTagSubject, "Changed in storage")});
    };
    // A subnode no value names whose heap is too short to decode.
    const auto undecodable = [](std::vector<OutputNode>& out, NodeId nid) {
        // ASSERT_NE returns from this lambda only, not from the test. The loop over the cases
        // therefore looks for a fatal failure after each damage.
        OutputNode* node = find_output_node(out, nid);
        ASSERT_NE(node, nullptr);
        node->subnodes.emplace_back(nid::make(0x3F0, 0x1F), DataChunks{{0x40, 0x00, 0xEC, 0xBC, 0x20, 0x00, 0x00, 0x00}});
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<OutputNode>&)> damage;
    };
    const std::vector<Case> cases = {
        {"sound", [](auto&) {}},
        {"two changed",
         [&](auto& out) {
             change(out, a);
             change(out, b);
         }},
        {"one changed, one undecodable",
         [&](auto& out) {
             change(out, a);
             undecodable(out, b);
         }},
    };
    std::vector<ReconcileEntry> backwards = store.reconcile;
    std::reverse(backwards.begin(), backwards.end());
    for (const Case& c : cases) {
        // Each case damages its own copy of the sound nodes, so no damage carries over into the
        // next case.
        std::vector<OutputNode> out = nodes;
        c.damage(out);
        if (::testing::Test::HasFatalFailure()) return;
        const InputSource written = InputSource::memory(write_nodes(std::move(out), 1));
        for (const std::vector<ReconcileEntry>* plan : std::vector<const std::vector<ReconcileEntry>*>{&store.reconcile, &backwards}) {
            // With 0 workers the answer is the reference for this plan alone. The two plans may
            // differ from each other: with entry 0 changed and entry 3 undecodable, the forward
            // plan meets the change first and the reversed plan the undecodable node.
            const std::string serial = outcome(
                reconcile_merged_output(inputs, *plan, written.reader(), standard_reader_limits(), store.left_out, 0));
            for (const unsigned workers : {1u, 8u}) {
                EXPECT_EQ(outcome(reconcile_merged_output(inputs, *plan, written.reader(), standard_reader_limits(),
                                                          store.left_out, workers)),
                          serial)
                    << c.name << ", " << workers << " workers";
            }
            // Equal strings alone would also pass if every run gave the same wrong answer, so this
            // ties failure to damage: "sound" must give counts, every other case an error code.
            // The std::string makes the comparison one of text, not of pointers.
            EXPECT_EQ(serial.starts_with("PST-"), c.name != std::string("sound")) << c.name << ": " << serial;
        }
    }
}

}  // namespace
}  // namespace kelvane
