// libFuzzer target: opens the input as a file image in memory, strictly and
// leniently, then reads every node's data tree and subnode tree (and those of
// every nested subnode) and checks the allocation maps. It then opens the data
// of every node and subnode as a heap and, where the heap is one, as a
// property context (reading every value under the per-node budget) or as a
// table context (reading every cell of every row), collects each node's
// subnodes for the writer, and opens the message store. Any input may fail
// with a FormatError; none may crash, hang or take memory beyond the limits.
//
// Block CRCs keep most mutations of a file image out of the heap readers, so
// an input that starts with "KVLTP" is one node's content instead, read by
// the same readers without the file around it:
//   "KVLTP", flags (bit 0: the 4 KiB-page geometry), n, then n heap blocks,
//   each a u32 length and its bytes, then subnodes, each a u32 NID, a u32
//   length and the data; lengths are cut at the end of the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvane/pst-format/byte_source.hpp"
#include "kelvane/pst-format/ltp/bth.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/ltp/subnode_specs.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ndb/allocation_map_check.hpp"

namespace {

using namespace kelvane;

// Reads each distinct data tree and subnode tree reachable from the node map
// once (a damaged file may let every node share one large tree; reading it
// once per node would only repeat the same work).
void read_all(const PstFile& file) {
    std::unordered_set<BlockId> data_seen, sub_seen;
    std::vector<BlockId> pending;
    auto data = [&](BlockId bid) {
        if (bid == 0 || !data_seen.insert(bid).second) return;
        (void)read_data_tree_bytes(file, bid);
        if (data_seen.size() % 8 == 1) (void)read_data_tree_blocks(file, bid);
    };
    auto sub = [&](BlockId bid) {
        if (bid != 0 && sub_seen.insert(bid).second) pending.push_back(bid);
    };
    for (const NodeEntry& node : file.node_map) {
        data(node.bid_data);
        sub(node.bid_sub);
        while (!pending.empty()) {
            const BlockId bid = pending.back();
            pending.pop_back();
            auto map = read_subnode_tree(file, bid);
            if (!map) continue;
            for (const SubnodeEntry& e : *map) {
                data(e.bid_data);
                sub(e.bid_sub);
            }
        }
    }
    // Asked again, every answer comes from the caches or the same reads.
    for (BlockId bid : sub_seen) (void)read_subnode_tree(file, bid);
    (void)check_allocation_maps(file);
}

// The limits of the heap pass: smaller than the library's, so that one input
// cannot make a node's data, its values or a table large.
ReaderLimits ltp_limits() {
    ReaderLimits limits = standard_reader_limits();
    limits.max_node_bytes = 4 << 20;
    limits.max_table_rows = 100'000;
    return limits;
}

// What the heap pass of one input may still read in all: bytes fetched
// (node data, subnode data, Row Matrices) and subnode reads. A crafted file
// can name one large subnode from every cell of every table; once the
// budget is spent, further subnode reads fail and the pass winds down.
struct PassBudget {
    uint64_t bytes = 64ull << 20;
    uint64_t subnode_reads = 20'000;
    uint64_t heaps = 4'000;
    // Data trees that failed once are not read again.
    std::unordered_set<BlockId> failed;

    bool spent() const { return bytes == 0 || subnode_reads == 0 || heaps == 0; }
    void charge(uint64_t n) { bytes = n >= bytes ? 0 : bytes - n; }
    bool take_read() {
        if (spent()) return false;
        --subnode_reads;
        return true;
    }
};

FormatError budget_spent(uint32_t nid) { return FormatError::bad_value_reference(nid, "fuzz budget spent"); }

// Opens one node's (or subnode's) data as a heap and reads what it holds.
void read_heap_node(const PstFile& file, BlockId bid_data, const SubnodeMap& subnodes, PassBudget& budget) {
    if (bid_data == 0 || budget.spent() || budget.failed.contains(bid_data)) return;
    auto blocks = read_data_tree_blocks(file, bid_data);
    if (!blocks) {
        budget.failed.insert(bid_data);
        return;
    }
    for (const auto& b : *blocks) budget.charge(b.size());
    auto heap = open_heap(std::move(*blocks), file.geometry());
    if (!heap) return;
    (void)resolve_heap_id(*heap, heap->user_root());
    (void)open_bth(*heap, heap->user_root(), file.limits.max_table_rows);

    // Both subnode readers count what they fetch; a data tree that failed
    // once fails again at once.
    auto admit = [&](uint32_t nid) {
        const SubnodeEntry* e = subnodes.find(nid);
        return budget.take_read() && !(e && budget.failed.contains(e->bid_data));
    };
    auto settle = [&](uint32_t nid, bool ok, uint64_t bytes) {
        if (ok) {
            budget.charge(bytes);
        } else if (const SubnodeEntry* e = subnodes.find(nid)) {
            budget.failed.insert(e->bid_data);
        }
    };
    const SubnodeReader values = [&](uint32_t nid) -> FormatResult<std::vector<uint8_t>> {
        if (!admit(nid)) return std::unexpected(budget_spent(nid));
        auto data = read_subnode_data(SubnodeBinding{subnodes, file}, nid);
        settle(nid, data.has_value(), data ? data->size() : 0);
        return data;
    };
    const SubnodeBlockReader matrix = [&](uint32_t nid) -> FormatResult<std::vector<std::vector<uint8_t>>> {
        if (!admit(nid)) return std::unexpected(budget_spent(nid));
        auto data = read_subnode_data_blocks(SubnodeBinding{subnodes, file}, nid);
        uint64_t bytes = 0;
        if (data) {
            for (const auto& b : *data) bytes += b.size();
        }
        settle(nid, data.has_value(), bytes);
        return data;
    };
    NodeValueContext context(*heap, values, file.limits);
    if (heap->client_signature() == 0xBC) {
        auto pc = open_property_context(*heap);
        if (!pc) return;
        (void)read_property_values(context, *pc);
    } else if (heap->client_signature() == 0x7C) {
        auto tc = open_table_context(*heap, file.limits.max_table_rows, matrix);
        if (!tc) return;
        if (auto all = read_table_values(context, *tc)) {
            std::vector<CellValue> cells;
            for (size_t r = 0; r < all->row_count(); ++r) all->row_cells(r, cells);
        }
        // The one-row reader and the cell reader on the first rows.
        NodeValueContext one(*heap, values, file.limits);
        for (size_t r = 0; r < tc->row_count() && r < 16; ++r) {
            const TableRow row = tc->row(r);
            for (const TableColumn& column : tc->columns()) (void)read_table_cell(*tc, row, column);
            if (!read_row_values(one, *tc, row)) break;
        }
    }
}

struct SpecRecord {
    std::vector<std::vector<uint8_t>> data;
    std::vector<SpecRecord> children;
    uint32_t nid = 0;
};

// Every node's data and the data of its subnodes, at every depth, each
// distinct (data, subnodes) pair once; then the message store.
void read_ltp(PstFile& file) {
    file.limits = ltp_limits();
    PassBudget budget;
    std::set<std::pair<BlockId, BlockId>> seen;
    struct Pending {
        BlockId bid_data;
        BlockId bid_sub;
        uint32_t depth;
    };
    std::vector<Pending> pending;
    std::unordered_set<BlockId> collected;
    for (const NodeEntry& node : file.node_map) {
        if (budget.spent()) break;
        pending.push_back({node.bid_data, node.bid_sub, 0});
        while (!pending.empty() && !budget.spent()) {
            const Pending p = pending.back();
            pending.pop_back();
            if (!seen.insert({p.bid_data, p.bid_sub}).second) continue;
            --budget.heaps;
            SubnodeMap subnodes;
            if (p.bid_sub != 0) {
                auto map = read_subnode_tree(file, p.bid_sub);
                if (map) subnodes = std::move(*map);
            }
            read_heap_node(file, p.bid_data, subnodes, budget);
            if (p.depth == 0 && p.bid_sub != 0 && collected.insert(p.bid_sub).second) {
                const FileSubnodeSource source(file);
                SubnodeCollector collector(source, 8 << 20);
                (void)collect_subnode_records<SpecRecord>(collector, subnodes);
                budget.charge(collector.copied_bytes());
            }
            if (p.depth < 32 && pending.size() < 100'000) {
                for (const SubnodeEntry& e : subnodes) pending.push_back({e.bid_data, e.bid_sub, p.depth + 1});
            }
        }
    }
    (void)open_message_store(file);
}

constexpr char kNodeMagic[5] = {'K', 'V', 'L', 'T', 'P'};

struct InputCursor {
    std::span<const uint8_t> bytes;
    size_t pos = 0;

    bool done() const { return pos >= bytes.size(); }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4 && pos < bytes.size(); ++i) v |= static_cast<uint32_t>(bytes[pos++]) << (8 * i);
        return v;
    }
    std::vector<uint8_t> take(uint32_t n) {
        const size_t k = std::min<size_t>(n, bytes.size() - pos);
        std::vector<uint8_t> out(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(pos + k));
        pos += k;
        return out;
    }
};

// One node's content given directly: its heap blocks and its subnodes' data.
void read_node_content(std::span<const uint8_t> input) {
    const uint8_t flags = input[5];
    const uint8_t block_count = input[6];
    const FormatGeometry& geometry = (flags & 1) ? kGeometryV36 : kGeometryV23;
    InputCursor in{input, 7};
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < block_count && !in.done(); ++i) blocks.push_back(in.take(in.u32()));
    std::map<uint32_t, std::vector<uint8_t>> subnodes;
    while (!in.done()) {
        const uint32_t nid = in.u32();
        subnodes.emplace(nid, in.take(in.u32()));
    }

    ReaderLimits limits = standard_reader_limits();
    limits.max_node_bytes = 1 << 20;
    limits.max_table_rows = 100'000;
    uint64_t reads_left = 20'000;  // a table may name one subnode from every cell
    const SubnodeReader values = [&](uint32_t nid) -> FormatResult<std::vector<uint8_t>> {
        auto it = subnodes.find(nid);
        if (it == subnodes.end() || reads_left == 0) {
            return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
        }
        --reads_left;
        return it->second;
    };
    const SubnodeBlockReader matrix = [&](uint32_t nid) -> FormatResult<std::vector<std::vector<uint8_t>>> {
        auto it = subnodes.find(nid);
        if (it == subnodes.end()) return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
        // The data cut into blocks of the geometry's size, the last one shorter.
        std::vector<std::vector<uint8_t>> out;
        const std::vector<uint8_t>& d = it->second;
        for (size_t off = 0; off < d.size(); off += geometry.max_block_data) {
            const size_t end = std::min<size_t>(d.size(), off + geometry.max_block_data);
            out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(off), d.begin() + static_cast<std::ptrdiff_t>(end));
        }
        return out;
    };

    auto heap = open_heap(std::move(blocks), geometry);
    if (!heap) return;
    // Every item of every block the HIDs can name.
    const uint32_t addressable = geometry.wide_hids ? 8192 : 65536;
    const uint32_t max_item = geometry.wide_hids ? 0x3FFF : 0x7FF;
    for (uint32_t b = 0; b < heap->block_count() && b < addressable; ++b) {
        const uint32_t items = std::min<uint32_t>(static_cast<uint32_t>(heap->page_map(b).size()), max_item);
        for (uint32_t i = 0; i <= items; ++i) (void)resolve_heap_id(*heap, make_heap_id(b, i, geometry.wide_hids));
    }
    (void)open_bth(*heap, heap->user_root(), limits.max_table_rows);
    NodeValueContext context(*heap, values, limits);
    if (auto pc = open_property_context(*heap)) {
        (void)read_property_values(context, *pc);
    } else if (auto tc = open_table_context(*heap, limits.max_table_rows, matrix)) {
        if (auto all = read_table_values(context, *tc)) {
            std::vector<CellValue> cells;
            for (size_t r = 0; r < all->row_count(); ++r) all->row_cells(r, cells);
        }
        NodeValueContext one(*heap, values, limits);
        for (size_t r = 0; r < tc->row_count() && r < 16; ++r) {
            const TableRow row = tc->row(r);
            for (const TableColumn& column : tc->columns()) (void)read_table_cell(*tc, row, column);
            if (!read_row_values(one, *tc, row)) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 7 && std::memcmp(data, kNodeMagic, sizeof kNodeMagic) == 0) {
        read_node_content(std::span<const uint8_t>(data, size));
        return 0;
    }
    const std::vector<uint8_t> image(data, data + size);
    auto strict = open_pst(image, standard_reader_limits());
    if (strict) read_all(*strict);
    auto lenient = open_pst_with_problems(ReadSource::memory(image), standard_reader_limits());
    if (lenient) read_all(lenient->file);
    if (strict) {
        read_ltp(*strict);
    } else if (lenient) {
        read_ltp(lenient->file);
    }
    return 0;
}
