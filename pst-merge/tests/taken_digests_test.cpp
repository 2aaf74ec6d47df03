// The input digests the merge builder takes where it reads each copied
// message, and the reconciliation that uses them instead of reading the
// inputs again: each one is the digest the reconciliation computes itself,
// whatever the number of workers; a message copied again on the calling
// thread has none; a wrong one fails as a changed message does; and any
// subset of them, none included, gives the same answer and the same first
// problem, a failed input digest among them.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/reconcile.hpp"
#include "merge_scenarios.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

using TakenDigests = std::vector<std::optional<MessageDigest>>;

std::string outcome(const MergeResult<ReconcileSummary>& r) {
    if (!r) return fmt::format("{} {}", r.error().code(), r.error().to_string());
    return fmt::format("{} messages, {} duplicates, {} left out", r->messages, r->duplicates, r->left_out);
}

MergeResult<ReconcileSummary> reconcile(const std::vector<MergeInput>& inputs, const MergedStore& store,
                                        const std::vector<uint8_t>& image, const TakenDigests& digests,
                                        Workers workers = {}) {
    const InputSource written = InputSource::memory(image);
    return reconcile_merged_output(inputs, store.reconcile, written.reader(), standard_reader_limits(),
                                   store.left_out, workers, nullptr, digests);
}

// A subnode of the message that no value names, holding a heap too short to
// decode (NID type 0x1F, an LTP node): the message itself still reads, its
// digest does not.
void break_node(std::vector<OutputNode>& nodes, NodeId nid) {
    OutputNode* node = find_output_node(nodes, nid);
    ASSERT_NE(node, nullptr);
    node->subnodes.emplace_back(nid::make(0x3F0, 0x1F), DataChunks{{0x40, 0x00, 0xEC, 0xBC, 0x20, 0x00, 0x00, 0x00}});
}

void change_subject(std::vector<OutputNode>& nodes, NodeId nid) {
    set_node_properties(nodes, nid, {unicode_property(kPidTagSubject, "Changed in storage")});
}

TEST(TakenDigests, EachIsTheReconciliationsOwnDigestOnAnyWorkerCount) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
        std::vector<bool> taken;  // by copied message, in plan order
    };
    const std::vector<Case> cases = {
        {"named properties renumbered, an embedded message",
         {{"alpha.pst", alpha_store()}, {"beta.pst", beta_store()}, {"gamma.pst", gamma_store()}},
         std::vector<bool>(5 + 2, true)},
        {"an attached message that keeps its NID",
         {{"alpha.pst", alpha_store()}, {"guest.pst", attached_message_store("Guest", plan_message_nid(9))}},
         {true, true}},
        // The host's attached message takes a fresh NID: the host is copied
        // again on the calling thread, which takes no digest.
        {"an attached message that takes a fresh NID",
         {{"alpha.pst", alpha_store()}, {"guest.pst", attached_message_store("Guest", plan_message_nid(1))}},
         {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<MergeInput> inputs = load_inputs(c.images);
        ASSERT_EQ(inputs.size(), c.images.size());
        std::optional<TakenDigests> first;
        for (const unsigned workers : {0u, 1u, 8u}) {
            SCOPED_TRACE(fmt::format("{} workers", workers));
            auto store = build_merged_store(inputs, FolderMode::separate, std::nullopt, standard_reader_limits(), workers);
            ASSERT_TRUE(store.has_value()) << store.error().to_string();
            const TakenDigests& digests = store->input_digests;
            ASSERT_EQ(digests.size(), c.taken.size());
            for (size_t k = 0; k < digests.size(); ++k) {
                const ReconcileEntry& e = store->reconcile[k];
                ASSERT_NE(e.input, 0u);
                EXPECT_EQ(digests[k].has_value(), c.taken[k]) << "message " << k;
                if (!digests[k]) continue;
                const MergeInput& input = inputs[e.input];
                auto own = digest_message(ReadContext(input.file, standard_reader_limits()), e.input_nid, input.names);
                ASSERT_TRUE(own.has_value()) << own.error().to_string();
                EXPECT_EQ(*digests[k], *own) << "message " << k;
            }
            if (!first) first = digests;
            EXPECT_EQ(digests, *first);

            const std::vector<uint8_t> image = write_merged_image(*store);
            const std::string with = outcome(reconcile(inputs, *store, image, digests));
            EXPECT_EQ(with, outcome(reconcile(inputs, *store, image, {})));
            EXPECT_FALSE(with.starts_with("PST-")) << with;
        }
    }
}

struct Fixture {
    std::vector<MergeInput> inputs;
    std::optional<MergedStore> store;
    std::vector<OutputNode> nodes;  // the sound output's nodes

    explicit Fixture(std::vector<uint8_t> base = alpha_store()) {
        inputs = load_inputs({{"alpha.pst", std::move(base)}, {"beta.pst", beta_store()}});
        auto built = build_merged_store(inputs, FolderMode::merge, std::nullopt, standard_reader_limits());
        EXPECT_TRUE(built.has_value());
        if (!built) return;
        store = std::move(*built);
        nodes = pull_merged_nodes(*store);
    }
    const ReconcileEntry& entry(size_t k) const { return store->reconcile[k]; }
    std::vector<uint8_t> written(const std::function<void(std::vector<OutputNode>&)>& damage) const {
        std::vector<OutputNode> out = nodes;
        damage(out);
        return write_nodes(std::move(out), 1);
    }
};

// The text a changed message gives, for a message whose taken digest is
// wrong: in the walk in file order, and in the walk in plan order that a
// digest failing later in the plan leads to.
TEST(TakenDigests, AWrongOneFailsAsAChangedMessageDoes) {
    const Fixture f;
    ASSERT_TRUE(f.store);
    const TakenDigests& taken = f.store->input_digests;
    ASSERT_GE(taken.size(), 5u);
    for (const auto& d : taken) ASSERT_TRUE(d.has_value());
    const size_t wrong = 1, broken = 4;
    TakenDigests altered = taken;
    (*altered[wrong])[0] ^= 0x01;
    const std::string differs =
        fmt::format("PST-G006 reconciliation failed: input 1 message 0x{:X} differs in the output (0x{:X})",
                    f.entry(wrong).input_nid, f.entry(wrong).output_nid);

    const auto nothing = [](std::vector<OutputNode>&) {};
    const auto changed = [&](std::vector<OutputNode>& out) { change_subject(out, f.entry(wrong).output_nid); };
    const auto undecodable = [&](std::vector<OutputNode>& out) { break_node(out, f.entry(broken).output_nid); };
    const auto both = [&](std::vector<OutputNode>& out) {
        changed(out);
        undecodable(out);
    };
    for (const unsigned workers : {0u, 8u}) {
        SCOPED_TRACE(fmt::format("{} workers", workers));
        EXPECT_EQ(outcome(reconcile(f.inputs, *f.store, f.written(changed), {}, workers)), differs);
        EXPECT_EQ(outcome(reconcile(f.inputs, *f.store, f.written(nothing), altered, workers)), differs);
        EXPECT_EQ(outcome(reconcile(f.inputs, *f.store, f.written(both), {}, workers)), differs);
        EXPECT_EQ(outcome(reconcile(f.inputs, *f.store, f.written(undecodable), altered, workers)), differs);
    }
}

// Every subset of the taken digests gives the answer and the first problem
// that none gives, over sound and damaged outputs and over a base whose
// message cannot be digested (the base's messages are copied raw and never
// have a taken digest); so does every subset of output digests taken.
// A base store and the damage done to the merged output written over it;
// `fails`: the reconciliation fails.
struct DamageCase {
    const char* name;
    std::vector<uint8_t> base;
    std::function<void(const Fixture&, std::vector<OutputNode>&)> damage;
    bool fails;
};

// The alpha store with its last message's digest broken (break_node).
void base_with_undigestible_message(std::vector<uint8_t>& image, NodeId& broken_message) {
    auto lone = load_inputs({{"alpha.pst", alpha_store()}});
    ASSERT_EQ(lone.size(), 1u);
    auto alone = build_merged_store(lone, FolderMode::merge, std::nullopt, standard_reader_limits());
    ASSERT_TRUE(alone.has_value()) << alone.error().to_string();
    ASSERT_FALSE(alone->reconcile.empty());
    broken_message = alone->reconcile.back().input_nid;
    std::vector<OutputNode> nodes = pull_merged_nodes(*alone);
    break_node(nodes, broken_message);
    if (::testing::Test::HasFatalFailure()) return;
    image = write_nodes(std::move(nodes), 1);
}

// The output digests a caller took where it read the written file (here:
// the digests and attachment counts the reconciliation would take itself,
// where they can be taken): with all, some or none of them, beside all or
// none of the input digests, the reconciliation gives the same answer, the
// same first problem and the same summary of the output; a wrong one fails
// as a changed message does.
void check_taken_output_digests(const Fixture& f, const std::vector<uint8_t>& image, bool fails) {
    const ReaderLimits limits = standard_reader_limits();
    const InputSource written = InputSource::memory(image);
    std::vector<TakenOutputDigest> all;
    {
        auto opened = open_store_image(image);
        ASSERT_TRUE(opened);
        auto names = read_name_to_id_map_strict(opened->file);
        ASSERT_TRUE(names.has_value());
        const NamedPropertyIndex index(*names);
        for (const NodeEntry& node : opened->file.node_map) {
            if (nid::type_of(node.nid) != nid::kTypeNormalMessage) continue;
            auto digest = digest_message(ReadContext(opened->file, limits), node.nid, index);
            if (!digest) continue;
            all.push_back(TakenOutputDigest{node.nid, *digest,
                                            count_message_attachments(ReadContext(opened->file, limits), node.nid)});
        }
    }
    ASSERT_GE(all.size(), 4u);
    std::vector<TakenOutputDigest> alternate, uncounted = all;
    for (size_t k = 0; k < all.size(); k += 2) alternate.push_back(all[k]);
    for (TakenOutputDigest& t : uncounted) t.attachments.reset();
    const auto run = [&](const TakenDigests& inputs, std::span<const TakenOutputDigest> outputs, unsigned workers) {
        SourceSummary summary;
        const auto r = reconcile_merged_output(f.inputs, f.store->reconcile, written.reader(), limits,
                                               f.store->left_out, workers, &summary, inputs, outputs);
        return std::pair(outcome(r), summary);
    };
    const auto none = run({}, {}, 0);
    EXPECT_EQ(none.first.starts_with("PST-"), fails) << none.first;
    if (!fails) {
        EXPECT_GT(none.second.attachment_count, 0u);
    }
    for (const auto* outputs : {&all, &alternate, &uncounted}) {
        for (const TakenDigests* inputs : std::vector<const TakenDigests*>{nullptr, &f.store->input_digests}) {
            for (const unsigned workers : {0u, 8u}) {
                EXPECT_EQ(run(inputs ? *inputs : TakenDigests{}, *outputs, workers), none)
                    << outputs->size() << " output digests, " << workers << " workers";
            }
        }
    }
    if (fails) return;
    // A wrong one: the entry's message differs in the output.
    std::vector<TakenOutputDigest> wrong = all;
    const ReconcileEntry& e = f.entry(1);
    const auto at = std::find_if(wrong.begin(), wrong.end(),
                                 [&](const TakenOutputDigest& t) { return t.nid == e.output_nid; });
    ASSERT_NE(at, wrong.end());
    at->digest[0] ^= 0x01;
    for (const unsigned workers : {0u, 8u}) {
        EXPECT_EQ(run({}, wrong, workers).first,
                  fmt::format("PST-G006 reconciliation failed: input 1 message 0x{:X} differs in the output (0x{:X})",
                              e.input_nid, e.output_nid));
    }
}

TEST(TakenDigests, AnySubsetGivesTheSameAnswer) {
    std::vector<uint8_t> broken_base;
    NodeId broken_message = 0;
    base_with_undigestible_message(broken_base, broken_message);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<DamageCase> cases = {
        {"sound", alpha_store(), [](const Fixture&, auto&) {}, false},
        {"two changed",
         alpha_store(),
         [](const Fixture& f, auto& out) {
             change_subject(out, f.entry(3).output_nid);
             change_subject(out, f.entry(1).output_nid);
         },
         true},
        {"one undecodable, one changed after it",
         alpha_store(),
         [](const Fixture& f, auto& out) {
             break_node(out, f.entry(1).output_nid);
             change_subject(out, f.entry(3).output_nid);
         },
         true},
        {"a message in no folder",
         alpha_store(),
         [](const Fixture& f, auto& out) {
             const ReconcileEntry& e = f.entry(2);
             move_message_row(out, open_store_image(write_nodes(f.nodes, 1))->file, e.output_nid, e.folder_nid,
                              std::nullopt);
         },
         true},
        {"a base message whose input digest fails", broken_base, [](const Fixture&, auto&) {}, true},
        {"a changed copy before the base message whose input digest fails", broken_base,
         [](const Fixture& f, auto& out) { change_subject(out, f.entry(2).output_nid); }, true},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture f(c.base);
        ASSERT_TRUE(f.store);
        std::vector<OutputNode> out = f.nodes;
        c.damage(f, out);
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<uint8_t> image = write_nodes(std::move(out), 1);
        const TakenDigests& all = f.store->input_digests;
        TakenDigests alternate = all, first_half(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2));
        for (size_t k = 0; k < alternate.size(); k += 2) alternate[k].reset();
        const std::string none = outcome(reconcile(f.inputs, *f.store, image, {}, 0));
        EXPECT_EQ(none.starts_with("PST-"), c.fails) << none;
        for (const TakenDigests* digests : std::vector<const TakenDigests*>{&all, &alternate, &first_half}) {
            for (const unsigned workers : {0u, 8u}) {
                EXPECT_EQ(outcome(reconcile(f.inputs, *f.store, image, *digests, workers)), none)
                    << digests->size() << " digests, " << workers << " workers";
            }
        }
        check_taken_output_digests(f, image, c.fails);
    }
}

// The raw copy of the base's messages takes each one's own input digest
// (none where the digest fails) and the summary's count, and hands out the
// nodes it hands out without them; with all, some or none of the base's
// digests and the copies', the reconciliation gives the same answer and the
// same first problem, and the base's summary with the counts is the one
// without them.
TEST(TakenDigests, TheBaseCopyTakesEachBaseMessagesOwnDigest) {
    std::vector<uint8_t> broken_base;
    NodeId broken_message = 0;
    base_with_undigestible_message(broken_base, broken_message);
    if (::testing::Test::HasFatalFailure()) return;
    // The first base entry: the reconcile lists the copied messages first.
    const auto first_base = [](const Fixture& f) {
        const auto& entries = f.store->reconcile;
        const auto found = std::find_if(entries.begin(), entries.end(), [](const ReconcileEntry& e) { return e.input == 0; });
        return static_cast<size_t>(found - entries.begin());
    };
    const std::vector<DamageCase> cases = {
        {"sound", alpha_store(), [](const Fixture&, auto&) {}, false},
        {"a base message that differs in the output", alpha_store(),
         [&](const Fixture& f, auto& out) { change_subject(out, f.entry(first_base(f) + 1).output_nid); }, true},
        {"a base message whose input digest fails", broken_base, [](const Fixture&, auto&) {}, true},
        {"a base message that differs before the one whose input digest fails", broken_base,
         [&](const Fixture& f, auto& out) { change_subject(out, f.entry(first_base(f)).output_nid); }, true},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture f(c.base);
        ASSERT_TRUE(f.store);
        const MergedStore& store = *f.store;
        const size_t base_from = first_base(f);
        ASSERT_LT(base_from + 1, store.reconcile.size());
        const MergeInput& base = f.inputs.front();
        const ReaderLimits limits = standard_reader_limits();

        TakenDigests all = store.input_digests;
        all.resize(store.reconcile.size());
        MessageAttachmentRecords counts;
        std::vector<OutputNode> pulled = pull_merged_nodes(store, BaseCopyTakes{&all, &counts});
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(write_nodes(std::move(pulled), 1), write_nodes(f.nodes, 1));
        for (size_t k = base_from; k < store.reconcile.size(); ++k) {
            const ReconcileEntry& e = store.reconcile[k];
            ASSERT_EQ(e.input, 0u);
            SCOPED_TRACE(fmt::format("base message 0x{:X}", e.input_nid));
            auto own = digest_message(ReadContext(base.file, limits), e.input_nid, base.names);
            EXPECT_EQ(own.has_value(), e.input_nid != broken_message || c.base != broken_base);
            EXPECT_EQ(all[k].has_value(), own.has_value());
            if (all[k] && own) {
                EXPECT_EQ(*all[k], *own);
            }
        }
        // The base's summary with the counts taken and without any.
        const auto summary = [&](MessageAttachmentRecords&& records) {
            return summarize_opened_source("alpha.pst", base.file.byte_source.len(), "", ReadContext(base.file, limits),
                                           base.store, std::move(records));
        };
        EXPECT_EQ(summary(std::move(counts)), summary(MessageAttachmentRecords{}));

        std::vector<OutputNode> out = f.nodes;
        c.damage(f, out);
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<uint8_t> image = write_nodes(std::move(out), 1);
        TakenDigests base_only = all, some = all;
        std::fill(base_only.begin(), base_only.begin() + static_cast<std::ptrdiff_t>(base_from), std::nullopt);
        for (size_t k = 1; k < some.size(); k += 2) some[k].reset();
        const std::string none = outcome(reconcile(f.inputs, store, image, {}, 0));
        EXPECT_EQ(none.starts_with("PST-"), c.fails) << none;
        for (const TakenDigests* digests : std::vector<const TakenDigests*>{&all, &base_only, &some}) {
            for (const unsigned workers : {0u, 8u}) {
                EXPECT_EQ(outcome(reconcile(f.inputs, store, image, *digests, workers)), none)
                    << workers << " workers";
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
