#include "kelvane/pst-format/ltp/subnode_data.hpp"

#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

[[nodiscard]] FormatResult<const SubnodeEntry*> lookup(const SubnodeBinding& binding, NodeId nid) {
    const SubnodeEntry* entry = binding.subnodes.find(nid);
    if (!entry) return std::unexpected(FormatError::bad_value_reference(nid, "no such subnode"));
    return entry;
}

}  // namespace

[[nodiscard]] FormatResult<std::vector<uint8_t>> read_subnode_data(const SubnodeBinding& binding, NodeId nid) {
    KV_TRY_ASSIGN(const SubnodeEntry* entry, lookup(binding, nid));
    return read_data_tree_bytes(binding.file, entry->bid_data);
}

[[nodiscard]] FormatResult<std::vector<std::vector<uint8_t>>> read_subnode_data_blocks(const SubnodeBinding& binding, NodeId nid) {
    KV_TRY_ASSIGN(const SubnodeEntry* entry, lookup(binding, nid));
    return read_data_tree_blocks(binding.file, entry->bid_data);
}

FormatStatus visit_subnode_data_blocks(const SubnodeBinding& binding, NodeId nid,
                                       const std::function<void(std::span<const uint8_t>)>& on_block,
                                       OrderedPool* pool) {
    KV_TRY_ASSIGN(const SubnodeEntry* entry, lookup(binding, nid));
    return visit_data_tree_blocks(binding.file, entry->bid_data, on_block, pool);
}

SubnodeBlockVisitor bind_subnode_block_visitor(const SubnodeMap& subnodes, const PstFile& file, OrderedPool* pool) {
    return [&subnodes, &file, pool](uint32_t nid, const std::function<void(std::span<const uint8_t>)>& on_block) {
        return visit_subnode_data_blocks(SubnodeBinding{subnodes, file}, nid, on_block, pool);
    };
}

SubnodeReader bind_subnode_reader(const SubnodeMap& subnodes, const PstFile& file) {
    return [&subnodes, &file](uint32_t nid) { return read_subnode_data(SubnodeBinding{subnodes, file}, nid); };
}

SubnodeBlockReader bind_subnode_block_reader(const SubnodeMap& subnodes, const PstFile& file) {
    return [&subnodes, &file](uint32_t nid) { return read_subnode_data_blocks(SubnodeBinding{subnodes, file}, nid); };
}

}  // namespace kelvane
