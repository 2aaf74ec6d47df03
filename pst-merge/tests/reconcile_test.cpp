// Reconciliation of a written store with its inputs and its plan: the exact
// first problem for damaged outputs and for plans that do not hold, in the
// order the tests run, and the counts of a sound one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "merge_scenarios.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// The merged store of two inputs, its plan and its sound output, built anew by each test that
// declares one. Tests damage copies of `nodes` or of the plan, while `good` stays the reference
// that edits read. `good` is set last, so a test that asserts it also knows that `store` holds a
// value; the methods dereference both without a check.
struct Fixture {
    std::vector<MergeInput> inputs;
    std::optional<MergedStore> store;
    std::vector<OutputNode> nodes;    // the sound output's nodes
    std::optional<OpenedStore> good;  // the sound output

    Fixture() {
        // The order here fixes the input numbers in the expected messages: alpha.pst is input 0,
        // beta.pst is input 1.
        inputs = load_inputs({{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}});
        auto built = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
        // A constructor cannot use the ASSERT macros, because they return a value expression. The
        // failure is recorded here and the early return leaves `good` empty for the test to find.
        EXPECT_TRUE(built.has_value());
        if (!built) return;
        store = std::move(*built);
        nodes = pull_merged_nodes(*store);
        good = open_store_image(write_nodes(nodes, 1));
    }

    // Entry k in plan order, with no bounds check.
    const ReconcileEntry& copied(size_t k) const { return store->reconcile[k]; }

    void edit_table(std::vector<OutputNode>& out, NodeId nid, const std::function<void(LogicalTable&)>& edit) const {
        edit_table_node(out, good->file, nid, edit);
    }
    // Reads the sound output, not a node list under edit. A second edit of the same folder would
    // start from the old count again.
    uint32_t count_of(NodeId folder, uint16_t prop_id) const { return long_value_of(good->file, folder, prop_id); }
    // Without a `to` the message is left in no folder, which is how the "a message missing" case
    // gets its damage.
    void move_message(std::vector<OutputNode>& out, NodeId message, NodeId from, std::optional<NodeId> to) const {
        move_message_row(out, good->file, message, from, to);
    }

    // The plan is a parameter and not taken from `store`, so a test can pair the sound image with
    // a changed plan or a damaged image with the sound plan.
    MergeResult<ReconcileSummary> reconcile(const std::vector<uint8_t>& image,
                                            const std::vector<ReconcileEntry>& entries) const {
        const InputSource written = InputSource::memory(image);
        return reconcile_merged_output(inputs, entries, written.reader(), standard_reader_limits());
    }
};

// Success becomes a fixed word, so one EXPECT_EQ on strings tells an unexpected success from a
// wrong problem and prints either.
std::string failed(const MergeResult<ReconcileSummary>& r) {
    if (r) return "succeeded";
    return fmt::format("{} {}", r.error().code(), r.error().to_string());
}

TEST(Reconcile, DamagedOutputsReportTheirFirstProblem) {
    const Fixture f;
    ASSERT_TRUE(f.good);
    const ReconcileEntry first = f.copied(0);
    const ReconcileEntry later = f.copied(3);
    ASSERT_EQ(first.input, 1u);
    // Moving the first message to the later one's folder is damage only if the two folders differ.
    ASSERT_NE(later.folder_nid, first.folder_nid);
    constexpr NodeId kStray = nid::make(0x3FFFF, nid::kTypeNormalMessage);

    const auto extra = [&](std::vector<OutputNode>& out) {
        // Copied out of the vector before the push_back below, which may reallocate and leave a
        // pointer into it dangling.
        OutputNode copy = *find_output_node(out, first.output_nid);
        copy.nid = kStray;
        out.push_back(std::move(copy));
        // The stray also needs a row in the folder's contents table. The folder's last row is
        // cloned under the stray's row ID, which gives it a value for the same columns.
        f.edit_table(out, nid::contents_table(first.folder_nid),
                     [&](LogicalTable& t) { t.rows.push_back(with_row_id(t.columns, t.rows.back(), kStray)); });
        // Raises the stored message count along with the added row, so the folder still agrees
        // with its table and the extra message is the only problem left to find.
        set_node_properties(out, first.folder_nid,
                            {long_property(kPidTagContentCount, f.count_of(first.folder_nid, kPidTagContentCount) + 1)});
    };
    const auto changed = [&](std::vector<OutputNode>& out) {
        set_node_properties(out, later.output_nid, {unicode_property(kPidTagSubject, "Changed in storage")});
    };

    struct Case {
        const char* name;
        std::function<void(std::vector<OutputNode>&)> damage;
        std::string expected;
    };
    // The last case holds two problems at once. The changed message belongs to a planned entry and
    // the stray to none, and the expected text shows that planned entries are tested before
    // unplanned messages are looked for.
    const std::vector<Case> cases = {
        {"a message missing", [&](auto& out) { f.move_message(out, first.output_nid, first.folder_nid, std::nullopt); },
         fmt::format("PST-G006 reconciliation failed: input 1 message 0x{:X}: output message 0x{:X} is in no folder",
                     first.input_nid, first.output_nid)},
        {"one extra", extra,
         fmt::format("PST-G006 reconciliation failed: output message 0x{:X} comes from no input", kStray)},
        {"one changed", changed,
         fmt::format("PST-G006 reconciliation failed: input 1 message 0x{:X} differs in the output (0x{:X})",
                     later.input_nid, later.output_nid)},
        {"one in the wrong folder",
         [&](auto& out) { f.move_message(out, first.output_nid, first.folder_nid, later.folder_nid); },
         fmt::format("PST-G006 reconciliation failed: output message 0x{:X} is in folder 0x{:X}, planned 0x{:X}",
                     first.output_nid, later.folder_nid, first.folder_nid)},
        {"one extra and one changed: the planned message first",
         [&](auto& out) {
             extra(out);
             changed(out);
         },
         fmt::format("PST-G006 reconciliation failed: input 1 message 0x{:X} differs in the output (0x{:X})",
                     later.input_nid, later.output_nid)},
    };
    // The undamaged nodes pass through the same writing and the same plan, so the failures below
    // come from the damage.
    EXPECT_EQ(failed(f.reconcile(write_nodes(f.nodes, 1), f.store->reconcile)), "succeeded");
    for (const Case& c : cases) {
        std::vector<OutputNode> out = f.nodes;
        c.damage(out);
        // A fatal assertion inside a damage function ends only that function. Without this check
        // the test would go on with half-damaged nodes.
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(failed(f.reconcile(write_nodes(std::move(out), 1), f.store->reconcile)), c.expected) << c.name;
    }
    // 4096 bytes of 0x55 hold no signature, so opening fails before any entry can be tested. The
    // open error keeps its own code inside the reconciliation error.
    EXPECT_EQ(failed(f.reconcile(std::vector<uint8_t>(4096, 0x55), f.store->reconcile)),
              "PST-G006 reconciliation failed: output cannot be opened: PST-H001: not a PST file (signature !BDN missing)");
}

TEST(Reconcile, PlansThatDoNotHoldReportTheirFirstProblem) {
    const Fixture f;
    ASSERT_TRUE(f.good);
    const std::vector<uint8_t> image = write_nodes(f.nodes, 1);
    const std::vector<ReconcileEntry>& plan = f.store->reconcile;
    const ReconcileEntry first = plan[0];
    const ReconcileEntry second = plan[1];

    struct Case {
        const char* name;
        std::function<void(std::vector<ReconcileEntry>&)> change;
        std::string expected;
    };
    // Several cases break more than one rule, to fix the order of the tests. The inserted entry
    // also names a wrong folder, yet "placed twice" is reported. The entry moved to input 0 passes
    // that test, since an input message is known by input and NID together, and then fails on its
    // reused output. With an entry erased, its output message has no origin either, but the
    // missing input message is reported first.
    const std::vector<Case> cases = {
        {"an input message placed twice, also in the wrong folder",
         [&](auto& e) { e.insert(e.begin() + 1, ReconcileEntry{1, first.input_nid, second.output_nid, 0x122}); },
         fmt::format("PST-G006 reconciliation failed: input 1 message 0x{:X} placed twice", first.input_nid)},
        {"the same NID under another input is another message",
         [&](auto& e) { e[1] = ReconcileEntry{0, first.input_nid, first.output_nid, first.folder_nid}; },
         fmt::format("PST-G006 reconciliation failed: output message 0x{:X} used twice", first.output_nid)},
        {"an input message no entry names",
         [&](auto& e) { e.erase(e.begin() + 1); },
         fmt::format("PST-G006 reconciliation failed: input 1 (beta.pst) message 0x{:X} is not in the output",
                     second.input_nid)},
        {"a planned folder that is not the message's",
         [&](auto& e) { e[1].folder_nid = 0x8022; },
         fmt::format("PST-G006 reconciliation failed: output message 0x{:X} is in folder 0x{:X}, planned 0x8022",
                     second.output_nid, second.folder_nid)},
    };
    for (const Case& c : cases) {
        std::vector<ReconcileEntry> entries = plan;
        c.change(entries);
        EXPECT_EQ(failed(f.reconcile(image, entries)), c.expected) << c.name;
    }

    // Progress before each entry's tests; a failure leaves the rest unreported.
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    // The sink belongs to the thread and captures `seen` by reference, so the previous one must be
    // back before `seen` goes out of scope. The label filter drops the reports of other stages.
    ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport& r) {
        if (r.label == kStageVerify) seen.emplace_back(r.done, r.total);
    });
    std::vector<ReconcileEntry> entries = {plan[0], plan[1], plan[2]};
    // The second of three entries fails. Its own report, 2 of 3, has already been made by then,
    // and 3 of 3 never comes.
    entries[1].folder_nid = 0x8022;
    EXPECT_NE(failed(f.reconcile(image, entries)), "succeeded");
    set_thread_progress_sink(std::move(previous));
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}}));
}

TEST(Reconcile, CountsMessagesAndDuplicates) {
    // Beta's first three messages again, under the same record key and NIDs,
    // in other folders of another store: its second and third are equal to
    // Beta's (the first is not: Beta's carries named properties).
    StorePlan again = store_plan("Beta copy",
                                 {plan_folder("Elsewhere", {rich_message("Beta one", "Beta first\r\n"), beta_two()}),
                                  plan_folder("Other", {beta_archived()})},
                                 0x30);
    auto inputs = load_inputs({{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}, {"copy.pst", build_store(again)}});
    ASSERT_EQ(inputs.size(), 3u);
    auto store = build_merged_store(inputs, FolderMode::separate, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    const InputSource written = InputSource::memory(write_merged_image(*store));
    auto summary = reconcile_merged_output(inputs, store->reconcile, written.reader(), standard_reader_limits());
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    // A duplicate still counts as a message: all 12 are in the output, and 2 of them are also
    // counted as duplicates.
    EXPECT_EQ(*summary, (ReconcileSummary{4 + 5 + 3, 2}));

    // Nothing planned, nothing there: no progress at all.
    auto lone = load_inputs({{"empty.pst", build_store(store_plan("Empty", {}, 2))}});
    auto empty = build_merged_store(lone, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(empty.has_value());
    const InputSource empty_image = InputSource::memory(write_merged_image(*empty));
    uint64_t reports = 0;
    // Installed only after the store is built and written, so nothing but the reconciliation can
    // raise the count. Reports of every label count here.
    ProgressCallback previous = set_thread_progress_sink([&](const ProgressReport&) { ++reports; });
    auto none = reconcile_merged_output(lone, empty->reconcile, empty_image.reader(), standard_reader_limits());
    // Restored before the assertion below, which may leave the test while the sink still refers to
    // `reports`.
    set_thread_progress_sink(std::move(previous));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, (ReconcileSummary{0, 0}));
    EXPECT_EQ(reports, 0u);
}

// Digests may be taken in any order, but the problem reported is the first
// one in plan order: two changed messages, and a changed message beside one
// whose output node cannot be decoded, each with the plan forwards and
// backwards.
TEST(Reconcile, PlanOrderDecidesTheFirstProblemWhateverTheFileOrder) {
    const Fixture f;
    ASSERT_TRUE(f.good);
    // a stands at index 0 and b at index 3, so the forward plan reaches a first and the reversed
    // plan b.
    const ReconcileEntry a = f.copied(0);
    const ReconcileEntry b = f.copied(3);
    const auto change = [](std::vector<OutputNode>& out, NodeId nid) {
        set_node_properties(out, nid, {unicode_property(kPidTagSubject, "Changed in storage")});
    };
    // A subnode of the message that no value names, holding a heap too short
    // to decode (NID type 0x1F, an LTP node): the message itself still reads.
    const auto break_node = [](std::vector<OutputNode>& out, NodeId nid) {
        OutputNode* node = find_output_node(out, nid);
        ASSERT_NE(node, nullptr);
        node->subnodes.emplace_back(nid::make(0x3F0, 0x1F),
                                    DataChunks{{0x40, 0x00, 0xEC, 0xBC, 0x20, 0x00, 0x00, 0x00}});
    };
    // Takes the input number from the entry, so the same text serves for either message.
    const auto differs = [](const ReconcileEntry& e) {
        return fmt::format("PST-G006 reconciliation failed: input {} message 0x{:X} differs in the output (0x{:X})",
                           e.input, e.input_nid, e.output_nid);
    };
    std::vector<ReconcileEntry> backwards = f.store->reconcile;
    std::reverse(backwards.begin(), backwards.end());

    std::vector<OutputNode> both_changed = f.nodes;
    change(both_changed, a.output_nid);
    change(both_changed, b.output_nid);
    const std::vector<uint8_t> two = write_nodes(std::move(both_changed), 1);
    // One image and two plans: only the order of the entries can account for the different message
    // named.
    EXPECT_EQ(failed(f.reconcile(two, f.store->reconcile)), differs(a));
    EXPECT_EQ(failed(f.reconcile(two, backwards)), differs(b));

    std::vector<OutputNode> only_broken = f.nodes;
    break_node(only_broken, b.output_nid);
    if (::testing::Test::HasFatalFailure()) return;
    // The decoding problem's text is taken from a run with that damage alone, to be compared with
    // the mixed runs below.
    const std::string broken = failed(f.reconcile(write_nodes(std::move(only_broken), 1), f.store->reconcile));
    ASSERT_NE(broken, "succeeded");
    // If this text were a "differs" message too, the last two expectations could not tell which
    // kind of problem was reported.
    ASSERT_EQ(broken.find("differs"), std::string::npos) << broken;

    std::vector<OutputNode> changed_and_broken = f.nodes;
    change(changed_and_broken, a.output_nid);
    break_node(changed_and_broken, b.output_nid);
    const std::vector<uint8_t> mixed = write_nodes(std::move(changed_and_broken), 1);
    // Forwards, the change in a at index 0 wins although b cannot be decoded. Backwards, b comes
    // first and must give exactly the text it gave when it was the only damage.
    EXPECT_EQ(failed(f.reconcile(mixed, f.store->reconcile)), differs(a));
    EXPECT_EQ(failed(f.reconcile(mixed, backwards)), broken);
}

}  // namespace
}  // namespace kelvane
