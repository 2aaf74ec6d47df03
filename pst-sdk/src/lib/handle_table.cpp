#include "kelvane/pst-sdk/handle_table.hpp"

#include <atomic>
#include <unordered_map>

#include "kelvane/pst-export/view/message_view.hpp"
#include "kelvane/pst-export/view/overview.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-sdk/fault_point.hpp"

namespace kelvane {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<OpenFileEntry>> files;
};

HandleTable& handle_table() {
    // Destroyed when the library is unloaded or the process ends; files the
    // host never closed are closed then.
    static HandleTable table;
    return table;
}

constinit std::atomic<uint64_t> next_handle{1};

}  // namespace

ReaderLimits viewer_reader_limits() {
    ReaderLimits limits;
    limits.max_btree_entries = 50'000'000;
    limits.max_node_bytes = 536'870'912;
    limits.max_subnodes = 10'000'000;
    limits.max_table_rows = 10'000'000;
    limits.max_btree_depth = 16;
    return limits;
}

std::expected<OpenedHandle, CallResult> open_file_handle(std::string_view path) {
    // The file system would read the path only up to the NUL.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(make_error_result(kStatusUsage, CallError::nul_in_text("path")));
    }
    auto input = open_input_file(std::string(path));
    if (!input) {
        return std::unexpected(make_error_result(
            kStatusFailed, CallError::cannot_open(std::string(path), display_io_error(input.error()))));
    }
    auto viewer = open_viewer(std::move(*input), viewer_reader_limits());
    if (!viewer) return std::unexpected(make_view_error_result(viewer.error()));
    OpenedHandle opened;
    opened.overview_json = overview_json((*viewer)->overview);
    auto entry = std::make_shared<OpenFileEntry>(std::move(*viewer));
    fault_point("open");

    // Only a successful open takes a number.
    opened.handle = next_handle.fetch_add(1);
    HandleTable& table = handle_table();
    std::lock_guard lock(table.mutex);
    table.files.emplace(opened.handle, std::move(entry));
    return opened;
}

std::shared_ptr<OpenFileEntry> lookup_open_file(uint64_t handle) {
    HandleTable& table = handle_table();
    std::lock_guard lock(table.mutex);
    const auto found = table.files.find(handle);
    if (found == table.files.end()) return nullptr;
    return found->second;
}

void close_file_handle(uint64_t handle) {
    std::shared_ptr<OpenFileEntry> removed;
    {
        HandleTable& table = handle_table();
        std::lock_guard lock(table.mutex);
        const auto found = table.files.find(handle);
        if (found == table.files.end()) return;
        removed = std::move(found->second);
        table.files.erase(found);
    }
    fault_point("close");
    // `removed` goes here, outside the table's lock: when no request is
    // running on the file this closes it, without holding up other handles.
}

std::expected<AttachmentData, CallResult> fetch_attachment(uint64_t handle, uint32_t message_nid, uint64_t index) {
    const std::shared_ptr<OpenFileEntry> entry = lookup_open_file(handle);
    if (!entry) return std::unexpected(make_no_handle_result());
    std::lock_guard lock(entry->mutex);
    fault_point("attachment");
    auto attachment = extract_attachment(*entry->file, message_nid, index);
    if (!attachment) return std::unexpected(make_view_error_result(attachment.error()));
    return AttachmentData{std::move(attachment->file_name), std::move(attachment->bytes)};
}

}  // namespace kelvane
