/*
 * Builds an import's report in two steps. An envelope with the run's configuration comes first;
 * once the plan is gathered, its lists become counts, warnings and details. The warnings are made
 * at once, one for each listed skip and each note on an imported entry, while the details go to a
 * writer that produces their JSON when the report is written. The error for a run that imported
 * nothing is only returned, and the caller adds it.
 */
#include "kelvane/pst-import/import_report.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane {
namespace {

// The details of an import report, written from the plan's lists.
struct ImportDetailsWriter final : ReportDetailsWriter {
    ImportDetails details;  // its lists; no sources
    void write(JsonWriter& w) const override { write_import_details_json(w, details); }
};

}  // namespace

Envelope begin_import_report(const std::vector<std::string>& inputs, std::string_view output_text,
                             const ImportOptions& options, bool dry_run) {
    Envelope envelope = new_envelope("import");
    JsonValue input = JsonValue::array();
    // A path need not be valid UTF-8 but the report's text must be, hence the lossy decoding.
    for (const std::string& path : inputs) input.push(JsonValue::string(decode_utf8_lossy(path)));
    JsonValue configuration = JsonValue::object();
    // The key is set only for a dry run; a real run leaves it out instead of setting it to false.
    if (dry_run) configuration.set("dry_run", JsonValue::boolean(true));
    configuration.set("import_time", JsonValue::u64(options.import_time));
    configuration.set("input", std::move(input));
    configuration.set("output", JsonValue::string(std::string(output_text)));
    configuration.set("store_name", JsonValue::string(options.store_name));
    envelope.configuration = std::move(configuration);
    return envelope;
}

std::string skips_unlisted_text(uint64_t unlisted) {
    return fmt::format("{} more inputs skipped; only the first {} skips are listed", unlisted, kImportSkipsListed);
}

std::optional<ReportMessage> nothing_imported_error(const ImportDetails& details, bool dry_run) {
    // Inputs that gave no message and no skip either are not an error.
    if (details.imported.size() > 0 || details.skipped_total() == 0) return std::nullopt;
    return make_report_message(kErrorNothingImported,
                               fmt::format("no input gave a message ({} skipped); {}", details.skipped_total(),
                                           dry_run ? "a real run would write nothing" : "nothing was written"));
}

std::string import_origin_text(const InputOrigin& origin) {
    // The index is shown as stored: path "a.mbox" with index 3 gives "a.mbox #3".
    if (!origin.index) return origin.path;
    return fmt::format("{} #{}", origin.path, *origin.index);
}

void build_import_report(Envelope& envelope, const ImportDetails& details) {
    envelope.counts.input_items = details.imported.size() + details.skipped_total();
    envelope.counts.skipped = details.skipped_total();
    for (const SkippedEntry& s : details.skipped) {
        envelope.warnings.push_back(
            make_report_message(s.code, fmt::format("skipped: {}", s.reason), import_origin_text(s.origin)));
    }
    if (details.skipped_unlisted > 0) {
        envelope.warnings.push_back(make_report_message(kWarningSkipsUnlisted, skips_unlisted_text(details.skipped_unlisted)));
    }
    details.imported.for_each([&](const ImportedEntryView& e) {
        e.for_each_note([&](std::string_view code, std::string_view message) {
            envelope.warnings.push_back(make_report_message(
                code, std::string(message), import_origin_text(InputOrigin{std::string(e.path), e.index})));
        });
    });
    // The details stay packed until the report is written: a JsonValue of
    // them would cost several hundred bytes for every imported message.
    auto writer = std::make_shared<ImportDetailsWriter>();
    // The writer needs lists of its own, because the run clears the plan's imported entries after
    // this call, long before the report is written.
    writer->details.imported = details.imported;
    writer->details.skipped = details.skipped;
    writer->details.skipped_unlisted = details.skipped_unlisted;
    writer->details.folders = details.folders;
    envelope.details = JsonValue();
    envelope.details_writer = std::move(writer);
}

}  // namespace kelvane
