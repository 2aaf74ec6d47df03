// Every error type of the kit over one table: each kind of each type appears
// once; an own kind's code is its table row's and its text is pinned here; a
// kind that carries a lower error shows that error's code and display.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kelvane/pst-cli/call_error.hpp"
#include "kelvane/pst-dedup/run/dedup_error.hpp"
#include "kelvane/pst-export/run/export_error.hpp"
#include "kelvane/pst-export/view/view_error.hpp"
#include "kelvane/pst-export/zip/zip_error.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-msg/cfb/cfb_error.hpp"
#include "kelvane/pst-msg/msg_error.hpp"
#include "kelvane/pst-repair/run/repair_error.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {
namespace {

// Gives an error's kind as a number, for error types that offer kind() as a method and for those
// that hold it as a plain data member. The requires test is settled at compile time, and the
// branch not taken is never instantiated, so each type needs just one of the two forms. Callers
// use the number as an index into the type's table, so the enumerators must stand in the same
// order as the table's rows.
template <class E>
std::size_t kind_index(const E& error) {
    if constexpr (requires { error.kind(); }) {
        return static_cast<std::size_t>(error.kind());
    } else {
        return static_cast<std::size_t>(error.kind);
    }
}

// One error as the table sees it.
struct Row {
    // Groups the rows in the test. All rows of one type must spell it alike, since another
    // spelling would count as one more type with missing kinds.
    std::string type;
    // A view, not a copy: the table must outlive the row. Its length is the number of kinds the
    // test expects to see.
    std::span<const ErrorSpec> table;
    std::size_t kind = 0;
    std::string code;
    std::string text;
    std::string expected;  // the display; for a carried kind, the carried error's
    // Empty for a row made by own(), and the lower error's code for one made by carried().
    std::string carried_code;
};

// Makes the row of a kind with its own wording. Taking the table as an array reference lets N be
// deduced, so the span knows its length, which a plain pointer would lose. The caller spells out
// the expected display by hand but passes no expected code, because the test reads that from the
// table.
template <class E, std::size_t N>
Row own(const char* type, const ErrorSpec (&table)[N], const E& error, std::string expected) {
    return Row{type, table, kind_index(error), error.code(), error.to_string(), std::move(expected), {}};
}

// Makes the row of a kind that wraps a lower error. Both expectations are asked of the lower error
// itself, so a change to its wording needs no edit here, while an upper type that adds a prefix or
// drops a part of the text fails.
template <class E, std::size_t N, class Lower>
Row carried(const char* type, const ErrorSpec (&table)[N], const E& error, const Lower& lower) {
    return Row{type, table, kind_index(error), error.code(), error.to_string(), lower.to_string(), lower.code()};
}

// A new kind in any of these tables needs a row here, or the count at the end of the test fails.
// Kinds must differ within a type but codes need not: four NdbWriteError kinds share PST-X006 and
// two share PST-X007, each with its own text. Some types put the code in front of their display
// and others show the text alone, so the expected strings follow each type's own form.
std::vector<Row> rows() {
    // One format error placed inside another, so the types that carry it must pass on a nested
    // display whole.
    const FormatError format = FormatError::in_node(0x21, FormatError::block_not_found(0x40));
    // One more than the limit of 173,400 that the expected text names. This error is checked by
    // itself and again as carried by WriterError and SplitError.
    const NdbWriteError ndb = NdbWriteError::too_many_subnodes(173401);
    // Used at two levels: as an own kind of WriterError, and as the lower error that DedupError
    // carries.
    const WriterError writer_copy = WriterError::copy("a table");
    return {
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::block_too_large(9000),
            "PST-X001: block of 9000 bytes exceeds 8176"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::stream_too_large(7), "PST-X002: data stream too large (7)"),
        own("NdbWriteError", kNdbWriteErrorTable, ndb, "PST-X003: 173401 subnodes exceed 173,400"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::invalid_input("x"), "PST-X004: invalid input: x"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::output_too_large(5),
            "PST-X005: output would exceed 5 bytes (in-memory writer limit)"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::target_exists("o.pst"),
            "PST-X006: o.pst exists; refusing to overwrite"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::io("output", "disk full"), "PST-X007: output: disk full"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::output_exists("o.pst"),
            "PST-X006: o.pst already exists; nothing was written"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::dry_run_output_exists("o.pst"),
            "PST-X006: o.pst already exists; a real run would refuse"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::commit_refused("o.pst", "taken"), "PST-X006: o.pst: taken"),
        own("NdbWriteError", kNdbWriteErrorTable, NdbWriteError::read_back_failed("gone"), "PST-X007: gone"),

        carried("WriterError", kWriterErrorTable, WriterError(format), format),
        carried("WriterError", kWriterErrorTable, WriterError(ndb), ndb),
        own("WriterError", kWriterErrorTable, writer_copy, "cannot copy: a table"),

        own("MsgError", kMsgErrorTable, MsgError::not_readable("x"), "PST-Q001: not a readable .msg file: x"),
        own("MsgError", kMsgErrorTable, MsgError::invalid("x"), "PST-Q002: invalid .msg content: x"),
        own("MsgError", kMsgErrorTable, MsgError::limit("x"), "PST-Q003: .msg limit reached: x"),

        own("ViewError", kViewErrorTable, ViewError::cannot_open("bad"), "cannot open this file: bad"),
        own("ViewError", kViewErrorTable, ViewError::no_folder(0x8022), "no folder 0x8022 in this file"),
        own("ViewError", kViewErrorTable, ViewError::no_message(0x200024), "no message 0x200024 in this file"),
        own("ViewError", kViewErrorTable, ViewError::no_attachment(0x2A4, 3), "message 0x2A4 has no attachment 3"),
        own("ViewError", kViewErrorTable, ViewError::unreadable(0x2A4, "why"), "message 0x2A4 cannot be read: why"),

        own("ExportError", kExportErrorTable, ExportError::source_rejected("x"), "source rejected: x"),
        own("ExportError", kExportErrorTable, ExportError::io("a.zip", "disk full"), "a.zip: disk full"),
        own("ExportError", kExportErrorTable, ExportError::verification_failed("x"), "verification failed: x"),
        own("ExportError", kExportErrorTable, ExportError::output_is_source("a.pst"), "a.pst is the source file"),

        own("CallError", kCallErrorTable, CallError::usage("op: bad"), "op: bad"),
        own("CallError", kCallErrorTable, CallError::no_handle(), "no open file has this handle"),
        own("CallError", kCallErrorTable, CallError::cannot_open("a.pst", "gone (os error 2)"), "a.pst: gone (os error 2)"),
        own("CallError", kCallErrorTable, CallError::internal("fault"), "fault"),

        carried("SplitError", kSplitErrorTable, SplitError(format), format),
        own("SplitError", kSplitErrorTable, SplitError::unusable("x"), "source not usable for a split: x"),
        own("SplitError", kSplitErrorTable, SplitError::unlisted({0x200024, 0x200044}),
            "2 message(s) are not listed by any folder (first: 0x200024); repair the file first"),
        own("SplitError", kSplitErrorTable, SplitError::listed_twice(0x24, 0x8022, 0x8042),
            "message 0x24 is listed by folders 0x8022 and 0x8042"),
        own("SplitError", kSplitErrorTable, SplitError::policy("x"), "invalid split policy: x"),
        own("SplitError", kSplitErrorTable, SplitError::reconcile("x"), "reconciliation failed: x"),
        own("SplitError", kSplitErrorTable, SplitError::io("p.pst", "disk full"), "p.pst: disk full"),
        carried("SplitError", kSplitErrorTable, SplitError(ndb), ndb),

        own("MergeError", kMergeErrorTable, MergeError::too_few_inputs(), "at least two input files are needed"),
        own("MergeError", kMergeErrorTable, MergeError::unusable_input("input 2", "bad"), "input 2: bad"),
        own("MergeError", kMergeErrorTable, MergeError::same_file("a", "b"), "b is the same file as a"),
        own("MergeError", kMergeErrorTable, MergeError::same_content("a", "b"), "b has the same content as a"),
        own("MergeError", kMergeErrorTable, MergeError::output_is_input("o"), "output o is one of the inputs"),
        own("MergeError", kMergeErrorTable, MergeError::outside_ipm_subtree(3, "input 1"),
            "input 1: 3 message(s) outside the mailbox folder tree (IPM subtree); not mergeable"),
        own("MergeError", kMergeErrorTable, MergeError::reconcile_failed("x"), "reconciliation failed: x"),
        own("MergeError", kMergeErrorTable, MergeError::output_problem("o", "exists"), "o: exists"),
        carried("MergeError", kMergeErrorTable, MergeError(format), format),

        own("DedupError", kDedupErrorTable, DedupError::source_not_usable("x"), "source not usable: x"),
        own("DedupError", kDedupErrorTable, DedupError::verification_failed("x"), "verification failed: x"),
        own("DedupError", kDedupErrorTable, DedupError::output_is_source("o"), "output o is the source"),
        own("DedupError", kDedupErrorTable, DedupError::io("o", "disk full"), "o: disk full"),
        carried("DedupError", kDedupErrorTable, DedupError(writer_copy), writer_copy),

        own("RepairError", kRepairErrorTable, RepairError::unsupported_damage("x"), "cannot be repaired by this version: x"),
        own("RepairError", kRepairErrorTable, RepairError::verification_failed("x"), "verification failed: x"),
        own("RepairError", kRepairErrorTable, RepairError::output_is_source("o"), "output o is the source"),
        own("RepairError", kRepairErrorTable, RepairError::io("o", "disk full"), "o: disk full"),
    };
}

// Coverage follows from three checks together: each index lies below the table's size, no index
// comes twice within a type, and the number of distinct indexes equals that size. The eleven
// NdbWriteError rows, for example, can pass only if its table has eleven entries and each is hit
// once.
TEST(ErrorTypes, EveryKindTakesItsCodeFromItsTableOrFromTheErrorItCarries) {
    std::map<std::string, std::set<std::size_t>> seen;
    std::map<std::string, std::size_t> sizes;
    for (const Row& r : rows()) {
        // The checks below are shared by all rows, so a failure needs the type and the expected
        // text to tell which row it belongs to.
        SCOPED_TRACE(r.type + " " + r.expected);
        // Must stop the test rather than go on, as the next line indexes the span and an index
        // past its end is undefined behaviour.
        ASSERT_LT(r.kind, r.table.size());
        const ErrorSpec& spec = r.table[r.kind];
        // The second member of insert's result is false when the index was already in the set,
        // which means two rows of one type have the same kind.
        EXPECT_TRUE(seen[r.type].insert(r.kind).second) << "kind " << spec.kind << " twice";
        sizes[r.type] = r.table.size();
        // Holds for both sorts of row, because carried() has put the lower error's display into
        // expected.
        EXPECT_EQ(r.text, r.expected);
        // The table decides which checks apply, not the helper that built the row. A null code
        // marks a kind that passes on a lower error.
        if (spec.code == nullptr) {
            // A carried error: its code and its display.
            EXPECT_EQ(spec.text, nullptr);
            // Fails for a row built with own() on a carrying kind. Without it, two empty codes
            // would compare equal below.
            EXPECT_FALSE(r.carried_code.empty());
            EXPECT_EQ(r.code, r.carried_code);
        } else {
            EXPECT_EQ(r.code, spec.code);
            // A code such as PST-X001 has eight characters: the four of the prefix, one letter and
            // three digits. Just the length and the prefix are checked here, not the letter or the
            // digits.
            EXPECT_EQ(std::strlen(spec.code), 8u);
            // With a start position of 0, rfind can match nowhere but at the beginning, so this is
            // a prefix test.
            EXPECT_EQ(std::string(spec.code).rfind("PST-", 0), 0u);
            EXPECT_NE(spec.text, nullptr);
        }
    }
    // Every kind of every type is in the table above.
    for (const auto& [type, kinds] : seen) EXPECT_EQ(kinds.size(), sizes[type]) << type;
    // The loop above visits just the types that have at least one row. If all rows of a type were
    // dropped, only this count would notice.
    EXPECT_EQ(seen.size(), 10u);
}

// The errors of the layers below the coded ones have kinds without codes:
// no code() (so no error above can carry one as if it had a code), and a
// display that is their text alone, which the error above words under its
// own code.
static_assert(!CodedError<ZipError>);
static_assert(!CodedError<CfbError>);

// These tables also hold null codes, but here the text must be present, while in the test above a
// null code goes with a null text.
TEST(ErrorTypes, UncodedErrorsShowTheirTextAlone) {
    // The system's own wording of this error differs between platforms, so the expected string is
    // built from message() and the error number instead of being pinned. On Linux it reads "No
    // space left on device (os error 28)".
    const std::error_code full(ENOSPC, std::system_category());
    // Hides the outer Row inside this test. It has no code fields, since these errors offer no
    // code() to fill them from.
    struct Row {
        std::span<const ErrorSpec> table;
        std::size_t kind;
        std::string text;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {kZipErrorTable, kind_index(ZipError::io(full)), ZipError::io(full).to_string(),
         full.message() + " (os error " + std::to_string(ENOSPC) + ")"},
        {kZipErrorTable, kind_index(ZipError::invalid_data("bad CRC-32")), ZipError::invalid_data("bad CRC-32").to_string(),
         "bad CRC-32"},
        {kCfbErrorTable, kind_index(CfbError{"sector chain loops"}), CfbError{"sector chain loops"}.to_string(),
         "sector chain loops"},
    };
    // Counts the ZipError rows alone, for the comparison with the table's size after the loop.
    std::size_t zip_kinds = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expected);
        ASSERT_LT(r.kind, r.table.size());
        EXPECT_EQ(r.table[r.kind].code, nullptr);
        EXPECT_NE(r.table[r.kind].text, nullptr);
        EXPECT_EQ(r.text, r.expected);
        // Compares addresses, not contents: a span made from the array points at its first
        // element, which tells the ZipError rows from the CfbError one.
        zip_kinds += r.table.data() == kZipErrorTable ? 1 : 0;
    }
    // Two rows stand against two table entries, so a third ZipError kind fails here until it gets
    // a row.
    EXPECT_EQ(zip_kinds, std::size(kZipErrorTable));
    // The one CfbError row above covers a table of one entry, and a second kind would fail here.
    EXPECT_EQ(std::size(kCfbErrorTable), 1u);
}

}  // namespace
}  // namespace kelvane
