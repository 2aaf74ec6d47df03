#pragma once
// MBOX entries in the export archive: framed messages written into a
// streamed ZIP entry, and an entry split back through its inflating stream.
#include <expected>
#include <memory>
#include <string_view>

#include "kelvane/pst-export/mbox/mbox_entry.hpp"
#include "kelvane/pst-export/zip/zip_reader.hpp"
#include "kelvane/pst-export/zip/zip_writer.hpp"

namespace kelvane {

// Writes one framed message (envelope line, quoted MIME text, CR LF) into
// the open streamed entry as three chunks.
[[nodiscard]] std::expected<void, ZipError> write_mbox_zip_message(ZipWriter& writer, ZipStreamEntry& entry,
                                                                   const ExportMessage& message,
                                                                   std::string_view mime_text);

// The messages of an archive's ".mbox" entry, read through its stream (an
// inflate or read failure is the last item, with the ZIP error's text).
// `file` must outlive the split.
[[nodiscard]] std::expected<std::unique_ptr<MboxEntrySplit>, ZipError> split_mbox_zip_entry(
    const ReadAt& file, const ZipEntry& entry, uint64_t message_cap = kMboxMessageCap);

}  // namespace kelvane
