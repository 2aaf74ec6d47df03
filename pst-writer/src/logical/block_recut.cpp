/*
 * Cuts node data streams anew into blocks the writer can take. A stream whose chunks all fit
 * passes through unchanged, so its block boundaries survive; otherwise its bytes are repacked in
 * order into full blocks, with at most one shorter block at the end. recut_subnode_data applies
 * this to the subnodes of a tree at every depth.
 */
#include "kelvane/pst-writer/logical/block_recut.hpp"

#include <algorithm>

namespace kelvane {

bool chunks_fit_written_blocks(std::span<const std::vector<uint8_t>> chunks) {
    return std::all_of(chunks.begin(), chunks.end(),
                       [](const std::vector<uint8_t>& c) { return c.size() <= kWrittenBlockDataLimit; });
}

std::vector<std::vector<uint8_t>> recut_data_chunks(std::vector<std::vector<uint8_t>> chunks) {
    if (chunks_fit_written_blocks(chunks)) return chunks;
    uint64_t total = 0;
    for (const auto& c : chunks) total += c.size();
    std::vector<std::vector<uint8_t>> out;
    // Rounded up: two and a half limits of data make three blocks.
    out.reserve(static_cast<std::size_t>((total + kWrittenBlockDataLimit - 1) / kWrittenBlockDataLimit));
    std::vector<uint8_t> block;
    for (auto& chunk : chunks) {
        std::size_t at = 0;
        while (at < chunk.size()) {
            if (block.empty()) block.reserve(kWrittenBlockDataLimit);
            const std::size_t take = std::min(chunk.size() - at, kWrittenBlockDataLimit - block.size());
            block.insert(block.end(), chunk.begin() + static_cast<std::ptrdiff_t>(at),
                         chunk.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            if (block.size() == kWrittenBlockDataLimit) out.push_back(std::move(block)), block = {};
        }
        chunk = {};  // release each source block as soon as it is copied
    }
    if (!block.empty()) out.push_back(std::move(block));
    return out;
}

void recut_subnode_data(std::vector<SubnodeSpec>& subnodes) {
    // An explicit stack instead of recursion, so nesting depth costs no call stack. The pointers
    // stay valid because no subnode list changes size here.
    std::vector<std::vector<SubnodeSpec>*> pending{&subnodes};
    while (!pending.empty()) {
        std::vector<SubnodeSpec>* level = pending.back();
        pending.pop_back();
        for (SubnodeSpec& s : *level) {
            if (!chunks_fit_written_blocks(s.data.chunks())) s.data = recut_data_chunks(std::move(s.data).take());
            if (!s.children.empty()) pending.push_back(&s.children);
        }
    }
}

}  // namespace kelvane
