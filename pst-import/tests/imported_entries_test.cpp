// The packed list of imported entries read back as the entries put in (by
// index, in order, across chunks and marks, after folders are renamed), and
// the import report written from it: the same bytes as the details built as
// a JSON value.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-import/import_report.hpp"
#include "kelvane/pst-report/envelope.hpp"

namespace kelvane {
namespace {

// Entries of every shape: runs of one MBOX path with indexes, .eml paths of
// their own, notes (none, one, two), empty, long and non-ASCII subjects, a
// subject larger than a chunk, control characters and quotes to escape.
std::vector<ImportedEntry> sample_entries(size_t count) {
    std::vector<ImportedEntry> out;
    const std::vector<std::string> folders = {"/a", "/a/b", "", "/Deleted Items", "/Deleted Items/x", "/Deleted Itemsz"};
    for (size_t i = 0; i < count; ++i) {
        ImportedEntry e;
        if (i % 300 < 200) {
            e.origin = InputOrigin{"in/box" + std::to_string(i / 300) + ".mbox", i % 300 + 1};
        } else {
            e.origin = InputOrigin{"dir/m" + std::to_string(i) + ".eml", std::nullopt};
        }
        e.folder = folders[(i / 7) % folders.size()];
        switch (i % 5) {
            case 0: e.subject = ""; break;
            case 1: e.subject = "Re: \"quoted\" \\ tab\t ctl\x01 \xE2\x82\xAC " + std::to_string(i); break;
            case 2: e.subject = std::string(200 + i % 50, 'x'); break;
            default: e.subject = "Message " + std::to_string(i); break;
        }
        if (i == 1234) e.subject = std::string(70000, 's');  // larger than a chunk
        if (i % 11 == 3) e.notes.push_back(ImportNote{"PST-W102", "no Date header; " + std::to_string(i)});
        if (i % 29 == 4) {
            e.notes.push_back(ImportNote{"PST-W101", "decoding problems"});
            e.notes.push_back(ImportNote{"PST-W104", ""});
        }
        out.push_back(std::move(e));
    }
    return out;
}

TEST(ImportedEntries, ReadBackAsPutInAcrossChunksAndMarks) {
    const std::vector<ImportedEntry> want = sample_entries(5000);
    ImportedEntries packed;
    for (const ImportedEntry& e : want) packed.push_back(e);
    ASSERT_EQ(packed.size(), want.size());
    for (size_t i = 0; i < want.size(); i += 37) ASSERT_EQ(packed[i], want[i]) << i;
    EXPECT_EQ(packed.back(), want.back());
    size_t i = 0;
    for (const ImportedEntry& e : packed) {
        ASSERT_LT(i, want.size());
        ASSERT_EQ(e, want[i]) << i;
        ++i;
    }
    EXPECT_EQ(i, want.size());

    ImportedEntries copy = packed;
    EXPECT_EQ(copy, packed);
    copy.push_back(want.front());
    EXPECT_FALSE(copy == packed);
    ImportedEntries other;
    for (size_t n = 0; n + 1 < want.size(); ++n) other.push_back(want[n]);
    ImportedEntry changed = want.back();
    changed.notes.push_back(ImportNote{"PST-W101", "x"});
    other.push_back(changed);
    EXPECT_FALSE(other == packed);

    packed.clear();
    EXPECT_TRUE(packed.empty());
    EXPECT_EQ(packed.begin(), packed.end());
}

TEST(ImportedEntries, RenamedFoldersApplyToEveryEntryAndToLaterOnes) {
    const std::vector<ImportedEntry> entries = sample_entries(400);
    ImportedEntries packed;
    for (const ImportedEntry& e : entries) packed.push_back(e);
    const auto rename = [](std::string_view f) -> std::optional<std::string> {
        if (f.empty()) return "/a";  // now the same text as an existing folder
        if (f == "/Deleted Items" || f.starts_with("/Deleted Items/")) return "/Deleted Items (2)" + std::string(f.substr(14));
        return std::nullopt;
    };
    packed.rename_folders(rename);
    packed.push_back(ImportedEntry{InputOrigin{"late.eml", std::nullopt}, "/a", "late", {}});
    ASSERT_EQ(packed.size(), entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        ImportedEntry want = entries[i];
        if (auto to = rename(want.folder)) want.folder = *to;
        ASSERT_EQ(packed[i], want) << i;
    }
    EXPECT_EQ(packed.back().folder, "/a");
}

TEST(ImportedEntries, TheReportIsTheSameBytesAsDetailsBuiltAsAValue) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{700}}) {
        ImportDetails details;
        for (const ImportedEntry& e : sample_entries(count)) details.imported.push_back(e);
        push_skipped_input(details, "bad.txt", std::nullopt, kSkipUnsupportedType, "unsupported \"type\"");
        push_skipped_input(details, "in/box0.mbox", 7, kSkipNoHeaderBlock, "no header block");
        details.folders = 4;
        ImportOptions options;
        options.store_name = "Store";
        options.import_time = 133000000000000000;

        Envelope streamed = begin_import_report({"in"}, "out.pst", options, false);
        build_import_report(streamed, details);
        ASSERT_TRUE(streamed.details_writer);
        Envelope valued = streamed;
        valued.details_writer.reset();
        valued.details = import_details_json(details);
        EXPECT_EQ(write_report_json(settle_report_status(streamed)), write_report_json(settle_report_status(valued)))
            << count;
        size_t notes = 0;
        for (const ImportedEntry& e : details.imported) notes += e.notes.size();
        EXPECT_EQ(streamed.warnings.size(), details.skipped.size() + notes);
    }
}

}  // namespace
}  // namespace kelvane
