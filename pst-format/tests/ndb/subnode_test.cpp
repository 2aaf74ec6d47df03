// Subnode trees: the SLBLOCK / SIBLOCK reader with its key ranges, order and
// limits, and the nested proof with its depth limit, caches and file-wide
// budget.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <functional>
#include <string>

#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "pst_image.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

// Copies of a map share its entries until one of them changes: the one
// that changes gets entries of its own, whatever room the shared storage has
// left, and the others keep what they held; a map moved from is empty.
TEST(SubnodeMapHandles, CopiesShareUntilOneChanges) {
    const auto entry = [](uint32_t i) { return SubnodeEntry{static_cast<NodeId>(0x20 * i + 0x1F), 0x100 + 4 * i, 0}; };
    SubnodeMap a;
    a.reserve(8);
    for (uint32_t i = 0; i < 5; ++i) a.append(entry(i));
    SubnodeMap b = a;
    EXPECT_TRUE(b.shares_storage_with(a));
    b.append(entry(7));  // room in the shared storage, but it is shared
    EXPECT_FALSE(b.shares_storage_with(a));
    a.append(entry(5));  // a's storage is its own again: filled in place
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(b.size(), 6u);
    EXPECT_EQ(a.entries()[5], entry(5));
    EXPECT_EQ(b.entries()[5], entry(7));
    EXPECT_NE(a, b);
    SubnodeMap c = a;
    c.reserve(100);
    EXPECT_FALSE(c.shares_storage_with(a));
    EXPECT_EQ(c, a);
    for (uint32_t i = 6; i < 300; ++i) c.append(entry(i));  // grown many times
    ASSERT_EQ(c.size(), 300u);
    ASSERT_EQ(a.size(), 6u);
    for (uint32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(c.entries()[i], entry(i));
        ASSERT_NE(c.find(entry(i).nid), nullptr);
        EXPECT_EQ(c.find(entry(i).nid)->bid_data, entry(i).bid_data);
    }
    EXPECT_EQ(c.find(0x20), nullptr);
    SubnodeMap d = std::move(c);
    EXPECT_EQ(d.size(), 300u);
    EXPECT_TRUE(c.empty());  // NOLINT: a moved-from map is empty
    EXPECT_EQ(c.begin(), c.end());
    EXPECT_EQ(c.find(entry(0).nid), nullptr);
    c.append(entry(0));  // and usable
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(d.size(), 300u);
    d = std::move(a);
    EXPECT_EQ(d.size(), 6u);
    EXPECT_TRUE(a.empty());  // NOLINT
    EXPECT_TRUE(SubnodeMap{} == SubnodeMap{});
}

// Trees read ahead are found by BID before and after the index starts, an
// entry stays in place once its map is taken, and a BID held is not added
// twice.
TEST(SubnodePrefetchMaps, FoundByBidAtEverySize) {
    SubnodePrefetch maps;
    EXPECT_EQ(maps.find(0x22), maps.end());
    const auto bid = [](std::size_t i) { return BlockId{0x1002 + 4 * ((i * 37) % 101)}; };
    for (std::size_t i = 0; i < 3 * SubnodePrefetch::kIndexedFrom; ++i) {
        SubnodeMap map;
        map.append(SubnodeEntry{static_cast<NodeId>(i + 1), bid(i), 0});
        ASSERT_TRUE(maps.emplace(bid(i), std::move(map)));
        EXPECT_FALSE(maps.emplace(bid(i), std::nullopt));
        ASSERT_EQ(maps.size(), i + 1);
        for (std::size_t j = 0; j <= i; ++j) {
            const auto hit = maps.find(bid(j));
            ASSERT_NE(hit, maps.end()) << i << " " << j;
            ASSERT_TRUE(hit->second);
            EXPECT_EQ(hit->second->entries()[0].nid, j + 1);
        }
        EXPECT_FALSE(maps.contains(0x1000));
    }
    maps.find(bid(5))->second.reset();
    EXPECT_TRUE(maps.contains(bid(5)));
    EXPECT_FALSE(maps.find(bid(5))->second);
    EXPECT_TRUE(maps.emplace(0, std::nullopt));
    EXPECT_TRUE(maps.contains(0));
}

using testing::add_siblock;
using testing::add_slblock;
using testing::CountingSource;
using testing::PstImage;
using testing::PstImageBuilder;
using SI = std::pair<uint64_t, BlockId>;

template <class R>
std::string error_text(const R& r) {
    return r ? std::string("ok") : r.error().to_string();
}
std::string n017(BlockId bid, const std::string& detail) {
    return fmt::format("PST-N017: subnode block 0x{:X}: {}", bid, detail);
}
std::vector<SubnodeEntry> entries_of(std::initializer_list<NodeId> nids, BlockId bid_sub = 0) {
    std::vector<SubnodeEntry> v;
    for (NodeId n : nids) v.push_back({n, 0x1000 + n, bid_sub});
    return v;
}

// An image opened over a counting source, kept together.
struct Opened {
    explicit Opened(const PstImage& image, ReaderLimits limits = standard_reader_limits())
        : source(image.bytes), file(open(source, limits)), seen(source.reads) {}
    static PstFile open(const CountingSource& s, const ReaderLimits& limits) {
        auto f = open_pst(static_cast<const ReadAt&>(s), limits);
        if (!f) throw std::runtime_error(f.error().to_string());
        return std::move(*f);
    }
    // Block reads since the last call.
    uint64_t reads() {
        const uint64_t n = source.reads - seen;
        seen = source.reads;
        return n;
    }
    CountingSource source;
    PstFile file;
    uint64_t seen;
};

TEST(SubnodeBlocks, ReadsLeafAndIndexTrees) {
    PstImageBuilder b;
    std::vector<SubnodeEntry> three = {{0x21, 0x104, 0}, {0x41, 0x108, 0x10A}, {0x7FFFFFE1, 0, 0}};
    const BlockId leaf = add_slblock(b, three);
    const BlockId l1 = add_slblock(b, entries_of({0x21, 0x41}));
    const BlockId l2 = add_slblock(b, entries_of({0x81, 0xA1}));
    const BlockId index = add_siblock(b, std::vector<SI>{{0x21, l1}, {0x81, l2}});
    // The first SLBLOCK may start above its key.
    const BlockId loose = add_siblock(b, std::vector<SI>{{0x10, l1}, {0x81, l2}});
    // The high half of a 64-bit nid field is dropped.
    auto high = testing::slblock_bytes(entries_of({0x41}));
    testing::put_u64(high, 8, (uint64_t{1} << 32) | 0x41);
    const BlockId high_leaf = b.add_internal_block(high);
    const PstImage image = b.build();
    Opened o(image);

    auto m = read_subnode_entries(o.file, leaf);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(std::vector<SubnodeEntry>(m->begin(), m->end()), three);
    ASSERT_NE(m->find(0x41), nullptr);
    EXPECT_EQ(m->find(0x41)->bid_sub, 0x10Au);
    EXPECT_EQ(m->find(0x40), nullptr);
    for (BlockId top : {index, loose}) {
        auto both = read_subnode_entries(o.file, top);
        ASSERT_TRUE(both) << both.error().to_string();
        ASSERT_EQ(both->size(), 4u);
        EXPECT_EQ(both->entries()[2].nid, 0x81u);
        EXPECT_EQ(both->entries()[3].bid_data, 0x1000u + 0xA1);
    }
    auto h = read_subnode_entries(o.file, high_leaf);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->entries()[0].nid, 0x41u);
}

TEST(SubnodeBlocks, DamageTable) {
    struct Built {
        BlockId top;
        std::string expected;
    };
    struct Case {
        const char* name;
        std::function<Built(PstImageBuilder&)> build;
        uint64_t max_subnodes = 10'000'000;
    };
    auto raw = [](PstImageBuilder& b, std::vector<uint8_t> d) { return b.add_internal_block(d); };
    const std::vector<Case> cases = {
        {"an SLBLOCK NID at or above the next key",
         [](PstImageBuilder& b) {
             const BlockId l1 = add_slblock(b, entries_of({0x21, 0x81}));
             const BlockId l2 = add_slblock(b, entries_of({0x91}));
             return Built{add_siblock(b, std::vector<SI>{{0x21, l1}, {0x81, l2}}),
                          n017(l1, "NID 0x81 outside parent key range")};
         }},
        {"an SLBLOCK NID below its key",
         [](PstImageBuilder& b) {
             const BlockId l1 = add_slblock(b, entries_of({0x21, 0x41}));
             const BlockId l2 = add_slblock(b, entries_of({0x61, 0xA1}));
             return Built{add_siblock(b, std::vector<SI>{{0x21, l1}, {0x81, l2}}),
                          n017(l2, "NID 0x61 outside parent key range")};
         }},
        {"one SLBLOCK under two SIENTRYs",
         [](PstImageBuilder& b) {
             const BlockId l = add_slblock(b, entries_of({0x21, 0x22}));
             return Built{add_siblock(b, std::vector<SI>{{0x21, l}, {0x41, l}}),
                          n017(l, "NID 0x21 outside parent key range")};
         }},
        {"equal NIDs",
         [](PstImageBuilder& b) {
             const BlockId l = add_slblock(b, entries_of({0x21, 0x41, 0x41}));
             return Built{l, n017(l, "NIDs not ascending: 0x41 then 0x41")};
         }},
        {"SIENTRY keys out of order, before any SLBLOCK is read",
         [](PstImageBuilder& b) {
             const BlockId s = add_siblock(b, std::vector<SI>{{0x81, 0x7772}, {0x21, 0x7776}});
             return Built{s, n017(s, "NIDs not ascending: 0x81 then 0x21")};
         }},
        {"an SIBLOCK below an SIBLOCK",
         [](PstImageBuilder& b) {
             const BlockId inner = add_siblock(b, std::vector<SI>{{0x21, add_slblock(b, entries_of({0x21}))}});
             return Built{add_siblock(b, std::vector<SI>{{0x21, inner}}), n017(inner, "level 1 not allowed here")};
         }},
        {"level 2 at the top",
         [&](PstImageBuilder& b) {
             auto d = testing::slblock_bytes(entries_of({0x21}));
             d[1] = 2;
             const BlockId l = raw(b, d);
             return Built{l, n017(l, "level 2 not allowed here")};
         }},
        {"level 2 below an SIBLOCK",
         [&](PstImageBuilder& b) {
             auto d = testing::slblock_bytes(entries_of({0x21}));
             d[1] = 2;
             const BlockId l = raw(b, d);
             return Built{add_siblock(b, std::vector<SI>{{0x21, l}}), n017(l, "level 2 not allowed here")};
         }},
        {"cEnt 0",
         [&](PstImageBuilder& b) {
             const BlockId l = add_slblock(b, {});
             return Built{l, n017(l, "0 entries do not match block size 8")};
         }},
        {"8 bytes too many",
         [&](PstImageBuilder& b) {
             auto d = testing::slblock_bytes(entries_of({0x21, 0x41}));
             d.resize(d.size() + 8);
             const BlockId l = raw(b, d);
             return Built{l, n017(l, "2 entries do not match block size 64")};
         }},
        {"5 bytes",
         [&](PstImageBuilder& b) {
             const BlockId l = raw(b, {2, 0, 1, 0, 0});
             return Built{l, n017(l, "5 bytes is too short")};
         }},
        {"a data tree block",
         [&](PstImageBuilder& b) {
             const BlockId l = raw(b, testing::xblock_bytes(1, 0, std::vector<BlockId>{0x7770}));
             return Built{l, n017(l, "block type 0x01, expected 0x02")};
         }},
        {"an external BID",
         [](PstImageBuilder& b) {
             const BlockId d = b.add_data_block(testing::slblock_bytes(entries_of({0x21})));
             return Built{d, n017(d, "expected an internal block")};
         }},
        {"an SLBLOCK missing from the block map",
         [](PstImageBuilder& b) {
             return Built{add_siblock(b, std::vector<SI>{{0x21, 0x7772}}),
                          "PST-N012: block 0x7772 not in block B-tree"};
         }},
        {"max_subnodes entries pass",
         [](PstImageBuilder& b) { return Built{add_slblock(b, entries_of({1, 2, 3, 4})), "ok"}; }, 4},
        {"one entry more",
         [](PstImageBuilder& b) { return Built{add_slblock(b, entries_of({1, 2, 3, 4, 5})), "PST-N011: more than 4 subnodes"}; },
         4},
        {"entries counted across the SLBLOCKs of an SIBLOCK",
         [](PstImageBuilder& b) {
             const BlockId l1 = add_slblock(b, entries_of({1, 2, 3}));
             const BlockId l2 = add_slblock(b, entries_of({8, 9}));
             return Built{add_siblock(b, std::vector<SI>{{1, l1}, {8, l2}}), "PST-N011: more than 4 subnodes"};
         },
         4},
        {"cEnt above the limit fails in the block check",
         [](PstImageBuilder& b) {
             return Built{add_siblock(b, std::vector<SI>{{1, 0x7772}, {2, 0x7776}, {3, 0x777A}}),
                          "PST-N011: more than 2 subnodes"};
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PstImageBuilder b;
        const Built built = c.build(b);
        const PstImage image = b.build();
        ReaderLimits limits;
        limits.max_subnodes = c.max_subnodes;
        Opened o(image, limits);
        EXPECT_EQ(error_text(read_subnode_entries(o.file, built.top)), built.expected);
        // The tree reader passes the same error on (and the proof's result
        // is the one handed out).
        EXPECT_EQ(error_text(read_subnode_tree(o.file, built.top)), built.expected);
    }
}

// A chain of `length` trees, each one entry whose bidSub names the next; the
// last entry has none. Returns the BIDs, top first.
std::vector<BlockId> add_chain(PstImageBuilder& b, std::size_t length, NodeId nid = 0x21) {
    std::vector<BlockId> bids(length);
    for (auto& bid : bids) bid = b.next_bid(true);
    for (std::size_t i = 0; i < length; ++i) {
        const BlockId next = i + 1 < length ? bids[i + 1] : 0;
        b.add_block(bids[i], testing::slblock_bytes(std::vector<SubnodeEntry>{{nid, 0, next}}));
    }
    return bids;
}

TEST(SubnodeTree, DepthLimitAndCycles) {
    PstImageBuilder b;
    const auto deep32 = add_chain(b, 32);
    const auto deep33 = add_chain(b, 33);
    const BlockId self = b.next_bid(true);
    b.add_block(self, testing::slblock_bytes(std::vector<SubnodeEntry>{{0x21, 0, 0}, {0x41, 0, self}, {0x61, 0, 0}}));
    const PstImage image = b.build();

    Opened o(image);
    auto ok = read_subnode_tree(o.file, deep32[0]);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(o.reads(), 32u);  // each tree once; the proof's top map is handed out
    EXPECT_EQ(o.file.subnode_tree_summaries.at(deep32[0]), (SubnodeTreeSummary{32, 32}));
    EXPECT_EQ(o.file.subnode_tree_summaries.at(deep32[31]), (SubnodeTreeSummary{1, 1}));
    EXPECT_EQ(error_text(read_subnode_tree(o.file, deep33[0])),
              n017(deep33[32], "subnodes nested more than 32 levels deep (a cycle?)"));
    o.reads();
    // A tree that names itself is read once at each level, then refused.
    EXPECT_EQ(error_text(read_subnode_tree(o.file, self)),
              n017(self, "subnodes nested more than 32 levels deep (a cycle?)"));
    EXPECT_EQ(o.reads(), 32u);
    // ... unless the running total passes max_subnodes first.
    ReaderLimits limits;
    limits.max_subnodes = 50;
    Opened small(image, limits);
    EXPECT_EQ(error_text(read_subnode_tree(small.file, self)), "PST-N011: more than 50 subnodes");
    EXPECT_EQ(small.reads(), 17u);  // 17 x 3 = 51 entries

    // Maps read ahead by another thread give the same outcomes: the chain's
    // maps are taken from the prefetch, and the tree that names itself, met
    // again below itself, is read again rather than taken as empty.
    Opened ahead(image);
    SubnodePrefetch chain = prefetch_subnode_trees(ahead.file, deep32[0], ahead.file.limits.max_subnodes);
    EXPECT_EQ(chain.size(), 32u);
    ahead.reads();
    ok = read_subnode_tree(ahead.file, deep32[0], &chain);
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ahead.reads(), 0u);
    EXPECT_EQ(ahead.file.subnode_tree_summaries.at(deep32[0]), (SubnodeTreeSummary{32, 32}));
    SubnodePrefetch looped = prefetch_subnode_trees(ahead.file, self, ahead.file.limits.max_subnodes);
    EXPECT_EQ(looped.size(), 1u);
    ahead.reads();
    EXPECT_EQ(error_text(read_subnode_tree(ahead.file, self, &looped)),
              n017(self, "subnodes nested more than 32 levels deep (a cycle?)"));
    EXPECT_EQ(ahead.reads(), 31u);  // the top level from the prefetch
}

TEST(SubnodeTree, KnownTreesAreChargedAgainNotRead) {
    PstImageBuilder b;
    const BlockId shared = add_slblock(b, entries_of({0x21, 0x41, 0x61}));
    const BlockId top = add_slblock(b, entries_of({0x21, 0x41}, shared));
    const auto c = add_chain(b, 30);  // c[0] has height 30
    const auto x = add_chain(b, 3);
    const auto y = add_chain(b, 2);
    const PstImage image = b.build();
    PstImage patched = image;
    // x's last tree and y's last tree lead into the chain c.
    for (const auto& chain : {x, y}) {
        const uint64_t at = image.block_offset(chain.back());
        patched.put_u64(at + 8 + 16, c[0]);
        patched.reseal_block(chain.back());
    }
    for (uint64_t max : {8u, 7u}) {
        ReaderLimits limits;
        limits.max_subnodes = max;
        Opened o(patched, limits);
        // 2 entries of the top tree and 3 of the shared tree, counted twice.
        EXPECT_EQ(error_text(read_subnode_tree(o.file, top)), max == 8 ? "ok" : "PST-N011: more than 7 subnodes");
        EXPECT_EQ(o.reads(), 2u);  // the shared tree is read once
    }
    Opened o(patched);
    ASSERT_TRUE(read_subnode_tree(o.file, c[0]));
    o.reads();
    // Reached at level 4 with height 30: 4 + 30 - 1 = 33.
    EXPECT_EQ(error_text(read_subnode_tree(o.file, x[0])), n017(c[0], "subnodes nested more than 32 levels deep"));
    EXPECT_EQ(o.reads(), 3u);
    // At level 3: 32, accepted without reading the chain again.
    EXPECT_TRUE(read_subnode_tree(o.file, y[0]));
    EXPECT_EQ(o.reads(), 2u);
    EXPECT_EQ(o.file.subnode_tree_summaries.at(y[0]), (SubnodeTreeSummary{32, 32}));
}

TEST(SubnodeTree, FailuresAreRememberedButReadErrorsAreNot) {
    PstImageBuilder b;
    const BlockId good = add_slblock(b, entries_of({0x21}));
    const BlockId failing =
        add_slblock(b, std::vector<SubnodeEntry>{{0x21, 0, good}, {0x41, 0, 0x7776}, {0x61, 0, good}});
    const BlockId external = b.add_data_block(testing::slblock_bytes(entries_of({0x21})));
    const PstImage image = b.build();
    Opened o(image);

    const std::string missing = "PST-N012: block 0x7776 not in block B-tree";
    EXPECT_EQ(error_text(read_subnode_tree(o.file, failing)), missing);
    EXPECT_EQ(o.reads(), 2u);
    // Answered from memory, an equal error, nothing read.
    EXPECT_EQ(error_text(read_subnode_tree(o.file, failing)), missing);
    EXPECT_EQ(o.reads(), 0u);
    // The tree proven before the failure is handed out without a new proof.
    EXPECT_TRUE(o.file.subnode_tree_summaries.contains(good));
    EXPECT_TRUE(read_subnode_tree(o.file, good));
    EXPECT_EQ(o.reads(), 1u);
    // A BID without the internal bit (0 too) fails in the proof and is
    // remembered.
    for (BlockId bid : {external, BlockId{0}}) {
        EXPECT_EQ(error_text(read_subnode_tree(o.file, bid)), n017(bid, "expected an internal block"));
        EXPECT_TRUE(o.file.subnode_tree_failures.contains(bid));
    }
    EXPECT_EQ(o.file.subnode_entries_read, 1u);

    // A read error of the byte source is not a fact about the file: it is
    // not remembered, and the next call succeeds.
    Opened flaky(image);
    flaky.source.failing = true;
    auto r = read_subnode_tree(flaky.file, good);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "PST-N001");
    EXPECT_FALSE(flaky.file.subnode_tree_failures.contains(good));
    flaky.source.failing = false;
    auto again = read_subnode_tree(flaky.file, good);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->size(), 1u);
}

TEST(SubnodeTree, ReadingAgainNeverExhaustsTheBudget) {
    // 300 entries read 1000 times would hand out 300,000 entries, three
    // times the budget of a small file: each distinct tree is charged once.
    PstImageBuilder b;
    std::vector<SubnodeEntry> many;
    for (NodeId i = 1; i <= 300; ++i) many.push_back({i * 0x20 + 1, 0, 0});
    const BlockId tree = add_slblock(b, many);
    b.add_node({.nid = 0x21, .bid_sub = tree});
    const PstImage image = b.build();
    Opened o(image);
    EXPECT_EQ(subnode_entry_budget(o.file), 100000u);
    for (int pass = 0; pass < 1000; ++pass) {
        auto r = read_subnode_tree(o.file, tree);
        ASSERT_TRUE(r) << "pass " << pass << ": " << r.error().to_string();
        ASSERT_EQ(r->size(), 300u);
    }
    EXPECT_EQ(o.file.subnode_entries_read, 300u);
    EXPECT_EQ(o.reads(), 1u);  // a larger tree: read once, then handed out from the file
}

// Version 36: an SIBLOCK over 37 SLBLOCKs of 99,990 entries in all, then
// trees of 20 and 10 entries (no node names them).
struct BudgetTrees {
    PstImage image;
    BlockId big = 0, t20 = 0, t10 = 0;
};
BudgetTrees budget_trees() {
    PstImageBuilder b({.version = 36, .whole_amap_intervals = false});
    std::vector<SI> index;
    NodeId nid = 0x21;
    for (int leaf = 0; leaf < 37; ++leaf) {
        std::vector<SubnodeEntry> entries;
        const int n = leaf < 36 ? 2729 : 99990 - 36 * 2729;
        for (int i = 0; i < n; ++i, nid += 0x20) entries.push_back({nid, 0, 0});
        index.push_back({entries.front().nid, add_slblock(b, entries)});
    }
    BudgetTrees out;
    out.big = add_siblock(b, index);
    std::vector<SubnodeEntry> twenty, ten;
    for (NodeId i = 1; i <= 20; ++i) twenty.push_back({i * 0x20 + 1, 0, 0});
    for (NodeId i = 1; i <= 10; ++i) ten.push_back({i * 0x20 + 1, 0, 0});
    out.t20 = add_slblock(b, twenty);
    out.t10 = add_slblock(b, ten);
    out.image = b.build();
    return out;
}

TEST(SubnodeTree, BudgetBoundsTheDistinctTreesHandedOut) {
    // Budget from the node count: 64 per node, at least 100000.
    for (auto [nodes, budget] : {std::pair<NodeId, uint64_t>{1562, 100000}, {1563, 100032}}) {
        PstImageBuilder b;
        for (NodeId i = 1; i <= nodes; ++i) b.add_node({.nid = i * 0x20 + 4});
        const PstImage image = b.build();
        Opened o(image);
        EXPECT_EQ(subnode_entry_budget(o.file), budget);
    }
    const auto [image, big, t20, t10] = budget_trees();
    Opened o(image);
    const std::string over = "PST-N011: more than 100000 subnode entries read in this file";
    auto first = read_subnode_tree(o.file, big);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->size(), 99990u);
    EXPECT_EQ(error_text(read_subnode_tree(o.file, t20)), over);
    EXPECT_EQ(o.file.subnode_entries_read, 99990u);
    EXPECT_EQ(error_text(read_subnode_tree(o.file, t10)), "ok");  // reaches the budget exactly
    EXPECT_EQ(o.file.subnode_entries_read, 100000u);
    EXPECT_EQ(error_text(read_subnode_tree(o.file, big)), "ok");  // charged already
    EXPECT_EQ(error_text(read_subnode_tree(o.file, t20)), over);
    EXPECT_FALSE(o.file.subnode_tree_failures.contains(t20));  // not a proof failure
}

// Reads charged to counts of the caller's are held to the file's limits with
// the file's errors, and leave the file's counts alone; which trees were
// charged stays with the file, so a tree costs nothing again under any budget.
TEST(SubnodeTree, CountsOfTheCallersAreHeldToTheFilesLimits) {
    const auto [image, big, t20, t10] = budget_trees();
    Opened o(image);
    const SubnodeBudget of_file(o.file);
    SubnodeCounts first, second, spent;
    spent.work = subnode_work_budget(o.file) - 5;
    const std::string over = "PST-N011: more than 100000 subnode entries read in this file";
    const std::string worked =
        fmt::format("PST-N011: more than {} subnode entries examined in this file", subnode_work_budget(o.file));
    // Work: every entry read once and walked once.
    struct Step {
        BlockId bid;
        SubnodeCounts* counts;  // null: the file's own
        std::string outcome;
        uint64_t entries, work;  // the counts read under, afterwards
    };
    const Step steps[] = {
        {big, &first, "ok", 99990, 2 * 99990},
        {t20, &first, over, 99990, 2 * 99990 + 2 * 20},  // proven, not charged
        {t20, nullptr, "ok", 20, 0},                     // proven already: no work
        {big, &second, "ok", 0, 0},                      // charged already
        {t10, &spent, worked, 0, subnode_work_budget(o.file) - 5},
        {t10, &second, "ok", 10, 2 * 10},
        {t10, &first, "ok", 99990, 2 * 99990 + 2 * 20},  // charged already
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(fmt::format("tree 0x{:X}", step.bid));
        const SubnodeBudget budget = step.counts ? SubnodeBudget(*step.counts) : of_file;
        EXPECT_EQ(error_text(read_subnode_tree(o.file, step.bid, budget)), step.outcome);
        EXPECT_EQ(budget.entries_read(), step.entries);
        EXPECT_EQ(budget.work(), step.work);
    }
    EXPECT_EQ(o.file.subnode_entries_read, 20u);
    EXPECT_EQ(o.file.subnode_work, 0u);
    EXPECT_FALSE(o.file.subnode_tree_failures.contains(t20));  // neither limit is a fact about a tree
    EXPECT_FALSE(o.file.subnode_tree_failures.contains(t10));
}

// An SIBLOCK over full SLBLOCKs of `count` entries in all (bidSub 0).
BlockId add_large_tree(PstImageBuilder& b, int count) {
    std::vector<SI> index;
    NodeId nid = 0x21;
    for (int done = 0; done < count;) {
        std::vector<SubnodeEntry> leaf;
        for (int i = 0; i < 340 && done < count; ++i, ++done, nid += 0x20) leaf.push_back({nid, 0x4000, 0});
        index.push_back({leaf.front().nid, add_slblock(b, leaf)});
    }
    return add_siblock(b, index);
}

TEST(SubnodeTree, SharedTreesAreReadOnceAndHandedOutAgain) {
    // 2,000 nodes share one tree of 102,000 entries: 1,000 name it as their
    // own tree, 1,000 have a tree of one subnode that names it.
    PstImageBuilder b;
    const BlockId shared = add_large_tree(b, 102000);
    std::vector<BlockId> own;
    for (NodeId i = 0; i < 2000; ++i) {
        BlockId sub = shared;
        if (i % 2 == 1) {
            sub = add_slblock(b, std::vector<SubnodeEntry>{{0x21, 0x4000, shared}});
            own.push_back(sub);
        }
        b.add_node({.nid = 0x2004 + 0x20 * i, .bid_sub = sub});
    }
    const PstImage image = b.build();
    Opened o(image);

    // Every node's tree, and every tree nested in it, as the collectors walk
    // them.
    SubnodeMap first;
    uint64_t handed_out = 0, trees = 0;
    std::function<void(BlockId)> walk = [&](BlockId bid) {
        auto map = read_subnode_tree(o.file, bid);
        ASSERT_TRUE(map) << map.error().to_string();
        ++trees;
        handed_out += map->size();
        if (map->size() == 102000) {
            if (first.empty()) first = *map;
            ASSERT_TRUE(map->shares_storage_with(first));  // the kept map, not a copy
        }
        for (const SubnodeEntry& e : *map)
            if (e.bid_sub) walk(e.bid_sub);
    };
    for (const NodeEntry& n : o.file.node_map) walk(n.bid_sub);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(trees, 3000u);
    EXPECT_EQ(handed_out, 2000u * 102000 + 1000);

    // The work bound: every block of a subnode tree read once, every entry
    // read once and walked once (the shared tree by the first proof only),
    // all of it within the file's work budget.
    EXPECT_EQ(o.reads(), 1u + 300 + 1000);
    EXPECT_EQ(o.file.subnode_work, 2u * 102000 + 2 * 1000);
    EXPECT_LE(o.file.subnode_work, subnode_work_budget(o.file));
    EXPECT_EQ(subnode_work_budget(o.file), image.bytes.size() / 8);
    EXPECT_EQ(o.file.subnode_entries_read, 102000u + 1000);  // each distinct tree charged once
    EXPECT_EQ(o.file.subnode_maps.size(), 1u);  // only the larger tree keeps its map
    EXPECT_EQ(o.file.subnode_tree_summaries.at(own[0]), (SubnodeTreeSummary{102001, 2}));

    // A second pass costs lookups, and a block for each tree of one entry.
    handed_out = 0;
    for (const NodeEntry& n : o.file.node_map) walk(n.bid_sub);
    EXPECT_EQ(o.reads(), 1000u);
    EXPECT_EQ(o.file.subnode_work, 2u * 102000 + 2 * 1000);
}

TEST(SubnodeTree, ProofsThatLoopStopAtTheWorkBudget) {
    // 2,000 nodes, each with a tree of its own whose one subnode leads into a
    // tree of 340 entries whose last entry names that tree again: every proof
    // walks it 31 times before the depth limit refuses it.
    PstImageBuilder b;
    const BlockId loop = b.next_bid(true);
    std::vector<SubnodeEntry> entries;
    for (NodeId i = 0; i < 340; ++i) entries.push_back({0x21 + 0x20 * i, 0x4000, i == 339 ? loop : 0});
    b.add_block(loop, testing::slblock_bytes(entries));
    const BlockId sound = add_slblock(b, entries_of({0x21, 0x41}));
    std::vector<BlockId> tops;
    for (NodeId i = 0; i < 2000; ++i) {
        tops.push_back(add_slblock(b, std::vector<SubnodeEntry>{{0x21, 0x4000, loop}}));
        b.add_node({.nid = 0x2004 + 0x20 * i, .bid_sub = tops.back()});
    }
    const PstImage image = b.build();
    Opened o(image);
    ASSERT_TRUE(read_subnode_tree(o.file, sound));
    const uint64_t budget = subnode_work_budget(o.file);
    EXPECT_EQ(budget, 100000u);  // a small file: the floor

    const std::string cycle = n017(loop, "subnodes nested more than 32 levels deep (a cycle?)");
    const std::string spent = "PST-N011: more than 100000 subnode entries examined in this file";
    uint64_t cycles = 0, stopped = 0;
    for (const BlockId top : tops) {
        const std::string got = error_text(read_subnode_tree(o.file, top));
        if (got == cycle) {
            ASSERT_EQ(stopped, 0u) << "a loop refused after the budget was spent";
            ++cycles;
        } else {
            ASSERT_EQ(got, spent);
            ++stopped;
        }
    }
    // 31 walks of 340 entries and one of 1 per proof: nine proofs fit.
    EXPECT_EQ(cycles, 9u);
    EXPECT_EQ(stopped, 2000u - 9);
    EXPECT_LE(o.file.subnode_work, budget);
    EXPECT_LE(o.reads(), 1u + 2000 + 1);  // no tree is read twice
    // The budget is not a fact about a tree: nothing of it is remembered, and
    // trees handed out before are handed out again.
    EXPECT_EQ(o.file.subnode_tree_failures.size(), 9u);
    auto again = read_subnode_tree(o.file, sound);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->size(), 2u);
}

}  // namespace
}  // namespace kelvane
