#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {
namespace {

SplitError reached_twice(NodeId folder) {
    return SplitError::unusable(fmt::format("folder 0x{:X} nested too deeply or reached twice", folder));
}

// A PT_LONG property of exactly 4 bytes.
SplitResult<std::optional<uint32_t>> get_optional_u32(const NodePropertyContext& node, uint16_t prop_id) {
    KV_TRY_ASSIGN(const auto value, get_property_value(node, prop_id, kPtLong));
    if (!value || value->size() != 4) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{read_u32_le(*value, 0)};
}

SplitResult<MessageSummary> summarize_message(const PstFile& file, NodeId nid) {
    KV_TRY_ASSIGN(const auto node, open_node_property_context(file, nid, node_label::kMessage));
    MessageSummary summary;
    summary.nid = nid;
    // Each later time is read only when the earlier ones gave nothing.
    for (const uint16_t prop_id : {kPidTagMessageDeliveryTime, kPidTagClientSubmitTime, kPidTagCreationTime}) {
        KV_TRY_ASSIGN(summary.date, get_optional_systime(node, prop_id));
        if (summary.date) break;
    }
    KV_TRY_ASSIGN(const auto size, get_optional_u32(node, kPidTagMessageSize));
    if (size && static_cast<int32_t>(*size) > 0) summary.size = *size;
    KV_TRY_ASSIGN(const auto flags, get_optional_u32(node, kPidTagMessageFlags));
    summary.read = flags && (*flags & kMsgFlagRead) != 0;
    KV_TRY_ASSIGN(auto subject, get_property_value(node, kPidTagSubject, kPtUnicode));
    if (subject) summary.subject = take_subject_without_marker(std::move(*subject));
    return summary;
}

// The row IDs of a table node, or nothing when the node does not exist.
SplitResult<std::optional<std::vector<NodeId>>> table_row_ids(const FolderWalkState& state, NodeId table_nid) {
    KV_TRY_ASSIGN(const auto table, open_node_table_context(state.file, table_nid, state.limits));
    if (!table) return std::optional<std::vector<NodeId>>{};
    std::vector<NodeId> ids;
    ids.reserve(table->row_count());
    for (const TableRow row : *table) ids.push_back(row.row_id);
    return std::optional<std::vector<NodeId>>{std::move(ids)};
}

bool folder_order(const MailboxFolder& a, const MailboxFolder& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp-like), a proper prefix first.
    const int c = std::string_view(a.name).compare(std::string_view(b.name));
    return c != 0 ? c < 0 : a.nid < b.nid;
}

}  // namespace

std::string strip_subject_marker(std::string_view text) {
    if (text.empty() || text[0] != '\x01') return std::string(text);
    if (text.size() == 1) return std::string();
    // The character after the marker: one scalar value, 1 to 4 bytes of UTF-8.
    const auto lead = static_cast<unsigned char>(text[1]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    length = std::min(length, text.size() - 1);
    return std::string(text.substr(1 + length));
}

std::string take_subject_without_marker(std::vector<uint8_t> raw) {
    std::string decoded = decode_utf16le_lossy(raw);
    std::vector<uint8_t>().swap(raw);
    return strip_subject_marker(decoded);
}

SplitResult<std::optional<uint64_t>> get_optional_systime(const NodePropertyContext& node, uint16_t prop_id) {
    KV_TRY_ASSIGN(const auto value, get_property_value(node, prop_id, kPtSysTime));
    if (!value || value->size() != 8) return std::optional<uint64_t>{};
    uint64_t time = 0;
    for (int i = 7; i >= 0; --i) time = time << 8 | (*value)[i];
    if (time == 0) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{time};
}

SplitResult<MailboxFolder> walk_folder(FolderWalkState& state, NodeId nid, uint64_t depth) {
    if (depth > kMaxFolderDepth) return std::unexpected(reached_twice(nid));
    if (!state.visited_folders.insert(nid).second) return std::unexpected(reached_twice(nid));

    MailboxFolder folder;
    folder.nid = nid;
    folder.is_search_folder = nid::type_of(nid) == nid::kTypeSearchFolder;
    {
        KV_TRY_ASSIGN(const auto node, open_node_property_context(state.file, nid, node_label::kFolder));
        KV_TRY_ASSIGN(const auto name, get_property_value(node, kPidTagDisplayName, kPtUnicode));
        if (name) folder.name = decode_utf16le_lossy(*name);
    }

    if (!folder.is_search_folder) {
        KV_TRY_ASSIGN(const auto rows, table_row_ids(state, nid::contents_table(nid)));
        if (rows) {
            for (const NodeId message : *rows) {
                if (nid::type_of(message) != nid::kTypeNormalMessage) {
                    return std::unexpected(SplitError::unusable(
                        fmt::format("contents table of folder 0x{:X} lists 0x{:X}, not a message", nid, message)));
                }
                const auto [at, fresh] = state.message_folders.emplace(message, nid);
                if (!fresh) return std::unexpected(SplitError::listed_twice(message, at->second, nid));
                KV_TRY_ASSIGN(auto summary, summarize_message(state.file, message));
                folder.messages.push_back(std::move(summary));
            }
        }
    }

    KV_TRY_ASSIGN(const auto subfolders, table_row_ids(state, nid::hierarchy_table(nid)));
    if (subfolders) {
        for (const NodeId child : *subfolders) {
            if (!nid::is_folder(child)) continue;
            KV_TRY_ASSIGN(auto walked, walk_folder(state, child, depth + 1));
            folder.children.push_back(std::move(walked));
        }
    }
    std::sort(folder.children.begin(), folder.children.end(), folder_order);
    return folder;
}

}  // namespace kelvane
