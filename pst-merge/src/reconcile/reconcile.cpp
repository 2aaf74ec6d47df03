#include "kelvane/pst-merge/reconcile.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-merge/digest.hpp"

namespace kelvane {
namespace {

MergeError failed(std::string detail) { return MergeError::reconcile_failed(std::move(detail)); }

using MessageKeys = std::set<std::pair<uint64_t, NodeId>>;

// The first message of the folder's subtree, in tree order (a folder's own
// messages, then each child in turn), that `placed` lacks for input `i` and
// that is not left out on purpose; the left-out ones met on the way are
// counted.
const MessageSummary* first_unplaced(const MailboxFolder& folder, uint64_t i, const MessageKeys& placed,
                                     const MessageKeys& left_out, uint64_t& left_out_count) {
    for (const MessageSummary& m : folder.messages) {
        if (placed.contains({i, m.nid})) continue;
        if (!left_out.contains({i, m.nid})) return &m;
        ++left_out_count;
    }
    for (const MailboxFolder& child : folder.children)
        if (const MessageSummary* m = first_unplaced(child, i, placed, left_out, left_out_count)) return m;
    return nullptr;
}

}  // namespace

void map_messages_to_folders(const MailboxFolder& folder, std::map<NodeId, NodeId>& map) {
    for (const MessageSummary& m : folder.messages) map[m.nid] = folder.nid;
    for (const MailboxFolder& child : folder.children) map_messages_to_folders(child, map);
}

std::optional<NodeId> first_output_message_without_source(const std::map<NodeId, NodeId>& map,
                                                          const std::set<NodeId>& used) {
    for (const auto& [nid, folder] : map)
        if (!used.contains(nid)) return nid;
    return std::nullopt;
}

MergeResult<ReconcileSummary> reconcile_merged_output(std::span<const MergeInput> inputs,
                                                      std::span<const ReconcileEntry> entries, const ReadAt& output,
                                                      const ReaderLimits& limits,
                                                      std::span<const LeftOutMessage> left_out) {
    auto file = open_pst(PstSource(output), limits);
    if (!file) return std::unexpected(failed(fmt::format("output cannot be opened: {}", file.error().to_string())));
    auto names = read_name_to_id_map_strict(*file);
    if (!names) return std::unexpected(failed(fmt::format("output name map: {}", names.error().to_string())));
    auto mailbox = load_mailbox(*file, limits);
    if (!mailbox) {
        return std::unexpected(failed(fmt::format("output not readable as a store: {}", mailbox.error().to_string())));
    }
    std::map<NodeId, NodeId> folders;
    map_messages_to_folders(mailbox->root_folder, folders);

    const NamedPropertyIndex output_names(*names);
    std::vector<NamedPropertyIndex> input_names;
    input_names.reserve(inputs.size());
    for (const MergeInput& input : inputs) input_names.emplace_back(input.names);

    MessageKeys placed;
    std::set<NodeId> used;
    std::set<MessageDigest> seen;
    uint64_t duplicates = 0;
    const uint64_t n = entries.size();
    for (uint64_t k = 0; k < n; ++k) {
        const ReconcileEntry& e = entries[k];
        report_progress(kStageVerify, k + 1, n);
        if (!placed.insert({e.input, e.input_nid}).second) {
            return std::unexpected(failed(fmt::format("input {} message 0x{:X} placed twice", e.input, e.input_nid)));
        }
        if (!used.insert(e.output_nid).second) {
            return std::unexpected(failed(fmt::format("output message 0x{:X} used twice", e.output_nid)));
        }
        const auto found = folders.find(e.output_nid);
        if (found == folders.end()) {
            return std::unexpected(failed(fmt::format("input {} message 0x{:X}: output message 0x{:X} is in no folder",
                                                      e.input, e.input_nid, e.output_nid)));
        }
        if (found->second != e.folder_nid) {
            return std::unexpected(failed(fmt::format("output message 0x{:X} is in folder 0x{:X}, planned 0x{:X}",
                                                      e.output_nid, found->second, e.folder_nid)));
        }
        internal_check(e.input < inputs.size(), "reconcile entry names no input");
        auto input_digest = digest_message(inputs[e.input].file, e.input_nid, input_names[e.input], limits);
        if (!input_digest) return std::unexpected(MergeError(std::move(input_digest).error()));
        auto output_digest = digest_message(*file, e.output_nid, output_names, limits);
        if (!output_digest) return std::unexpected(MergeError(std::move(output_digest).error()));
        const bool seen_before = !seen.insert(*output_digest).second;
        if (*input_digest != *output_digest) {
            return std::unexpected(failed(fmt::format("input {} message 0x{:X} differs in the output (0x{:X})", e.input,
                                                      e.input_nid, e.output_nid)));
        }
        if (seen_before) ++duplicates;
    }
    MessageKeys planned_out;
    for (const LeftOutMessage& m : left_out) planned_out.insert({m.input, m.nid});
    uint64_t left_out_count = 0;
    for (uint64_t i = 0; i < inputs.size(); ++i) {
        if (const MessageSummary* m =
                first_unplaced(inputs[i].mailbox.root_folder, i, placed, planned_out, left_out_count)) {
            return std::unexpected(failed(
                fmt::format("input {} ({}) message 0x{:X} is not in the output", i, inputs[i].label, m->nid)));
        }
    }
    if (auto stray = first_output_message_without_source(folders, used)) {
        return std::unexpected(failed(fmt::format("output message 0x{:X} comes from no input", *stray)));
    }
    return ReconcileSummary{n, duplicates, left_out_count};
}

}  // namespace kelvane
