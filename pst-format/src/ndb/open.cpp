/*
 * Opens a PST by parsing its header, walking the node B-tree and then the block B-tree into two
 * maps, and moving the results into one PstFile. The header comes first because it supplies both
 * tree roots, the geometry and the file end the walks need. An error from any step ends the
 * opening, while problems and skipped pages are gathered in lists that both walks share.
 */
#include <algorithm>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

// Zero workers when the source reports that it cannot take concurrent reads.
unsigned pool_workers_for(const PstFile& file) {
    return file.byte_source.concurrent_reads() ? default_pool_workers() : 0;
}

const NodeEntry* find_node(const PstFile& file, NodeId nid) { return file.node_map.find(nid); }

const BlockEntry* find_block(const PstFile& file, BlockId bid) { return file.block_map.find(bid); }

// Takes over the opened parts by move; the subnode caches and counters start empty, since opening
// walks only the two B-trees.
PstFile assemble_pst_file(PstHeader header, PstSource source, const ReaderLimits& limits, NodeMap node_map,
                          BlockMap block_map, std::vector<uint64_t> btree_page_offsets,
                          std::vector<SkippedBTreePage> skipped_btree_pages) {
    return PstFile{.header = std::move(header),
                   .byte_source = std::move(source),
                   .limits = limits,
                   .node_map = std::move(node_map),
                   .block_map = std::move(block_map),
                   .btree_page_offsets = std::move(btree_page_offsets),
                   .skipped_btree_pages = std::move(skipped_btree_pages),
                   .subnode_tree_summaries = {},
                   .subnode_tree_failures = {},
                   .subnode_entries_read = 0,
                   .subnode_maps = {},
                   .subnode_work = 0};
}

FormatResult<PstFile> open_pst(PstSource source, const ReaderLimits& limits, ProblemList* problems) {
    // The header bytes: the first min(length, 564).
    const uint64_t length = source.len();
    FormatResult<PstHeader> parsed;
    {
        // A 100-byte file gives n = 100 and an empty one gives 0, which skips the read; the parser
        // is handed the true length as well.
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(length, kPstHeaderSize));
        std::vector<uint8_t> header_bytes(n);
        if (n > 0) KV_TRY(source.read_at(0, header_bytes));
        // The header; its bytes are released here.
        parsed = parse_pst_header(header_bytes, length, problems);
    }
    KV_TRY_ASSIGN(PstHeader header, std::move(parsed));
    // Refers into `header`, so it is good only until `header` is moved into the result below.
    const FormatGeometry& geometry = header.geometry;
    // The node B-tree.
    NodeMap node_map;
    NbtEntryInserter nbt_visitor(node_map);
    std::vector<SkippedBTreePage> skipped;
    KV_TRY_ASSIGN(std::vector<uint64_t> page_offsets,
                  walk_btree(source, header.node_btree_root, kPageTypeNodeBTree, geometry, limits, nbt_visitor,
                             problems, &skipped));
    // The block B-tree.
    BlockMap block_map;
    BbtEntryInserter bbt_visitor(block_map, header.file_eof, geometry);
    KV_TRY_ASSIGN(std::vector<uint64_t> bbt_offsets,
                  walk_btree(source, header.block_btree_root, kPageTypeBlockBTree, geometry, limits, bbt_visitor,
                             problems, &skipped));
    // All page offsets, sorted; offsets met in both walks stay twice.
    page_offsets.insert(page_offsets.end(), bbt_offsets.begin(), bbt_offsets.end());
    // Offsets {512, 1536} and {512, 1024} become {512, 512, 1024, 1536}.
    std::sort(page_offsets.begin(), page_offsets.end());
    node_map.shrink_to_fit();
    block_map.shrink_to_fit();  // only the last chunk of each map
    return assemble_pst_file(std::move(header), std::move(source), limits, std::move(node_map), std::move(block_map),
                             std::move(page_offsets), std::move(skipped));
}

FormatResult<PstFileWithProblems> open_pst_with_problems(PstSource source, const ReaderLimits& limits) {
    ProblemList problems;
    // On failure only the error is returned, and the problems noted so far are dropped with the
    // local list.
    KV_TRY_ASSIGN(PstFile file, open_pst(std::move(source), limits, &problems));
    return PstFileWithProblems{std::move(file), std::move(problems)};
}

}  // namespace kelvane
