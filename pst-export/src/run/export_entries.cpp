// The writing loop of an export: every message of every exported folder read,
// converted and written into the archive, with its notes and the record the
// read-back will hold it to.
#include <fmt/format.h>

#include <optional>

#include "kelvane/pst-export/mbox/mbox_zip.hpp"
#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-export/mime/mime_date.hpp"
#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "kelvane/pst-export/msg/msg_model_builder.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"

namespace kelvane {
namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// An I/O error of the output file (a full disk) is the output's I/O error;
// anything else the writer refuses is a failure to write the archive.
ExportError zip_failure(const ZipError& error, const std::string& output_display) {
    if (error.kind() == ZipErrorKind::Io) return ExportError::io(output_display, error.to_string());
    return ExportError::verification_failed(fmt::format("writing the archive: {}", error.to_string()));
}

struct LoopState {
    const ExportOptions& options;
    ZipWriter& writer;
    ExportCounters& counters;
    const PstFile& file;
    std::vector<ExportReportNote>& notes;
    const NameToIdMap* names;
    std::optional<NamedPropertyIndex> name_index;
    ExportExpectations& expectations;
    const std::string& output_display;
};

std::string_view extension_of(ExportFormat format) { return format == ExportFormat::msg ? "msg" : "eml"; }

void note_not_exported(LoopState& s, NodeId nid, const std::string& error_text, std::string item) {
    ++s.counters.skipped;
    s.notes.push_back(ExportReportNote{kNoteMessageNotExported,
                                       fmt::format("message 0x{:X} not exported: {}", nid, error_text),
                                       std::move(item)});
}

std::expected<void, ExportError> export_msg_message(LoopState& s, NodeId nid, const std::string& name) {
    auto model = build_msg_model(s.file, *s.names, nid, s.options.limits, s.name_index ? &*s.name_index : nullptr);
    if (!model) {
        note_not_exported(s, nid, model.error().to_string(), name);
        return {};
    }
    auto bytes = write_msg(model->message);
    if (!bytes) {
        note_not_exported(s, nid, bytes.error().to_string(), name);
        return {};
    }
    if (const uint64_t n = model->dropped_named_values; n > 0) {
        s.notes.push_back(ExportReportNote{kNoteNamedPropertiesLeftOut,
                                           fmt::format("{} named propert{} without a name in the store left out", n,
                                                       n == 1 ? "y" : "ies"),
                                           name});
    }
    s.expectations.msg_digests[name] = {nid, digest_msg_model(model->message)};
    if (auto added = add_zip_entry(s.writer, name, *bytes); !added) {
        return std::unexpected(zip_failure(added.error(), s.output_display));
    }
    ++s.counters.exported;
    return {};
}

// The messages of one folder (`folder` with an empty path: the top level).
std::expected<void, ExportError> export_one_folder(LoopState& s, const ExportFolder& folder, bool top_level,
                                                   const std::string& mbox_entry_name) {
    const ExportFormat format = s.options.format;
    if (folder.message_nids.empty()) {
        if (!top_level && format != ExportFormat::mbox) {
            if (auto added = add_zip_directory_entry(s.writer, folder.path + "/"); !added) {
                return std::unexpected(zip_failure(added.error(), s.output_display));
            }
        }
        return {};
    }
    std::optional<ZipStreamEntry> stream;
    for (uint64_t index = 0; index < folder.message_nids.size(); ++index) {
        const NodeId nid = folder.message_nids[index];
        report_progress(kStageExport, s.counters.exported + 1, s.counters.total);
        MessageNamingContext context;
        if (format == ExportFormat::mbox) context.mbox_entry_name = mbox_entry_name;
        context.index = index;
        context.folder = &folder;
        context.extension = extension_of(format);

        auto message = read_export_message(s.file, nid, s.options.limits);
        if (!message) {
            note_not_exported(s, nid, message.error().to_string(), make_message_entry_name(context, nullptr));
            continue;
        }
        const std::string name = make_message_entry_name(context, &*message);
        if (format == ExportFormat::msg) {
            if (auto done = export_msg_message(s, nid, name); !done) return done;
            continue;
        }
        for (const ExportNote& n : message->notes) s.notes.push_back(ExportReportNote{n.code, n.message, name});
        // A date the EML reader would drop (a client's "no date" of 1601 or
        // 4501) is not written, so the message reads back as it was written.
        if (message->date && !export_mime::mime_date_readable(*message->date)) message->date.reset();
        const std::string mime = export_mime::write_mime_message(*message);
        const std::string& entry = format == ExportFormat::mbox ? mbox_entry_name : name;
        s.expectations.records[entry].emplace_back(nid, build_read_back_record(*message));
        if (format == ExportFormat::eml) {
            if (auto added = add_zip_entry(s.writer, name, as_bytes(mime)); !added) {
                return std::unexpected(zip_failure(added.error(), s.output_display));
            }
        } else {
            if (!stream) {
                auto begun = begin_zip_stream_entry(s.writer, mbox_entry_name);
                if (!begun) return std::unexpected(zip_failure(begun.error(), s.output_display));
                stream.emplace(std::move(*begun));
            }
            if (auto written = write_mbox_zip_message(s.writer, *stream, *message, mime); !written) {
                return std::unexpected(zip_failure(written.error(), s.output_display));
            }
        }
        ++s.counters.exported;
    }
    if (stream) {
        if (auto finished = finish_zip_stream_entry(s.writer, std::move(*stream)); !finished) {
            return std::unexpected(zip_failure(finished.error(), s.output_display));
        }
    }
    return {};
}

}  // namespace

std::expected<void, ExportError> export_folder_messages(const ExportRootMessages& root,
                                                        const std::vector<ExportFolder>& folders,
                                                        const ExportOptions& options, ZipWriter& writer,
                                                        ExportCounters& counters, const PstFile& file,
                                                        std::vector<ExportReportNote>& notes,
                                                        const NameToIdMap* names, ExportExpectations& expectations,
                                                        const std::string& output_display) {
    LoopState s{options, writer, counters, file, notes, names, std::nullopt, expectations, output_display};
    if (names) s.name_index.emplace(*names);
    const ExportFolder top{std::string(), root.message_nids};
    if (auto done = export_one_folder(s, top, true, root.mbox_entry_name); !done) return done;
    for (const ExportFolder& folder : folders) {
        if (auto done = export_one_folder(s, folder, false, folder.path + ".mbox"); !done) return done;
    }
    return {};
}

std::expected<ZipArchiveEnd, ExportError> finish_export_archive(ZipWriter writer, const std::string& output_display) {
    auto end = write_zip_central_directory(std::move(writer));
    if (!end) return std::unexpected(zip_failure(end.error(), output_display));
    return std::move(*end);
}

}  // namespace kelvane
