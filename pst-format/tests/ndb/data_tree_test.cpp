// Data trees: external roots, XBLOCK and XXBLOCK trees in both variants, and
// every shape, duplicate and total problem with the BID it names. Each case
// runs through read_data_tree_blocks, read_data_tree_bytes and check_data_tree
// (with and without proven blocks), and is visited with and without workers.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <functional>
#include <string>

#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "pst_image.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using testing::add_data_tree;
using testing::PstImage;
using testing::PstImageBuilder;
using testing::xblock_bytes;

// Byte i is seed + 13 * i + (i >> 7), cut to 8 bits. The 13 * i part alone repeats every 256
// bytes; the shifted term breaks that, so with seed 1 byte 0 is 1 and byte 256 is 3. Blocks taken
// from different places in one pattern therefore differ, and a tree read in the wrong order shows
// up in a comparison.
std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
    return v;
}

// The blocks a visit hands over, then its outcome ("ok" or the error text).
std::vector<std::string> visited(const PstFile& f, BlockId root, OrderedPool* pool) {
    std::vector<std::string> out;
    // Each span is copied into a string inside the callback, so the comparison does not depend on
    // how long the visited bytes stay valid. A null pool keeps the visit on the calling thread.
    const auto status = visit_data_tree_blocks(
        f, root, [&](std::span<const uint8_t> block) { out.emplace_back(block.begin(), block.end()); }, pool);
    // The outcome is added last even after a failure, so the list is never empty, the blocks
    // delivered before an error stay in it, and size() - 1 is the number of blocks.
    out.push_back(status ? "ok" : status.error().to_string());
    return out;
}

// Visits the tree on pools of workers that take one block at a time: the
// same blocks before the same outcome as on the calling thread alone.
std::string visit_pooled(const PstFile& f, BlockId root) {
    const auto alone = visited(f, root, nullptr);
    // A pool with 0 workers is a case of its own: it passes a pool that has no threads, while the
    // reference visit passes no pool at all.
    for (unsigned workers : {0u, 1u, 4u}) {
        OrderedPool pool(workers, 1);
        const auto pooled = visited(f, root, &pool);
        // Whole lists are compared, so a block out of order, a block with other bytes or a block
        // delivered after the failure counts as a difference even when both outcomes are the same
        // text.
        if (pooled != alone) {
            return fmt::format("{} workers: {} blocks then {}, alone {} blocks then {}", workers, pooled.size() - 1,
                               pooled.back(), alone.size() - 1, alone.back());
        }
    }
    return alone.back();
}

// Reads the tree both ways and checks it without keeping it, also with the
// sound blocks taken as proven, and visits it with and without workers; all
// must agree. Returns "ok" or the error text.
std::string read_both(const PstFile& f, BlockId root, std::vector<uint8_t>* stream = nullptr) {
    // The condition's initializer runs both the visit and the block read, and v != b compares
    // their outcomes. A disagreement comes back with the prefix "visit: ", which no expected text
    // has, so the caller's comparison fails and shows which reader differed.
    if (const std::string v = visit_pooled(f, root), b = [&] {
            const auto blocks = read_data_tree_blocks(f, root);
            return blocks ? std::string("ok") : blocks.error().to_string();
        }();
        v != b) {
        return "visit: " + v;
    }
    auto blocks = read_data_tree_blocks(f, root);
    auto bytes = read_data_tree_bytes(f, root);
    const auto checked = check_data_tree(f, root);
    const std::string c = checked ? "ok" : checked.error().to_string();
    // From here c stands for the outcome of the block read as well, since a difference returns at
    // once. The later comparisons only need to be made against c.
    if (c != (blocks ? "ok" : blocks.error().to_string())) return "check: " + c;
    // Blocks proven by an earlier read are not read again, with the same outcome.
    const auto with_proven = check_data_tree(f, root, [&f](BlockId bid) { return read_block(f, bid).has_value(); });
    const std::string p = with_proven ? "ok" : with_proven.error().to_string();
    // The predicate answers true just for blocks that read_block can read. A missing block is
    // therefore still left for the check to find, and the error has to be the same as without the
    // predicate.
    if (p != c) return "check with proven blocks: " + p;
    // If either reader failed, both must have failed with the same text. When only one failed,
    // "ok" is compared with an error and the combined text is returned.
    if (!blocks || !bytes) {
        const std::string a = blocks ? "ok" : blocks.error().to_string();
        const std::string b = bytes ? "ok" : bytes.error().to_string();
        return a == b ? a : "blocks: " + a + " / bytes: " + b;
    }
    std::vector<uint8_t> joined;
    for (const auto& blk : *blocks) joined.insert(joined.end(), blk.begin(), blk.end());
    // The block list keeps the boundaries and the byte reader does not, so the blocks are joined
    // in order before the two are compared.
    if (joined != *bytes) return "blocks and bytes differ";
    // The caller's vector is written only when everything agreed; after any earlier return it
    // keeps its previous content.
    if (stream) *stream = std::move(joined);
    return "ok";
}

TEST(DataTree, ReadsEveryShapeInBothVariants) {
    for (uint16_t version : {23, 36}) {
        SCOPED_TRACE(version);
        PstImageBuilder b({.version = version, .crypt = CryptMethod::cyclic, .whole_amap_intervals = false});
        // The three streams differ in seed as well as length, so bytes taken from the wrong tree
        // of the image do not match.
        const auto small = pattern(300);
        const auto medium = pattern(20000, 5);
        const auto large = pattern(50000, 9);
        // 300 bytes fit into one block of up to 8000, so the root is the data block itself, with
        // no XBLOCK above it.
        const BlockId external = add_data_tree(b, small, 8000);
        const BlockId xblock = add_data_tree(b, medium, 3000);        // 7 blocks, the last short
        // 50 blocks at 7 per XBLOCK fill seven XBLOCKs with 49 entries and leave one entry for the
        // eighth, so the last XBLOCK is a short one.
        const BlockId xxblock = add_data_tree(b, large, 1000, 7);     // 50 blocks under 8 XBLOCKs
        const PstImage image = b.build();
        auto f = open_pst(image.bytes, standard_reader_limits());
        ASSERT_TRUE(f);
        std::vector<uint8_t> got;
        EXPECT_EQ(read_both(*f, external, &got), "ok");
        EXPECT_EQ(got, small);
        EXPECT_EQ(read_both(*f, xblock, &got), "ok");
        EXPECT_EQ(got, medium);
        // The root is asked for with bit 0x1 set and must give the same stream, so that bit takes
        // no part in finding a block.
        EXPECT_EQ(read_both(*f, xxblock | 1, &got), "ok");
        EXPECT_EQ(got, large);
        auto blocks = read_data_tree_blocks(*f, xxblock);
        ASSERT_TRUE(blocks);
        ASSERT_EQ(blocks->size(), 50u);
        // Index 7 is the first block of the second XBLOCK, as the first one lists blocks 0 to 6.
        // Its bytes 7000 to 7999 show that the order holds across the step from one XBLOCK to the
        // next.
        EXPECT_EQ((*blocks)[7], std::vector<uint8_t>(large.begin() + 7000, large.begin() + 8000));
        EXPECT_EQ(read_data_tree_blocks(*f, external)->size(), 1u);
        // The stream is read into one buffer allocated at the declared total.
        auto stream = read_data_tree_bytes(*f, xxblock);
        EXPECT_EQ(stream->capacity(), large.size());
        // The XBLOCK itself.
        auto x = read_xblock(*f, xxblock, false);
        ASSERT_TRUE(x);
        EXPECT_EQ(x->level, 2);
        EXPECT_EQ(x->total, 50000u);
        // These are the entries of the root alone: 8 XBLOCKs, not the 50 data blocks below them,
        // although the total above counts the bytes of the whole tree.
        EXPECT_EQ(x->bids.size(), 8u);
    }
}

TEST(DataTree, DamageTable) {
    // The expected text is made together with the tree because it often contains BIDs that the
    // builder hands out only while the blocks are being added.
    struct Built {
        BlockId root;
        std::string expected;
    };
    // Each case builds its tree into a fresh image; `hex(bid)` spells a BID.
    auto hex = [](BlockId bid) { return fmt::format("{:X}", bid); };
    // Two blocks of the same size hold the same bytes under different BIDs. Cases that list two
    // such blocks get past the duplicate test, which goes by BID and not by content.
    auto data = [](PstImageBuilder& b, std::size_t n) { return b.add_data_block(pattern(n)); };
    auto internal = [](PstImageBuilder& b, std::vector<uint8_t> d) { return b.add_internal_block(d); };
    // The total is written as given and never worked out from the children, which lets a case
    // declare a wrong one. Children have to be added first, since their BIDs go into the parent's
    // bytes.
    auto x1 = [&](PstImageBuilder& b, uint32_t total, std::vector<BlockId> bids) {
        return internal(b, xblock_bytes(1, total, bids));
    };
    auto x2 = [&](PstImageBuilder& b, uint32_t total, std::vector<BlockId> bids) {
        return internal(b, xblock_bytes(2, total, bids));
    };
    // The BID is a parameter because the block at fault is often not the root; passing the wrong
    // one here would hide which block the reader is expected to name.
    auto n016 = [&](BlockId bid, const std::string& detail) {
        return "PST-N016: data tree block 0x" + hex(bid) + ": " + detail;
    };
    struct Case {
        const char* name;
        std::function<Built(PstImageBuilder&)> build;
    };
    // The build functions capture the helper lambdas by reference, so this list must not outlive
    // them.
    const std::vector<Case> cases = {
        {"bidData 0 is an external BID not in the map",
         [&](PstImageBuilder&) { return Built{0, "PST-N012: block 0x0 not in block B-tree"}; }},
        {"an entry of an XXBLOCK that is external",
         [&](PstImageBuilder& b) {
             // The root is sound and its total is right. The error names the child, which is a
             // data block where the XXBLOCK needs an XBLOCK.
             const BlockId d = data(b, 10);
             const BlockId r = x2(b, 10, {d});
             return Built{r, n016(d, "expected an internal block")};
         }},
        {"internal block of 5 bytes",
         [&](PstImageBuilder& b) {
             // Type 1 and level 1 are both acceptable, so the length alone decides: 5 bytes do not
             // fill the 8-byte header that comes before the entries.
             const BlockId r = internal(b, {1, 1, 0, 0, 0});
             return Built{r, n016(r, "5 bytes is too short")};
         }},
        {"a subnode block as root",
         [&](PstImageBuilder& b) {
             const BlockId d = data(b, 10);
             const BlockId r = internal(b, xblock_bytes(1, 10, std::vector<BlockId>{d}, 0x02));
             return Built{r, n016(r, "block type 0x02, expected 0x01")};
         }},
        {"level 3",
         [&](PstImageBuilder& b) {
             const BlockId d = data(b, 10);
             const BlockId r = internal(b, xblock_bytes(3, 10, std::vector<BlockId>{d}));
             return Built{r, n016(r, "level 3 not allowed here")};
         }},
        {"an XXBLOCK below an XXBLOCK",
         [&](PstImageBuilder& b) {
             // The totals are 10 at every level, so nothing but the nesting is wrong, and the
             // inner XXBLOCK is named instead of the root.
             const BlockId d = data(b, 10);
             const BlockId inner = x2(b, 10, {x1(b, 10, {d})});
             const BlockId r = x2(b, 10, {inner});
             return Built{r, n016(inner, "level 2 not allowed here")};
         }},
        {"an XXBLOCK listing itself",
         [&](PstImageBuilder& b) {
             // The BID is fetched before the bytes are made, because the block has to contain its
             // own BID. Read as the root, level 2 is allowed; met again as an entry, it is not,
             // and this ends the cycle after one step.
             const BlockId self = b.next_bid(true);
             b.add_block(self, xblock_bytes(2, 10, std::vector<BlockId>{self}));
             return Built{self, n016(self, "level 2 not allowed here")};
         }},
        {"an XBLOCK listing itself",
         [&](PstImageBuilder& b) {
             // The entry is refused because its BID is an internal one, so the cycle ends without
             // following it.
             const BlockId self = b.next_bid(true);
             b.add_block(self, xblock_bytes(1, 10, std::vector<BlockId>{self}));
             return Built{self, n016(self, fmt::format("child 0x{:X} is internal where a data block is required", self))};
         }},
        {"cEnt 0 in 8 bytes",
         [&](PstImageBuilder& b) {
             // The size would fit, as 8 + 0 * 8 is 8, yet an empty entry list is still an error.
             const BlockId r = x1(b, 0, {});
             return Built{r, n016(r, "0 entries do not match block size 8")};
         }},
        {"more bytes than cEnt says",
         [&](PstImageBuilder& b) {
             auto bytes = xblock_bytes(1, 20, std::vector<BlockId>{data(b, 10), data(b, 10)});
             // Two entries make 8 + 2 * 8 = 24 bytes. The count at offset 2 is then overwritten
             // with 1, which would need 16.
             testing::put_u16(bytes, 2, 1);
             const BlockId r = internal(b, bytes);
             return Built{r, n016(r, "1 entries do not match block size 24")};
         }},
        {"lcbTotal at the limit passes the limit test",
         [&](PstImageBuilder& b) {
             // The limit is inclusive: the declared total gets past it, and the error comes only
             // from the 60 bytes actually found.
             const BlockId r = x1(b, 536870912, {data(b, 60)});
             return Built{r, n016(r, "children hold 60 bytes, header says 536870912")};
         }},
        {"lcbTotal one above the limit",
         [&](PstImageBuilder& b) {
             // 0x7770 is not in the image. Getting the limit error instead of a missing block
             // shows that the total is tested before any child is read.
             const BlockId r = x1(b, 536870913, {0x7770});
             return Built{r, "PST-N018: node data of 536870913 bytes exceeds limit 536870912"};
         }},
        {"limit of an XBLOCK below an XXBLOCK",
         [&](PstImageBuilder& b) {
             // The root declares just 10 bytes, so the limit has to be applied to the total of
             // each XBLOCK below it too.
             const BlockId r = x2(b, 10, {x1(b, 536870913, {data(b, 10)})});
             return Built{r, "PST-N018: node data of 536870913 bytes exceeds limit 536870912"};
         }},
        {"a zero BID below an XBLOCK is a missing block",
         [&](PstImageBuilder& b) {
             const BlockId r = x1(b, 10, {0});
             return Built{r, "PST-N012: block 0x0 not in block B-tree"};
         }},
        {"a data block listed twice",
         [&](PstImageBuilder& b) {
             // The total of 20 is right if the block is counted twice, which leaves the repeated
             // BID as the one thing wrong.
             const BlockId d = data(b, 10);
             const BlockId r = x1(b, 20, {d, d});
             return Built{r, n016(r, "block 0x" + hex(d) + " listed twice")};
         }},
        {"listed again with bit 0x1",
         [&](PstImageBuilder& b) {
             // Duplicates are compared without bit 0x1, but the message prints the entry as it was
             // listed, with the bit.
             const BlockId d = data(b, 10);
             const BlockId r = x1(b, 30, {d, data(b, 10), d | 1});
             return Built{r, n016(r, "block 0x" + hex(d | 1) + " listed twice")};
         }},
        {"a data block in two XBLOCKs",
         [&](PstImageBuilder& b) {
             // BIDs are remembered across the whole tree and not per XBLOCK, and the error names
             // the root even though neither XBLOCK repeats an entry by itself.
             const BlockId d = data(b, 10);
             const BlockId r = x2(b, 20, {x1(b, 10, {d}), x1(b, 10, {d})});
             return Built{r, n016(r, "block 0x" + hex(d) + " listed twice")};
         }},
        {"an XBLOCK listed twice",
         [&](PstImageBuilder& b) {
             const BlockId m = x1(b, 10, {data(b, 10)});
             const BlockId r = x2(b, 20, {m, m});
             return Built{r, n016(r, "block 0x" + hex(m) + " listed twice")};
         }},
        {"a data entry equal to an XBLOCK met before",
         [&](PstImageBuilder& b) {
             // The same self-listing block as a root gives the "is internal" error. Below an
             // XXBLOCK its BID has already been met, so the duplicate test answers first.
             const BlockId m = b.next_bid(true);
             b.add_block(m, xblock_bytes(1, 10, std::vector<BlockId>{m}));
             const BlockId r = x2(b, 10, {m});
             return Built{r, n016(r, "block 0x" + hex(m) + " listed twice")};
         }},
        {"an internal entry of an XBLOCK",
         [&](PstImageBuilder& b) {
             const BlockId m = x1(b, 10, {data(b, 10)});
             const BlockId r = x1(b, 10, {m});
             return Built{r, n016(r, fmt::format("child 0x{:X} is internal where a data block is required", m))};
         }},
        {"two blocks of 60 declaring 100",
         [&](PstImageBuilder& b) {
             // The sum goes to 120 and passes 100, which has a text of its own; a sum that stays
             // below the total is reported as "children hold" instead.
             const BlockId r = x1(b, 100, {data(b, 60), data(b, 60)});
             return Built{r, n016(r, "children exceed declared size 100")};
         }},
        {"one block of 60 declaring 100",
         [&](PstImageBuilder& b) {
             const BlockId r = x1(b, 100, {data(b, 60)});
             return Built{r, n016(r, "children hold 60 bytes, header says 100")};
         }},
        {"an XBLOCK holding more than it declares, below an XXBLOCK",
         [&](PstImageBuilder& b) {
             // The sum of 60 stays within the root's 110, so the XBLOCK's own total fails. The
             // missing 0x7772 is not reported, since an XBLOCK's total is tested before the next
             // entry of the root is read.
             const BlockId m = x1(b, 50, {data(b, 30), data(b, 30)});
             const BlockId r = x2(b, 110, {m, 0x7772});
             return Built{r, n016(m, "children hold 60 bytes, header says 50")};
         }},
        {"the root total passed below an XXBLOCK before the XBLOCK's own test",
         [&](PstImageBuilder& b) {
             // The second block brings the sum to 60, past the root's 40, before the XBLOCK is
             // complete and its own total of 50 can be tested.
             const BlockId m = x1(b, 50, {data(b, 30), data(b, 30)});
             const BlockId r = x2(b, 40, {m});
             return Built{r, n016(r, "children exceed declared size 40")};
         }},
        {"an XXBLOCK holding less than it declares",
         [&](PstImageBuilder& b) {
             const BlockId r = x2(b, 25, {x1(b, 10, {data(b, 10)}), x1(b, 10, {data(b, 10)})});
             return Built{r, n016(r, "children hold 20 bytes, header says 25")};
         }},
        {"the last XBLOCK holding more than it declares, the XXBLOCK's total right",
         [&](PstImageBuilder& b) {
             // 10 + 60 gives the declared 70, so only a test of the last XBLOCK by itself can find
             // this.
             const BlockId m = x1(b, 50, {data(b, 30), data(b, 30)});
             const BlockId r = x2(b, 70, {x1(b, 10, {data(b, 10)}), m});
             return Built{r, n016(m, "children hold 60 bytes, header says 50")};
         }},
        {"a missing XBLOCK after a sound one",
         [&](PstImageBuilder& b) {
             const BlockId r = x2(b, 20, {x1(b, 10, {data(b, 10)}), 0x7772});
             return Built{r, "PST-N012: block 0x7772 not in block B-tree"};
         }},
        {"a missing data block before a missing XBLOCK",
         [&](PstImageBuilder& b) {
             // Both BIDs are missing. The first is reported because the data blocks of one XBLOCK
             // are read before the next XBLOCK.
             const BlockId r = x2(b, 20, {x1(b, 10, {data(b, 5), 0x7770}), 0x7772});
             return Built{r, "PST-N012: block 0x7770 not in block B-tree"};
         }},
        {"a damaged data block names itself",
         [&](PstImageBuilder& b) {
             // The text carries the BID of the entry that could not be found, not that of the
             // XBLOCK listing it.
             const BlockId r = x1(b, 10, {0x7770});
             return Built{r, "PST-N012: block 0x7770 not in block B-tree"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new builder for each case keeps blocks of one case out of the next one's image.
        PstImageBuilder b;
        const Built built = c.build(b);
        const PstImage image = b.build();
        auto f = open_pst(image.bytes, standard_reader_limits());
        ASSERT_TRUE(f) << f.error().to_string();
        // One comparison is enough for all the readers, as read_both returns the expected text
        // only if they agree on it.
        EXPECT_EQ(read_both(*f, built.root), built.expected);
    }
}

TEST(DataTree, SmallerNodeLimit) {
    PstImageBuilder b;
    const BlockId root = add_data_tree(b, pattern(1000), 300);
    const PstImage image = b.build();
    ReaderLimits limits;
    // The tree declares 1000 bytes in blocks of 300, 300, 300 and 100. Each block is far below
    // 999, so it is the total that is limited.
    limits.max_node_bytes = 999;
    auto f = open_pst(image.bytes, limits);
    ASSERT_TRUE(f);
    EXPECT_EQ(read_both(*f, root), "PST-N018: node data of 1000 bytes exceeds limit 999");
    // A limit equal to the total is accepted; together with the failure at 999 this fixes the
    // edge.
    limits.max_node_bytes = 1000;
    auto g = open_pst(image.bytes, limits);
    EXPECT_EQ(read_both(*g, root), "ok");
}

}  // namespace
}  // namespace kelvane
