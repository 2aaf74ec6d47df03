#include "kelvane/pst-format/ltp/subnode_specs.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"

namespace kelvane {

FormatResult<std::vector<std::vector<uint8_t>>> FileSubnodeSource::read_data_blocks(BlockId bid_data) const {
    return read_data_tree_blocks(file_, bid_data);
}

FormatResult<SubnodeMap> FileSubnodeSource::read_subnodes(BlockId bid_sub) const {
    return read_subnode_tree(file_, bid_sub, budget_);
}

uint64_t subnode_copy_limit(const PstFile& file) {
    const uint64_t length = file.byte_source.len();
    const uint64_t twice = length > UINT64_MAX / 2 ? UINT64_MAX : 2 * length;
    return std::max(file.limits.max_node_bytes, twice);
}

FormatResult<SharedDataBlocks> SubnodeCollector::data_of(const SubnodeEntry& entry) {
    if (entry.bid_data == 0) {
        static const SharedDataBlocks none = std::make_shared<const std::vector<std::vector<uint8_t>>>();
        return none;
    }
    if (auto held = held_.find(entry.bid_data); held != held_.end()) return held->second;
    KV_TRY_ASSIGN(std::vector<std::vector<uint8_t>> blocks, source_.read_data_blocks(entry.bid_data));
    uint64_t size = 0;
    for (const auto& b : blocks) size += b.size();
    copied_ += size;
    if (copied_ > copy_limit_) {
        return std::unexpected(FormatError::size_limit_exceeded(kSubnodeDataLabel, copied_, copy_limit_));
    }
    // Made as a changeable list: a holder alone may take it over.
    SharedDataBlocks shared = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(blocks));
    held_.emplace(entry.bid_data, shared);
    return shared;
}

FormatResult<SubnodeMap> SubnodeCollector::children_of(const SubnodeEntry& entry, uint32_t level) {
    if (entry.bid_sub == 0) return SubnodeMap();
    if (level > kSubnodeDepthLimit) {
        return std::unexpected(FormatError::bad_subnode_block(
            entry.bid_sub, fmt::format("subnodes nested more than {} levels deep", kSubnodeDepthLimit)));
    }
    return source_.read_subnodes(entry.bid_sub);
}

}  // namespace kelvane
