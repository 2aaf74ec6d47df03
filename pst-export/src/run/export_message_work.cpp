/*
 * Reads one message and converts it to the run's format, gathering the output, the notes and the
 * read-back data in one ConvertedExportMessage. convert_export_message reads and names the
 * message, then either hands over to convert_msg or writes the MIME text itself. Failures travel
 * as data: not_exported turns them into a note, so the caller has to test too_large and exported.
 * The name is set before any note is raised, since notes carry it as their item.
 */
#include "run/export_message_work.hpp"

#include <fmt/format.h>

#include <expected>
#include <string_view>

#include "kelvane/pst-export/mbox/mbox_entry.hpp"
#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-export/mime/mime_date.hpp"
#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "kelvane/pst-export/msg/msg_model_builder.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"

namespace kelvane {
namespace {

// The stored bytes of a message's blocks held between its read and its .msg
// model, which reads the same blocks again: up to this much a message, the
// rest read from the file a second time.
constexpr uint64_t kMsgHeldBytes = 4ull << 20;

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Needs out.name set already. Earlier notes are dropped so that the failure note stands alone; a
// load_check already taken stays.
void not_exported(ConvertedExportMessage& out, NodeId nid, const std::string& error_text) {
    out.exported = false;
    out.notes.clear();
    out.notes.push_back(ExportReportNote{kNoteMessageNotExported,
                                         fmt::format("message 0x{:X} not exported: {}", nid, error_text), out.name});
}

void convert_msg(const ExportMessageWork& work, NodeId nid, ConvertedExportMessage& out) {
    auto model = build_msg_model(ReadContext(work.file, work.options.limits), *work.names, nid, work.name_index);
    if (!model) return not_exported(out, nid, model.error().to_string());
    auto bytes = write_msg(model->message);
    if (!bytes) return not_exported(out, nid, bytes.error().to_string());
    // Values left out do not stop the export: one gives "1 named property without a name...",
    // three give "3 named properties...".
    if (const uint64_t n = model->dropped_named_values; n > 0) {
        out.notes.push_back(ExportReportNote{
            kNoteNamedPropertiesLeftOut,
            fmt::format("{} named propert{} without a name in the store left out", n, n == 1 ? "y" : "ies"), out.name});
    }
    // Taken from the model rather than from the written bytes, so it stands for what was meant to
    // be written.
    out.digest = digest_msg_model(model->message);
    out.entry = prepare_zip_entry(*bytes);
    out.exported = true;
}

}  // namespace

uint64_t export_message_content_bytes(const ExportMessage& message) {
    uint64_t n = 0;
    if (message.body) n += message.body->size();
    if (message.html) n += message.html->bytes.size();
    if (message.rtf) n += message.rtf->size();
    for (const ExportAttachment& a : message.attachments) n += a.data.size();
    return n;
}

uint64_t ConvertedExportMessage::held_bytes() const {
    uint64_t n = entry.bytes.size() + name.size();
    for (const std::string& piece : mbox_pieces) n += piece.size();
    for (const ExportReportNote& note : notes) n += note.message.size() + note.item.size();
    return n;
}

ConvertedExportMessage convert_export_message(const ExportMessageWork& work, const ExportFolder& folder,
                                              uint64_t index, NodeId nid,
                                              const std::string& mbox_entry_name,
                                              std::optional<uint64_t> size_limit) {
    const ExportFormat format = work.options.format;
    MessageNamingContext context;
    if (format == ExportFormat::mbox) context.mbox_entry_name = mbox_entry_name;
    context.index = index;
    context.folder = &folder;
    context.extension = format == ExportFormat::msg ? "msg" : "eml";

    ConvertedExportMessage out;
    // For "msg" the model reads the message's blocks again: they come from
    // what the read took from the file, proven again as they are taken.
    std::optional<HeldBlocks> held;
    // Lives at function scope so that it still exists when convert_msg reads the blocks again.
    // When a HeldBlocks is already current, no second one is made.
    if (format == ExportFormat::msg && HeldBlocks::current() == nullptr) held.emplace(work.file, nullptr, kMsgHeldBytes);
    std::function<void(const StoreMessage&)> opened;
    if (work.load_checks) {
        // Filled in through a reference while the read is running, so load_check can be set even
        // when the read then fails or the message proves too large.
        opened = [&](const StoreMessage& m) { out.load_check.emplace(work.load_checks->check(m)); };
    }
    auto message = read_export_message(ReadContext(work.file, work.options.limits), nid, nullptr, opened);
    if (!message) {
        // Without a message the subject falls back: index 4 in folder "Inbox" as "eml" gives
        // "Inbox/0005 (no subject).eml".
        out.name = make_message_entry_name(context, nullptr);
        not_exported(out, nid, message.error().to_string());
        return out;
    }
    // A total equal to the limit still passes: with a limit of 10000, 10000 bytes are converted
    // and 10001 are not.
    if (size_limit && export_message_content_bytes(*message) > *size_limit) {
        out.too_large = true;
        return out;
    }
    out.name = make_message_entry_name(context, &*message);
    if (format == ExportFormat::msg) {
        convert_msg(work, nid, out);
        return out;
    }
    for (const ExportNote& n : message->notes) out.notes.push_back(ExportReportNote{n.code, n.message, out.name});
    // A date the EML reader would drop (a client's "no date" of 1601 or
    // 4501) is not written, so the message reads back as it was written.
    if (message->date && !export_mime::mime_date_readable(*message->date)) message->date.reset();
    // The MIME text and the read-back record both come after the date reset, so they describe the
    // same message.
    const std::string mime = export_mime::write_mime_message(*message);
    out.record = build_read_back_record(*message);
    if (format == ExportFormat::eml) {
        out.entry = prepare_zip_entry(as_bytes(mime));
    } else {
        const auto kept = write_mbox_message(
            [&](std::string_view piece) -> std::expected<void, ZipError> {
                // Copied into an owned string, because the piece is only a view and the result
                // outlives this call.
                out.mbox_pieces.emplace_back(piece);
                return {};
            },
            *message, mime);
        (void)kept;
    }
    out.exported = true;
    return out;
}

}  // namespace kelvane
