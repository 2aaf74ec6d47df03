// The read-back of a written export archive: every entry listed from the
// central directory, read (size and CRC-32 checked), parsed again and
// compared with what was written.
#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "kelvane/pst-export/mbox/mbox_zip.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-export/zip/zip_reader.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"

namespace kelvane {
namespace {

// The limits a .msg entry is read back under.
constexpr MsgReadLimits kReadBackMsgLimits{0x40000000, 200000, 32};

ExportError failed(std::string text) { return ExportError::verification_failed(std::move(text)); }

std::expected<void, ExportError> verify_msg_entry(const ReadAt& archive, const ZipEntry& entry,
                                                  ExportExpectations& expectations) {
    const auto found = expectations.msg_digests.find(entry.name);
    if (found == expectations.msg_digests.end()) return std::unexpected(failed(fmt::format("unexpected entry {}", entry.name)));
    const auto [nid, digest] = found->second;
    expectations.msg_digests.erase(found);
    auto data = read_zip_entry_data(archive, entry);
    if (!data) return std::unexpected(failed(data.error().to_string()));
    auto model = read_msg(*data, kReadBackMsgLimits);
    if (!model) {
        return std::unexpected(failed(fmt::format("{} (message 0x{:X}): {}", entry.name, nid, model.error().to_string())));
    }
    if (digest_msg_model(*model) != digest) {
        return std::unexpected(
            failed(fmt::format("{} (message 0x{:X}): the .msg read back differs from what was written", entry.name, nid)));
    }
    return {};
}

// Reads an EML or ".mbox" entry message by message and compares each with
// its record as it comes, so that no more than one message of the entry is
// held at a time, however large the folder. The texts are those of reading
// the whole entry first: a read error ends it at once; a different number of
// messages is reported before any difference found in a message (the split
// then goes on to the end only to count); otherwise the first message that
// differs from its record.
std::expected<uint64_t, ExportError> verify_eml_entry(const ReadAt& archive, const ZipEntry& entry,
                                                      ExportFormat format, ExportExpectations& expectations) {
    const auto found = expectations.records.find(entry.name);
    if (found == expectations.records.end()) return std::unexpected(failed(fmt::format("unexpected entry {}", entry.name)));
    const std::vector<std::pair<NodeId, ReadBackRecord>> records = std::move(found->second);
    expectations.records.erase(found);

    uint64_t read = 0;
    std::optional<ExportError> difference;
    const auto compare = [&](std::string_view bytes) {
        const uint64_t i = read++;
        if (difference || i >= records.size()) return;
        auto parsed = check_eml_read_back(bytes);
        if (!parsed) {
            difference = failed(fmt::format("{} #{}: {}", entry.name, i + 1, parsed.error()));
            return;
        }
        const auto& [nid, expected] = records[i];
        if (!equal_read_back_records(expected, *parsed)) {
            difference = failed(fmt::format("{} #{} (message 0x{:X}): {} differ from the PST", entry.name, i + 1, nid,
                                            diff_read_back_fields(expected, *parsed)));
        }
    };
    if (format == ExportFormat::eml) {
        auto data = read_zip_entry_data(archive, entry);
        if (!data) return std::unexpected(failed(data.error().to_string()));
        compare(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } else {
        auto split = split_mbox_zip_entry(archive, entry);
        if (!split) return std::unexpected(failed(split.error().to_string()));
        while (auto item = (*split)->next()) {
            auto taken = take_mbox_message(std::move(*item));
            if (!taken) return std::unexpected(failed(fmt::format("{}: {}", entry.name, taken.error())));
            compare(taken->bytes);
        }
    }
    if (read != records.size()) {
        return std::unexpected(failed(fmt::format("{}: {} messages read back, {} written", entry.name, read, records.size())));
    }
    if (difference) return std::unexpected(std::move(*difference));
    return records.size();
}

}  // namespace

std::expected<void, ExportError> verify_export_archive(const ReadAt& archive, ExportFormat format,
                                                       ExportExpectations expectations, uint64_t exported) {
    auto entries = read_zip_archive(archive);
    if (!entries) return std::unexpected(failed(fmt::format("archive unreadable: {}", entries.error().to_string())));
    uint64_t verified = 0;
    for (const ZipEntry& entry : *entries) {
        if (entry.is_directory) continue;
        report_progress(kStageVerify, verified + 1, exported);
        if (format == ExportFormat::msg) {
            if (auto done = verify_msg_entry(archive, entry, expectations); !done) return done;
            ++verified;
            continue;
        }
        KV_TRY_ASSIGN(const auto read_back, verify_eml_entry(archive, entry, format, expectations));
        verified += read_back;
    }
    if (verified != exported) return std::unexpected(failed(fmt::format("{} messages read back, {} exported", verified, exported)));
    return {};
}

}  // namespace kelvane
