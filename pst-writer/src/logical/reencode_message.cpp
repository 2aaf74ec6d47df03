#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-writer/logical/reencode_message.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/ltp/subnode_specs.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/logical/block_recut.hpp"
#include "kelvane/pst-writer/logical/derived_properties.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/property_node.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"

namespace kelvane {
namespace {

using Blocks = std::vector<std::vector<uint8_t>>;

constexpr uint8_t kHeapSignature = 0xEC;
constexpr uint8_t kPropertyContextSignature = 0xBC;
constexpr uint8_t kTableContextSignature = 0x7C;
constexpr uint64_t kMessageSizeLimit = 0xFFFFFFFF;

// Decoded only when the data opens as a heap holding a property or table
// context; anything else travels raw. The cheap byte tests come first, so
// that attachment data and other plain streams are not copied for the test.
bool passes_heap_test(const PstFile& file, const Blocks& blocks) {
    if (blocks.empty() || blocks[0].size() <= 2 || blocks[0][2] != kHeapSignature) return false;
    auto heap = open_heap(blocks, file.geometry());
    if (!heap) return false;
    const uint8_t sig = heap->client_signature();
    return sig == kPropertyContextSignature || sig == kTableContextSignature;
}

// A subnode of a property context that the caller gave another NID.
struct Renamed {
    NodeId from = 0;
    NodeId to = 0;
};

// Every PT_OBJECT value that names a renamed subnode (its first four bytes
// are the subnode's NID, the size follows) names it under its new NID.
void rewrite_object_references(std::vector<LogicalProperty>& props, const std::vector<Renamed>& renamed) {
    for (LogicalProperty& p : props) {
        if (p.prop_type != kPtObject || p.value.size() < 4) continue;
        const NodeId named = read_u32_le(p.value, 0);
        for (const Renamed& r : renamed) {
            if (r.from != named) continue;
            store_u32_le(p.value.data(), r.to);
            break;
        }
    }
}

class Reencoder {
public:
    Reencoder(const ReadContext& ctx, const NamedIdRemap& remap, const SubnodeNidChoice& choose,
              const SubnodeBudget& budget)
        : ctx_(ctx),
          remap_(remap),
          choose_(choose),
          source_(ctx.file, budget),
          collector_(source_, subnode_copy_limit(ctx.file)) {}

    // One node whose subnode map lies at `level` below the message (the
    // message's own map is level 1). The collector refuses maps nested more
    // than 32 levels deep, which bounds this recursion.
    WriterResult<EncodedNode> run(Blocks blocks, const SubnodeMap& subnodes, uint32_t level) {
        if (!passes_heap_test(ctx_.file, blocks)) return copy_raw(std::move(blocks), subnodes, level);
        return reencode(std::move(blocks), subnodes, level);
    }

private:
    // A node whose blocks passed the heap test.
    WriterResult<EncodedNode> reencode(Blocks blocks, const SubnodeMap& subnodes, uint32_t level) {
        KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(ctx_, std::move(blocks), subnodes));
        LogicalNode node = std::move(read.node);
        const SubnodeMap remaining = std::move(read.remaining);

        KV_TRY(renumber(node));

        std::vector<SubnodeSpec> carried;
        carried.reserve(remaining.size());
        std::vector<Renamed> renamed;
        const bool may_rename = choose_ && node.is_properties();
        for (const SubnodeEntry& entry : remaining) {
            path_.push_back(entry.nid);
            auto done = carry(entry, may_rename, remaining, carried, renamed, level);
            path_.pop_back();
            KV_TRY(done);
        }
        if (!renamed.empty()) rewrite_object_references(*node.properties(), renamed);

        if (auto* props = node.properties()) {
            KV_TRY(set_message_size(*props, carried));
        }
        return encode_logical_node(LogicalObject{std::move(carried), std::move(node)});
    }

    // One carried subnode of a decoded node, re-encoded or raw, under the
    // NID the caller chooses when `may_rename`.
    WriterStatus carry(const SubnodeEntry& entry, bool may_rename, const SubnodeMap& remaining,
                       std::vector<SubnodeSpec>& carried, std::vector<Renamed>& renamed, uint32_t level) {
        NodeId nid = entry.nid;
        if (may_rename) {
            KV_TRY_ASSIGN(const auto chosen, choose_(path_));
            if (chosen != entry.nid) {
                const bool taken =
                    remaining.find(chosen) != nullptr ||
                    std::any_of(renamed.begin(), renamed.end(), [&](const Renamed& r) { return r.to == chosen; });
                if (taken) {
                    return std::unexpected(WriterError::invalid_input(
                        fmt::format("subnode 0x{:X} renamed to 0x{:X}, which another subnode has", entry.nid, chosen)));
                }
                renamed.push_back(Renamed{entry.nid, chosen});
                nid = chosen;
            }
        }
        auto data = collector_.data_of(entry);
        if (!data) return std::unexpected(WriterError(std::move(data).error()));
        auto own = collector_.children_of(entry, level + 1);
        if (!own) return std::unexpected(WriterError(std::move(own).error()));
        if (!passes_heap_test(ctx_.file, **data)) {
            // A plain stream (attachment data, say) travels as it is,
            // holding the blocks it shares with every other subnode of
            // the message that names the same stored stream.
            KV_TRY_ASSIGN(auto raw, raw_subnode(nid, std::move(*data), *own, level + 1));
            carried.push_back(std::move(raw));
            return {};
        }
        KV_TRY_ASSIGN(EncodedNode encoded, reencode(Blocks(**data), *own, level + 1));
        carried.emplace_back(nid, std::move(encoded.data), std::move(encoded.subnodes));
        return {};
    }

    WriterStatus renumber(LogicalNode& node) {
        if (auto* props = node.properties()) {
            for (LogicalProperty& p : *props) {
                if (!is_named_property_id(p.prop_id)) continue;
                KV_TRY_ASSIGN(p.prop_id, remap_(p.prop_id));
            }
            add_derived_properties(*props);
            return {};
        }
        for (uint32_t& tag : node.table()->columns) {
            KV_TRY_ASSIGN(tag, remap_column_tag(tag, remap_));
        }
        return {};
    }

    // PidTagMessageSize (PT_LONG) becomes the byte total of the node's final
    // encoding. The trial encodes the list alone, under the counter the final
    // encoding will use, and adds the carried subnodes as they are: the same
    // total as encoding the whole object, without copying the subnodes.
    WriterStatus set_message_size(std::vector<LogicalProperty>& props, const std::vector<SubnodeSpec>& carried) {
        auto size = std::find_if(props.begin(), props.end(), [](const LogicalProperty& p) {
            return p.prop_id == kPidTagMessageSize && p.prop_type == kPtLong;
        });
        if (size == props.end()) return {};
        uint32_t counter = first_new_subnode_index(carried);
        KV_TRY_ASSIGN(const EncodedNode trial, write_property_context(props, counter));
        const uint64_t total = measure_encoded_size({}, carried) + measure_encoded_size(trial.data, trial.subnodes);
        if (total > kMessageSizeLimit) {
            return std::unexpected(WriterError::copy("message larger than 4 GiB (PR_MESSAGE_SIZE is 32 bits)"));
        }
        size->value = u32_le_bytes(static_cast<uint32_t>(total));
        return {};
    }

    // Neither a property nor a table context: the blocks and the whole
    // subnode tree as they are, re-cut where a block exceeds what the writer
    // takes.
    WriterResult<EncodedNode> copy_raw(Blocks blocks, const SubnodeMap& subnodes, uint32_t level) {
        auto specs = collect_subnode_records<SubnodeSpec>(collector_, subnodes, level);
        if (!specs) return std::unexpected(WriterError(std::move(specs).error()));
        recut_subnode_data(*specs);
        EncodedNode out;
        out.data = recut_data_chunks(std::move(blocks));
        out.subnodes = std::move(*specs);
        return out;
    }

    // A subnode whose data is no heap, with its subnode tree as it is.
    WriterResult<SubnodeSpec> raw_subnode(NodeId nid, SharedDataBlocks blocks, const SubnodeMap& subnodes,
                                          uint32_t level) {
        auto specs = collect_subnode_records<SubnodeSpec>(collector_, subnodes, level);
        if (!specs) return std::unexpected(WriterError(std::move(specs).error()));
        recut_subnode_data(*specs);
        SharedDataChunks data(std::move(blocks));
        if (!chunks_fit_written_blocks(data.chunks())) data = recut_data_chunks(std::move(data).take());
        return SubnodeSpec(nid, std::move(data), std::move(*specs));
    }

    const ReadContext& ctx_;
    const NamedIdRemap& remap_;
    const SubnodeNidChoice& choose_;
    std::vector<NodeId> path_;  // source NIDs from the message's map to the subnode being carried
    FileSubnodeSource source_;
    SubnodeCollector collector_;
};

WriterResult<EncodedNode> reencode_under(const SubnodeBudget& budget, const ReadContext& ctx,
                                         std::vector<std::vector<uint8_t>> blocks, const SubnodeMap& subnodes,
                                         const NamedIdRemap& remap, const SubnodeNidChoice& choose) {
    Reencoder reencoder(ctx, remap, choose, budget);
    return reencoder.run(std::move(blocks), subnodes, 1);
}

}  // namespace

[[nodiscard]] WriterResult<EncodedNode> reencode_message(const ReadContext& ctx,
                                                         std::vector<std::vector<uint8_t>> blocks,
                                                         const SubnodeMap& subnodes, const NamedIdRemap& remap,
                                                         const SubnodeNidChoice& choose) {
    return reencode_under(SubnodeBudget(ctx.file), ctx, std::move(blocks), subnodes, remap, choose);
}

[[nodiscard]] WriterStatus check_message_reencodes(const ReadContext& ctx, std::vector<std::vector<uint8_t>> blocks,
                                                   const SubnodeMap& subnodes, const NamedIdRemap& remap,
                                                   const SubnodeBudget& budget) {
    KV_TRY(reencode_under(budget, ctx, std::move(blocks), subnodes, remap, {}));
    return {};
}

}  // namespace kelvane
