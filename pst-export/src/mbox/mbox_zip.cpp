/*
 * Joins MBOX text to ZIP entries in both directions: a message goes out as chunks of an open
 * streamed entry, and an entry's data comes back as the input of a message splitter.
 */
#include "kelvane/pst-export/mbox/mbox_zip.hpp"

#include "kelvane/pst-format/result.hpp"

namespace kelvane {

std::expected<void, ZipError> write_mbox_zip_message(ZipWriter& writer, ZipStreamEntry& entry,
                                                     const ExportMessage& message, std::string_view mime_text) {
    return write_mbox_message(
        [&](std::string_view piece) { return write_zip_stream_chunk(writer, entry, piece); }, message, mime_text);
}

std::expected<std::unique_ptr<MboxEntrySplit>, ZipError> split_mbox_zip_entry(const ReadAt& file,
                                                                              const ZipEntry& entry,
                                                                              uint64_t message_cap) {
    KV_TRY_ASSIGN(ZipEntryReader stream, open_zip_entry_stream(file, entry));
    auto reader = std::make_shared<ZipEntryReader>(std::move(stream));

    // The callback shares ownership of the reader, so the reader lives as long as the splitter
    // holds the callback. A count of 0 passes through as the end of input.
    return split_mbox_entry(
        [reader](std::span<uint8_t> buffer) -> std::expected<size_t, std::string> {
            auto n = read_zip_entry_stream(*reader, buffer);
            if (!n) return std::unexpected(n.error().to_string());
            return *n;
        },
        message_cap);
}

}  // namespace kelvane
