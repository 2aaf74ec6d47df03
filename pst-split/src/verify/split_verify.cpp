#include "kelvane/pst-split/split_verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/folder_visit.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

void update_u64(Sha256& state, uint64_t v) {
    std::array<uint8_t, 8> bytes{};
    store_u64_le(bytes.data(), v);
    state.update(bytes);
}

void update_u32(Sha256& state, uint32_t v) {
    std::array<uint8_t, 4> bytes{};
    store_u32_le(bytes.data(), v);
    state.update(bytes);
}

SplitError reconcile(std::string text) { return SplitError::reconcile(std::move(text)); }

std::vector<NodeId> sorted_tree_nids(const MailboxFolder& root) {
    std::vector<NodeId> nids;
    for (const MessageSummary* m : folder_visit::tree_messages(root)) nids.push_back(m->nid);
    std::sort(nids.begin(), nids.end());
    return nids;
}

FolderSignature signature_at(const MailboxFolder& folder, uint64_t level) {
    internal_check(level < folder_visit::kMaxTreeLevels, "mailbox folder tree deeper than a walk builds");
    FolderSignature signature{folder.name, {}, folder.nid};
    signature.children.reserve(folder.children.size());
    for (const MailboxFolder& child : folder.children) signature.children.push_back(signature_at(child, level + 1));
    return signature;
}

}  // namespace

FolderSignature folder_signature(const MailboxFolder& folder) { return signature_at(folder, 0); }

FormatStatus hash_raw_node(const PstFile& file, Sha256& state, BlockId bid_data, BlockId bid_sub) {
    std::vector<std::vector<uint8_t>> blocks;
    if (bid_data != 0) {
        KV_TRY_ASSIGN(blocks, read_data_tree_blocks(file, bid_data));
    }
    uint64_t length = 0;
    for (const auto& block : blocks) length += block.size();
    update_u64(state, length);
    for (const auto& block : blocks) state.update(block);
    std::vector<std::vector<uint8_t>>().swap(blocks);
    if (bid_sub == 0) {
        update_u64(state, 0);
        return {};
    }
    // Nesting is bounded: the reader proves every subnode structure at most
    // kSubnodeDepthLimit levels deep before it hands a tree out.
    KV_TRY_ASSIGN(const SubnodeMap subnodes, read_subnode_tree(file, bid_sub));
    update_u64(state, subnodes.size());
    for (const SubnodeEntry& entry : subnodes) {
        update_u32(state, entry.nid);
        KV_TRY(hash_raw_node(file, state, entry.bid_data, entry.bid_sub));
    }
    return {};
}

FormatResult<Sha256Digest> raw_message_digest(const PstFile& file, NodeId nid) {
    const NodeEntry* entry = find_node(file, nid);
    if (!entry) return std::unexpected(FormatError::node_not_found(nid, node_label::kMessage));
    Sha256 state;
    state.begin();
    KV_TRY(hash_raw_node(file, state, entry->bid_data, entry->bid_sub));
    return state.end();
}

SplitResult<std::vector<VerifiedPart>> verify_split_parts(const PstFile& source, const Mailbox& mailbox,
                                                          std::span<const PlannedPart> parts,
                                                          std::span<const ReadAt* const> files, uint64_t written,
                                                          const ReaderLimits& limits) {
    if (written != parts.size()) {
        return std::unexpected(reconcile(fmt::format("{} parts written for {} planned", written, parts.size())));
    }
    internal_check(files.size() >= written, "fewer part files than parts written");
    const FolderSignature source_signature = folder_signature(mailbox.root_folder);
    std::unordered_map<NodeId, size_t> placed;  // message -> the part holding it
    std::vector<VerifiedPart> verified;
    verified.reserve(parts.size());

    for (size_t i = 0; i < parts.size(); ++i) {
        const PlannedPart& planned = parts[i];
        auto opened = open_pst(PstSource(*files[i]), limits);
        if (!opened) {
            return std::unexpected(
                reconcile(fmt::format("part {}: cannot be opened: {}", planned.label, opened.error().to_string())));
        }
        const PstFile& part = *opened;
        auto loaded = load_mailbox(part, limits);
        if (!loaded) {
            return std::unexpected(
                reconcile(fmt::format("part {}: not readable as a store: {}", planned.label, loaded.error().to_string())));
        }
        if (folder_signature(loaded->root_folder) != source_signature) {
            return std::unexpected(reconcile(fmt::format("part {}: folder tree differs from the source", planned.label)));
        }
        const std::vector<NodeId> found = sorted_tree_nids(loaded->root_folder);
        std::vector<NodeId> expected = planned.messages;
        std::sort(expected.begin(), expected.end());
        if (found != expected) {
            return std::unexpected(reconcile(
                fmt::format("part {}: holds {} messages, {} planned", planned.label, found.size(), expected.size())));
        }
        for (size_t k = 0; k < found.size(); ++k) {
            const NodeId nid = found[k];
            report_progress(kStageVerify, k + 1, found.size());
            auto in_part = raw_message_digest(part, nid);
            if (!in_part) return std::unexpected(SplitError(std::move(in_part).error()));
            auto in_source = raw_message_digest(source, nid);
            if (!in_source) return std::unexpected(SplitError(std::move(in_source).error()));
            if (*in_part != *in_source) {
                return std::unexpected(
                    reconcile(fmt::format("part {}: message 0x{:X} differs from the source", planned.label, nid)));
            }
            const auto [at, fresh] = placed.emplace(nid, i);
            if (!fresh) {
                return std::unexpected(reconcile(fmt::format("message 0x{:X} is in parts {} and {}", nid,
                                                             parts[at->second].label, planned.label)));
            }
        }
        verified.push_back(VerifiedPart{planned.label, found.size()});
    }

    uint64_t missing = 0;
    NodeId first_missing = 0;
    for (const MessageSummary* m : folder_visit::tree_messages(mailbox.root_folder)) {
        if (placed.contains(m->nid)) continue;
        if (missing++ == 0) first_missing = m->nid;
    }
    if (missing > 0) {
        return std::unexpected(
            reconcile(fmt::format("{} source message(s) in no part (first 0x{:X})", missing, first_missing)));
    }
    return verified;
}

}  // namespace kelvane
