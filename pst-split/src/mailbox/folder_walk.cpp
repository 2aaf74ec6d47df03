#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "mailbox/message_summaries.hpp"

namespace kelvane {
namespace {

SplitError reached_twice(NodeId folder) {
    return SplitError::unusable(fmt::format("folder 0x{:X} nested too deeply or reached twice", folder));
}

// The row IDs of a table node, or nothing when the node does not exist.
[[nodiscard]] SplitResult<std::optional<std::vector<NodeId>>> table_row_ids(FolderWalkState& state,
                                                                           NodeId table_nid) {
    if (auto kept = state.kept_row_ids.find(table_nid); kept != state.kept_row_ids.end()) {
        std::optional<std::vector<NodeId>> ids(std::move(kept->second));
        state.kept_row_ids.erase(kept);
        return ids;
    }
    KV_TRY_ASSIGN(auto ids, open_node_table_row_ids(state.ctx, table_nid));
    return ids;
}

bool folder_order(const MailboxFolder& a, const MailboxFolder& b) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp-like), a proper prefix first.
    const int c = std::string_view(a.name).compare(std::string_view(b.name));
    return c != 0 ? c < 0 : a.nid < b.nid;
}

}  // namespace

SplitResult<MailboxFolder> walk_folder(FolderWalkState& state, NodeId nid, uint64_t depth) {
    if (depth > kMaxFolderDepth) return std::unexpected(reached_twice(nid));
    if (!state.visited_folders.insert(nid).second) return std::unexpected(reached_twice(nid));

    MailboxFolder folder;
    folder.nid = nid;
    folder.is_search_folder = nid::type_of(nid) == nid::kTypeSearchFolder;
    {
        KV_TRY_ASSIGN(const auto node, open_node_property_context(state.ctx.file, nid, node_label::kFolder));
        KV_TRY_ASSIGN(const auto name, get_property_value(node, kPidTagDisplayName, kPtUnicode));
        if (name) folder.name = decode_utf16le_lossy(*name);
    }

    if (!folder.is_search_folder) {
        KV_TRY_ASSIGN(const auto rows, table_row_ids(state, nid::contents_table(nid)));
        if (rows) {
            // Row by row, a row's NID type and its listing are checked before
            // its message is read. The checks come first here, up to the first
            // row that fails them; the messages before that row are read next,
            // and the first of them that fails is the error, else that row's.
            std::optional<SplitError> refused;
            size_t listed = 0;
            // The rows' slots are scattered over the whole map: each is
            // fetched some rows ahead of its insertion.
            constexpr size_t kAhead = 32;
            for (size_t i = 0; i < std::min(kAhead, rows->size()); ++i) state.message_folders.prefetch((*rows)[i]);
            for (; listed < rows->size(); ++listed) {
                if (listed + kAhead < rows->size()) state.message_folders.prefetch((*rows)[listed + kAhead]);
                const NodeId message = (*rows)[listed];
                if (nid::type_of(message) != nid::kTypeNormalMessage) {
                    refused = SplitError::unusable(
                        fmt::format("contents table of folder 0x{:X} lists 0x{:X}, not a message", nid, message));
                    break;
                }
                const auto [at, fresh] = state.message_folders.emplace(message, nid);
                if (!fresh) {
                    refused = SplitError::listed_twice(message, *at, nid);
                    break;
                }
            }
            KV_TRY_ASSIGN(folder.messages,
                          summarize_messages(state, std::span<const NodeId>(rows->data(), listed)));
            if (refused) return std::unexpected(std::move(*refused));
            if (state.take_messages) {
                state.take_messages(folder.nid, folder.messages);
                folder.messages = std::vector<MessageSummary>();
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
