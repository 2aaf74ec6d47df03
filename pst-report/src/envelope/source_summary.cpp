/*
 * Summarizes one PST source: its hash, size, store name and folder tree, and its counts of
 * messages, attachments and attachment bytes. summarize_source opens a path and runs
 * SourceSummarySteps over it, a walk of the node map in NID order that can also be fed counts made
 * elsewhere through reach and take, and that ends with finish. summarize_opened_source makes the
 * same walk over a file that is already open, using the records a run kept. Both stop at the first
 * message that fails and keep the counts gathered so far, so they agree on damaged files as well.
 */
#include "kelvane/pst-report/source_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect_report.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"

namespace kelvane {
namespace {

// Whatever the summary already holds is kept; the flag and the error are all that change.
SourceSummary failed(SourceSummary s, std::string_view code, std::string message) {
    s.readable = false;
    s.error = make_report_message(code, std::move(message));
    return s;
}

SourceSummary failed(SourceSummary s, const FormatError& e) { return failed(std::move(s), format_error_code(e), e.to_string()); }

// The store's name and folders, as the summary shows them.
void fill_store(SourceSummary& s, const MessageStore& store) {
    s.store_name = store.display_name;
    s.folders = build_folder_summaries(store.folders);
    // Counts the tree below the top folder; the top folder itself is not included.
    s.folder_count = count_folder_summaries(s.folders);
    s.top_folder = build_folder_summary(store.ipm_subtree);
}

// The bytes of one attachment's data (0 when it holds none as binary), or
// the failure to report.
std::expected<uint64_t, ReportMessage> attachment_bytes(const ReadContext& ctx, const SubnodeEntry& attachment,
                                                        NodeId message) {
    // Format errors are wrapped in WriterError first, so each of the three reads reports its code
    // and text by the same path.
    auto fail = [&](const WriterError& e) {
        return std::unexpected(make_report_message(
            e.code(), fmt::format("attachment 0x{:X} of message 0x{:X}: {}", attachment.nid, message,
                                              e.to_string())));
    };
    std::vector<std::vector<uint8_t>> blocks;
    // A block ID of 0 means the node has no data, which leaves blocks empty and is not a failure
    // in itself.
    if (attachment.bid_data != 0) {
        auto read = read_data_tree_blocks(ctx.file, attachment.bid_data);
        if (!read) return fail(WriterError(std::move(read).error()));
        blocks = std::move(*read);
    }
    SubnodeMap subnodes;
    if (attachment.bid_sub != 0) {
        auto read = read_subnode_tree(ctx.file, attachment.bid_sub);
        if (!read) return fail(WriterError(std::move(read).error()));
        subnodes = std::move(*read);
    }
    auto node = read_logical_node_to_copy(ctx, std::move(blocks), subnodes);
    if (!node) return fail(node.error());
    const LogicalNode::Properties* props = node->node.properties();
    if (!props) {
        return std::unexpected(make_report_message(
            error_spec(kWriterErrorTable, WriterErrorKind::Copy).code,
            fmt::format("attachment 0x{:X} of message 0x{:X} is a table, not a property context", attachment.nid,
                        message)));
    }
    for (const LogicalProperty& p : *props) {
        // The type is compared as well as the ID, because an attached message keeps its content
        // under the same property ID with another type. Such an attachment falls through to 0
        // bytes and is still counted as an attachment.
        if (p.prop_id == kPidTagAttachDataBinary && p.prop_type == kPtBinary) return p.value.size();
    }
    return 0;
}

}  // namespace

FolderSummary build_folder_summary(const CheckedFolder& folder) {
    return FolderSummary{folder.name, folder.content_count, folder.unread_count,
                         build_folder_summaries(folder.children)};
}

std::vector<FolderSummary> build_folder_summaries(const std::vector<CheckedFolder>& folders) {
    std::vector<FolderSummary> out;
    out.reserve(folders.size());
    for (const CheckedFolder& f : folders) out.push_back(build_folder_summary(f));
    return out;
}

uint64_t count_folder_summaries(const std::vector<FolderSummary>& folders) {
    uint64_t n = 0;
    // Each folder adds itself and its whole subtree: A with children x, y and z beside an empty B
    // gives (1 + 3) + 1 = 5.
    for (const FolderSummary& f : folders) n += 1 + count_folder_summaries(f.folders);
    return n;
}

SourceSummarySteps::SourceSummarySteps(const std::string& path, std::string sha256, uint64_t size, PstSource source,
                                       const ReaderLimits& limits) {
    append_utf8_lossy(summary_.path, path);
    summary_.sha256 = std::move(sha256);
    summary_.size_bytes = size;
    auto opened = open_pst(std::move(source), limits);
    if (!opened) {
        summary_ = failed(std::move(summary_), opened.error());
        return;
    }
    // The file is stored before the store is read, since the store and the later walk both read
    // from file_.
    file_.emplace(std::move(*opened));
    auto store = open_message_store(*file_);
    if (!store) {
        summary_ = failed(std::move(summary_), store.error());
        return;
    }
    fill_store(summary_, *store);
    // Cleared last, after both opens succeeded. reach and finish dereference file_ only while
    // done_ is clear.
    done_ = false;
}

// Moves the walk up to nid, counting the messages before it on the way, and leaves next_ on the
// node it returns. With messages 0x200024, 0x200044 and 0x200064, reach(0x200064) counts the first
// two and returns the third. It returns null after a failure, at the end of the map, or when nid
// is no message ahead of the walk, so callers ask in ascending order.
const NodeEntry* SourceSummarySteps::reach(NodeId nid) {
    if (done_) return nullptr;
    const NodeMap& nodes = file_->node_map;
    for (; !done_ && next_ < nodes.size(); ++next_) {
        const NodeEntry& node = nodes[next_];
        if (nid::type_of(node.nid) != nid::kTypeNormalMessage) continue;
        if (node.nid >= nid) return node.nid == nid ? &node : nullptr;
        take_here(node);
    }
    return nullptr;
}

// Belongs right after a reach that returned a node. Stepping next_ past that node keeps finish
// from counting the same message again.
void SourceSummarySteps::take(const SourceSummary& counted) {
    add(counted);
    ++next_;
}

void SourceSummarySteps::take_here(const NodeEntry& node) {
    SourceSummary counted;
    // The returned flag can be dropped because a failure also leaves an error in counted, which
    // add looks at.
    summarize_message_attachments(*file_, node, counted);
    add(counted);
}

void SourceSummarySteps::add(const SourceSummary& counted) {
    // The message is counted even when its attachments failed, as is whatever was added up before
    // the failure.
    ++summary_.message_count;
    summary_.attachment_count += counted.attachment_count;
    summary_.attachment_bytes += counted.attachment_bytes;
    if (counted.error) {
        summary_.readable = false;
        summary_.error = counted.error;
        done_ = true;
    }
}

// Counts the messages still ahead of the walk and hands the summary out by move, so the object is
// spent afterwards. readable becomes true only here, when the walk reached the end without an
// error.
SourceSummary SourceSummarySteps::finish() && {
    if (!done_) {
        const NodeMap& nodes = file_->node_map;
        for (; !done_ && next_ < nodes.size(); ++next_) {
            if (nid::type_of(nodes[next_].nid) == nid::kTypeNormalMessage) take_here(nodes[next_]);
        }
        if (!done_) summary_.readable = true;
    }
    file_.reset();
    return std::move(summary_);
}

SourceSummary summarize_source(const std::string& path, const ReaderLimits& limits, std::string_view proven_sha256) {
    SourceSummary s;
    append_utf8_lossy(s.path, path);

    auto input = open_input_file(path);
    if (!input) return failed(std::move(s), kCodeUnreadableInput, "cannot read: " + display_io_error(input.error()));
    std::string sha256(proven_sha256);
    // A hash passed in is used as it is and saves reading the whole file once more.
    if (sha256.empty()) {
        auto digest = hash_file_sha256(*input);
        if (!digest) return failed(std::move(s), kCodeUnreadableInput, "cannot read: " + digest.error().to_string());
        sha256 = std::move(*digest);
    }
    // Read before the call below, where input is moved into the source; among the arguments of one
    // call the order of evaluation is not fixed.
    const uint64_t size = input->size();
    return SourceSummarySteps(path, std::move(sha256), size, make_file_source(std::move(*input)), limits).finish();
}

// Adds one message's attachments to s and returns false with s.error set on the first failure.
// message_count is left to the caller.
bool summarize_message_attachments(const ReadContext& ctx, const NodeEntry& node, SourceSummary& s) {
    if (node.bid_sub == 0) return true;
    auto subnodes = read_subnode_tree(ctx.file, node.bid_sub);
    if (!subnodes) {
        const FormatError& e = subnodes.error();
        s = failed(std::move(s), format_error_code(e), fmt::format("message 0x{:X}: {}", node.nid, e.to_string()));
        return false;
    }
    for (const SubnodeEntry& sub : *subnodes) {
        if (nid::type_of(sub.nid) != nid::kTypeAttachment) continue;
        // Counted before its data is read, so an attachment that fails is in the count but adds no
        // bytes.
        ++s.attachment_count;
        auto bytes = attachment_bytes(ctx, sub, node.nid);
        if (!bytes) {
            s.readable = false;
            s.error = std::move(bytes).error();
            return false;
        }
        s.attachment_bytes += *bytes;
    }
    return true;
}

// No value means "not counted": no such message, a read failure, or more attachments than the
// record can hold. The later walk then reads the message itself and reports the error in its
// place.
std::optional<MessageAttachmentCount> count_message_attachments(const ReadContext& ctx, NodeId nid) {
    const NodeEntry* node = find_node(ctx.file, nid);
    if (!node || nid::type_of(nid) != nid::kTypeNormalMessage) return std::nullopt;
    SourceSummary counted;
    if (!summarize_message_attachments(ctx, *node, counted)) return std::nullopt;
    if (counted.attachment_count > UINT32_MAX) return std::nullopt;  // left to the summary itself
    return MessageAttachmentCount{nid, static_cast<uint32_t>(counted.attachment_count), counted.attachment_bytes};
}

// Keeps the count only if it added no block to trees.reads beyond those already listed and caused
// no new miss. With reads {10, 20}, a count that adds 20 again stands and one that adds 30 is
// dropped. Either way reads and missed are put back as they were.
std::optional<MessageAttachmentCount> count_message_attachments_beside(const ReadContext& ctx, NodeId nid,
                                                                     ReadAheadTrees& trees) {
    const std::size_t asked = trees.reads.size();
    const bool missed = trees.missed;
    std::optional<MessageAttachmentCount> counted = count_message_attachments(ctx, nid);
    // Taken after the count, because growing the vector can move its storage.
    const auto read_before = std::span<const BlockId>(trees.reads.data(), asked);
    for (std::size_t k = asked; k < trees.reads.size() && counted; ++k) {
        if (std::find(read_before.begin(), read_before.end(), trees.reads[k]) == read_before.end()) counted.reset();
    }
    if (trees.missed && !missed) counted.reset();
    trees.reads.resize(asked);
    trees.missed = missed;
    return counted;
}

void MessageAttachmentRecords::keep(const MessageAttachmentCount& count) {
    // The lock lets several threads record at once, so the records arrive in no set order and are
    // sorted before use.
    const std::lock_guard lock(mutex_);
    counts_.push_back(count);
}

SourceSummary summarize_opened_source(const std::string& path, uint64_t size_bytes, std::string_view sha256,
                                      const ReadContext& ctx, const MessageStore& store,
                                      MessageAttachmentRecords&& records) {
    SourceSummary s;
    append_utf8_lossy(s.path, path);
    s.sha256 = std::string(sha256);
    s.size_bytes = size_bytes;
    fill_store(s, store);

    // Takes the records without locking the mutex, so each keep must have finished by then.
    std::vector<MessageAttachmentCount> taken = std::move(records.counts_);
    const auto by_nid = [](const MessageAttachmentCount& a, const MessageAttachmentCount& b) { return a.nid < b.nid; };
    std::sort(taken.begin(), taken.end(), by_nid);
    // A message a run recorded more than once was counted the same each
    // time: it is added once.
    const auto same_nid = [](const MessageAttachmentCount& a, const MessageAttachmentCount& b) { return a.nid == b.nid; };
    // std::unique drops neighbours only, which is why the sort comes first.
    taken.erase(std::unique(taken.begin(), taken.end(), same_nid), taken.end());
    auto next = taken.begin();
    for (const NodeEntry& node : ctx.file.node_map) {
        if (nid::type_of(node.nid) != nid::kTypeNormalMessage) continue;
        ++s.message_count;
        // The node map ascends by NID, so the records are met in their order.
        while (next != taken.end() && next->nid < node.nid) ++next;
        if (next != taken.end() && next->nid == node.nid) {
            s.attachment_count += next->attachments;
            s.attachment_bytes += next->bytes;
            continue;
        }
        // Messages without a record are read here. Failed ones have none either, so the first
        // error in node order is the one returned.
        if (!summarize_message_attachments(ctx, node, s)) return s;
    }
    s.readable = true;
    return s;
}

}  // namespace kelvane
