#pragma once
// The process-wide table of open files. A handle names one OpenFile from the
// kv_open that registered it until kv_close; handles count up from 1 in the
// order of successful opens and are never given out again.
//
// Locking: the table's mutex is held only to insert, look up or remove an
// entry, never while a file is opened, read or searched. Each entry has its
// own mutex, held for the whole of one request on it. The table's mutex is
// always released before an entry's mutex is taken, and never taken while one
// is held. A request holds its own reference to the entry, so kv_close never
// waits: the file is closed when the last reference goes.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-sdk/c_result.hpp"

namespace kelvane {

struct OpenFileEntry {
    explicit OpenFileEntry(std::unique_ptr<OpenFile> f) : file(std::move(f)) {}
    std::mutex mutex;  // held for the whole of one request
    std::unique_ptr<OpenFile> file;
};

// The limits the viewer reads every file with.
[[nodiscard]] ReaderLimits viewer_reader_limits();

struct OpenedHandle {
    uint64_t handle = 0;
    std::string overview_json;
};

// Worker of kv_open: opens the file, builds its viewer state and overview,
// then takes a handle and registers it. A failure (status 1) takes no handle;
// a path that holds a NUL character is refused first (status 2).
[[nodiscard]] std::expected<OpenedHandle, CallResult> open_file_handle(std::string_view path);

// One more reference to the handle's entry, or nullptr.
[[nodiscard]] std::shared_ptr<OpenFileEntry> lookup_open_file(uint64_t handle);

// Worker of kv_close: removes the handle's entry; unknown handles are ignored.
void close_file_handle(uint64_t handle);

struct AttachmentData {
    std::string file_name;
    std::vector<uint8_t> bytes;
};

// Worker of kv_attachment.
[[nodiscard]] std::expected<AttachmentData, CallResult> fetch_attachment(uint64_t handle, uint32_t message_nid,
                                                                         uint64_t index);

}  // namespace kelvane
