// A subnode tree's proof worked out ahead over maps read ahead, then checked
// and recorded by the calling thread, against the calling thread's own proof
// over the same maps: for every sequence of calls, with the budgets and
// limits at their edges, the answers, the budgets charged and what the file
// remembers are the same, and the proof ahead saves the calling thread every
// block read where it holds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "pst_image.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using testing::add_slblock;
using testing::CountingSource;
using testing::PstImage;
using testing::PstImageBuilder;

// NIDs run 0x21, 0x41, 0x61 and so on: the step of 0x20 keeps them ascending and distinct while
// their low five bits stay the same. With the default bid_sub of 0 the entries have no trees below
// them.
std::vector<SubnodeEntry> leaf_entries(int count, BlockId bid_sub = 0) {
    std::vector<SubnodeEntry> v;
    for (int i = 0; i < count; ++i) v.push_back({static_cast<NodeId>(0x21 + 0x20 * i), 0x1000, bid_sub});
    return v;
}

// The trees the cases ask for, in one image.
struct Trees {
    BlockId plain = 0, shared = 0, nested = 0, holds_plain = 0, self = 0, large_self = 0, missing_child = 0,
            two = 0, one = 0;
    std::vector<BlockId> chain;  // 33 trees, each naming the next
    // Reader::state() looks up just the BIDs in this list, so a tree left out of it could be
    // remembered differently by two readers without a test noticing.
    std::vector<BlockId> all;
    PstImage image;
};

const Trees& trees() {
    // Built on the first call and then shared by every test, which keeps the BIDs the same
    // throughout and the image alive for all readers.
    static const Trees t = [] {
        Trees t;
        PstImageBuilder b;
        t.plain = add_slblock(b, leaf_entries(3));
        t.shared = add_slblock(b, leaf_entries(2));
        // Two entries naming one shared tree, one naming the plain tree.
        t.nested = add_slblock(b, std::vector<SubnodeEntry>{
                                      {0x21, 0, t.shared}, {0x41, 0, t.shared}, {0x61, 0, t.plain}});
        t.holds_plain = add_slblock(b, std::vector<SubnodeEntry>{{0x21, 0, t.plain}});
        // The BID is needed before the block exists, since the second entry has to name the tree
        // it belongs to.
        t.self = b.next_bid(true);
        b.add_block(t.self, testing::slblock_bytes(std::vector<SubnodeEntry>{{0x21, 0, 0}, {0x41, 0, t.self}}));
        // A larger tree (its map is kept in the file) that names itself.
        t.large_self = b.next_bid(true);
        auto large = leaf_entries(70);
        large[5].bid_sub = t.large_self;
        b.add_block(t.large_self, testing::slblock_bytes(large));
        // The first entry leads to a sound tree and the second to a BID that is not in the image,
        // so the failure comes after part of the work has been done.
        t.missing_child = add_slblock(b, std::vector<SubnodeEntry>{{0x21, 0, t.plain}, {0x41, 0, 0x7776}});
        t.two = add_slblock(b, leaf_entries(2));
        t.one = add_slblock(b, leaf_entries(1));
        // Built from the inside out: the first tree made names 0 and so ends the chain, and each
        // later one names the tree before it. Inserting at the front makes chain[0] the outermost,
        // 33 levels deep, and chain[1] 32 levels deep.
        BlockId next = 0;
        for (int i = 0; i < 33; ++i) {
            next = add_slblock(b, std::vector<SubnodeEntry>{{0x21, 0, next}});
            t.chain.insert(t.chain.begin(), next);
        }
        t.all = {t.plain, t.shared, t.nested, t.holds_plain, t.self, t.large_self, t.missing_child, t.two, t.one};
        t.all.insert(t.all.end(), t.chain.begin(), t.chain.end());
        t.image = b.build();
        return t;
    }();
    return t;
}

// One opened file and what it answered.
struct Reader {
    // Members are initialised in the order of their declaration, so source must stay declared
    // before file, which is opened from it.
    Reader(const PstImage& image, const ReaderLimits& limits) : source(image.bytes), file(open(source, limits)) {}
    static PstFile open(const CountingSource& s, const ReaderLimits& limits) {
        auto f = open_pst(static_cast<const ReadAt&>(s), limits);
        // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed
        // open is raised as an exception.
        if (!f) throw std::runtime_error(f.error().to_string());
        return std::move(*f);
    }
    CountingSource source;
    PstFile file;
    std::vector<std::string> answers;

    // Everything the file remembers and charged, as text.
    std::string state() const {
        // Counters come first, then the number of kept maps. A BID with neither a summary nor a
        // failure adds nothing below, so having forgotten a tree also changes the text.
        std::string s = std::to_string(file.subnode_entries_read.load()) + "/" + std::to_string(file.subnode_work.load()) +
                        " kept " + std::to_string(file.subnode_maps.size());
        for (const BlockId bid : trees().all) {
            if (auto known = file.subnode_tree_summaries.find(bid)) {
                // The trailing "c" tells a summary that has been charged from one that is merely
                // known; two readers that differ only in this would otherwise look the same.
                s += " " + std::to_string(bid) + "=" + std::to_string(known->entry_total) + "," +
                     std::to_string(known->height) + (file.subnode_tree_summaries.charged(bid) ? "c" : "");
            }
            if (auto failed = file.subnode_tree_failures.find(bid)) s += " " + std::to_string(bid) + "!" + failed->to_string();
        }
        return s;
    }

    void record(const FormatResult<SubnodeMap>& r) {
        // The state is stored with each answer, so a budget charged too early or too late is seen
        // at the call where it happens, even if the sums are equal at the end.
        answers.push_back((r ? "ok " + std::to_string(r->size()) : r.error().to_string()) + " | " + state());
    }
};

struct Case {
    const char* name;
    // A function rather than a list of BIDs, because the BIDs are known only once the image has
    // been built. The order matters: later calls meet what earlier ones left in the file.
    std::function<std::vector<BlockId>(const Trees&)> asks;
    uint64_t max_subnodes = 10'000'000;
    // Budget room left before the first call (none: the whole budget).
    std::optional<uint64_t> work_left, entries_left;
    // Whether the calling thread reads no block at all (the proof ahead held
    // for every call).
    bool no_reads_on_commit = false;
};

TEST(SubnodeProofAhead, SameAnswersBudgetsAndMemoryAsTheCallingThreadsProof) {
    const Trees& t = trees();
    // No expected answers are written down; the calling thread's own proof is the reference. The
    // numbers put each limit inside a tree. For max_subnodes 6, the nested tree has 3 entries of
    // its own, 5 with the shared tree, and 7 when that is named again. With room for 1 entry, the
    // tree of two does not fit and the tree of one just does.
    const std::vector<Case> cases = {
        {"a plain tree, asked twice", [](const Trees& t) { return std::vector{t.plain, t.plain}; }, 10'000'000, std::nullopt,
         std::nullopt, true},
        {"nested trees, one shared by two entries", [](const Trees& t) { return std::vector{t.nested, t.shared}; },
         10'000'000, std::nullopt, std::nullopt, true},
        {"a tree known from an earlier call below a new one",
         [](const Trees& t) { return std::vector{t.plain, t.holds_plain, t.nested}; }, 10'000'000, std::nullopt, std::nullopt, false},
        {"a tree that names itself, asked twice", [](const Trees& t) { return std::vector{t.self, t.self}; }, 10'000'000, std::nullopt, std::nullopt, false},
        {"a larger tree that names itself", [](const Trees& t) { return std::vector{t.large_self, t.large_self}; }, 10'000'000, std::nullopt, std::nullopt, false},
        {"a tree too deep, then its inner trees",
         [](const Trees& t) { return std::vector{t.chain[0], t.chain[1], t.chain[0]}; }, 10'000'000, std::nullopt, std::nullopt, false},
        {"a missing child block", [](const Trees& t) { return std::vector{t.missing_child, t.plain}; }, 10'000'000, std::nullopt, std::nullopt, false},
        {"max_subnodes passed by the shared tree counted twice",
         [](const Trees& t) { return std::vector{t.nested, t.plain}; }, 6, std::nullopt,
         std::nullopt, false},
        {"max_subnodes passed by a cycle", [](const Trees& t) { return std::vector{t.self}; }, 9, std::nullopt, std::nullopt,
         false},
        {"the work budget running out inside a proof",
         [](const Trees& t) { return std::vector{t.nested, t.plain, t.one}; }, 10'000'000, 10,
         std::nullopt, false},
        {"the work budget running out at a cycle's repeats",
         [](const Trees& t) { return std::vector{t.self, t.plain}; }, 10'000'000, 30,
         std::nullopt, false},
        {"the entry budget running out", [](const Trees& t) { return std::vector{t.two, t.one, t.two, t.one}; },
         10'000'000, std::nullopt, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderLimits limits = standard_reader_limits();
        limits.max_subnodes = c.max_subnodes;
        // Two files opened separately over one image, so that neither profits from what the other
        // has remembered.
        Reader direct(t.image, limits), ahead(t.image, limits);
        for (Reader* r : {&direct, &ahead}) {
            // Room is made small by starting the counter close to its budget: with work_left 10 it
            // starts at the budget minus 10. This has to be done before the first call.
            if (c.work_left) r->file.subnode_work = subnode_work_budget(r->file) - *c.work_left;
            if (c.entries_left) r->file.subnode_entries_read = subnode_entry_budget(r->file) - *c.entries_left;
        }
        uint64_t commit_reads = 0;
        for (const BlockId bid : c.asks(t)) {
            // The reference reads its maps ahead as well, so the two sides differ only in where
            // the proof is made.
            SubnodePrefetch prefetched = prefetch_subnode_trees(direct.file, bid, limits.max_subnodes);
            direct.record(read_subnode_tree(direct.file, bid, &prefetched));

            SubnodePrefetch read_ahead = prefetch_subnode_trees(ahead.file, bid, limits.max_subnodes);
            // Made anew for each call, after the earlier calls have been recorded, so it starts
            // from what the file knows at that point.
            SubnodeProofAhead proof = prove_subnode_tree_ahead(ahead.file, bid, read_ahead);
            // Taken after the prefetch and the proof, so that their reads are left out and only
            // those of the final call are counted.
            const uint64_t before = ahead.source.reads;
            ahead.record(read_subnode_tree(ahead.file, bid, proof, &read_ahead));
            commit_reads += ahead.source.reads - before;
        }
        EXPECT_EQ(ahead.answers, direct.answers);
        // A false flag asks for nothing: such a case may read blocks or not, and only its answers
        // are compared.
        if (c.no_reads_on_commit) {
            EXPECT_EQ(commit_reads, 0u);
        }
    }
}

TEST(SubnodeProofAhead, WorkedOutWithoutChangingTheFile) {
    const Trees& t = trees();
    Reader r(t.image, standard_reader_limits());
    const std::string before = r.state();
    // The list includes the trees that name themselves, the one with a missing child and the chain
    // of 33, so a proof has to be made, and leave no trace, for trees that cannot be read as well.
    for (const BlockId bid : t.all) {
        SubnodePrefetch prefetched = prefetch_subnode_trees(r.file, bid, r.file.limits.max_subnodes);
        const SubnodeProofAhead proof = prove_subnode_tree_ahead(r.file, bid, prefetched);
        EXPECT_TRUE(proof.made);
        // The root is the first tree a proof looks up, before those its entries name.
        EXPECT_EQ(proof.looked_up.front(), bid);
    }
    // Compared once after all proofs: no entries or work charged, no map kept, no summary or
    // failure added. Recording is left to read_subnode_tree.
    EXPECT_EQ(r.state(), before);
}

}  // namespace
}  // namespace kelvane
