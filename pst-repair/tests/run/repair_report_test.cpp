/*
 * Feeds hand-built scan results through the repair report code and checks the texts that come out,
 * without opening a PST. A DamageScan goes into build_repair_report, which sets the status and
 * counts; the report then goes either to compact JSON or, with a source summary, into an Envelope
 * of counts, warnings and checks. Errors take the same envelope path in place of a report. The
 * expected strings are compared exactly, so a changed key, word or order in the output shows up
 * here.
 */
#include "kelvane/pst-repair/run/repair_report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

// Holds one structural problem, a readable and an unreadable folder, a recoverable and an
// unrecoverable message, and one missing message. The tests below derive their counts from this
// mix, so adding an entry here changes the numbers and the warning positions they expect.
DamageScan damaged_scan() {
    DamageScan scan;
    scan.structural = {Problem{"PST-N005", "PST-N005: block 0x10: CRC mismatch"}};
    scan.folders = {ScannedFolder{0x122, 0x122, "root", std::nullopt, Recoverable{}},
                    ScannedFolder{0x8042, 0x8022, std::nullopt, std::nullopt,
                                  Unrecoverable{Problem{"PST-L001", "PST-L001: bad heap"}}}};
    scan.messages = {ScannedMessage{0x200004, 0x8042, "kept", true, Recoverable{}},
                     ScannedMessage{0x200024, 0x8042, std::nullopt, false,
                                    Unrecoverable{Problem{"PST-X008", "cannot copy: named property 0x8001 is not defined by the name map"}}}};
    scan.missing = {MissingMessage{0x200044, 0x8042, "gone"}};
    return scan;
}

// The fields are filled in by hand, so the envelope tests need no file on disk.
SourceSummary summary() {
    SourceSummary s;
    s.path = "in.pst";
    s.readable = true;
    return s;
}

TEST(RepairReport, CountsStatusAndJsonKeyOrder) {
    const RepairReport report = build_repair_report("in.pst", std::string(64, 'a'), damaged_scan());
    // Damage was found but no output was written, hence scan_only; for the same reason the JSON
    // below has messages_recovered 0 and a null output.
    EXPECT_EQ(report.status, RepairStatus::scan_only);
    EXPECT_EQ(report.counts.messages_recoverable, 1u);
    EXPECT_EQ(report.counts.messages_unrecoverable, 1u);
    EXPECT_EQ(report.counts.messages_missing, 1u);
    EXPECT_EQ(report.counts.folders_recoverable, 1u);
    EXPECT_EQ(report.counts.folders_unreadable, 1u);
    const std::string json = write_json(serialize_repair_report(report), JsonStyle::compact);
    // Comparing the position with 0 ties the text to the very start of the JSON, so the
    // alphabetical key order is checked as well as the values. NIDs are written in decimal: 0x8042
    // becomes 32834 and 0x200044 becomes 2097220.
    EXPECT_EQ(json.find("{\"counts\":{\"folders_missing\":0,\"folders_recoverable\":1,\"folders_unreadable\":1,"
                        "\"messages_missing\":1,\"messages_recoverable\":1,\"messages_recovered\":0,"
                        "\"messages_unrecoverable\":1},\"engine_version\":\"0.1.0\",\"lost_node_ranges\":[],"
                        "\"missing_folders\":[],\"missing_messages\":[{\"folder\":32834,\"nid\":2097220,"
                        "\"subject\":\"gone\"}],\"operation\":\"repair\",\"output\":null,\"output_sha256\":null,"
                        "\"placement\":{\"detached_folders\":[],\"orphaned_messages\":[],\"special_folders\":[]},"
                        "\"schema_version\":1,\"source\":\"in.pst\""),
              0u)
        << json;
    // An absent class or name is written as null, not left out. The problem message keeps its code
    // prefix in the JSON, unlike the envelope warnings, where the code has a member of its own.
    EXPECT_NE(json.find("\"unreadable_folders\":[{\"class\":null,\"name\":null,\"nid\":32834,\"parent\":32802,"
                        "\"problem\":{\"code\":\"PST-L001\",\"message\":\"PST-L001: bad heap\"},\"status\":\"unrecoverable\"}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"unrecoverable_messages\":[{\"nid\":2097188,\"parent\":32834,\"problem\":{\"code\":\"PST-X008\""),
              std::string::npos)
        << json;

    // One sound message and nothing else: an empty damage list is what yields no_damage, whatever
    // the scan recovered.
    DamageScan clean;
    clean.messages = {ScannedMessage{0x200004, 0x8042, "kept", true, Recoverable{}}};
    EXPECT_EQ(build_repair_report("in.pst", "", clean).status, RepairStatus::no_damage);
}

TEST(RepairReport, EnvelopeTurnsDamageIntoWarnings) {
    const RepairReport report = build_repair_report("in.pst", std::string(64, 'a'), damaged_scan());
    const Envelope e = fill_repair_envelope(summary(), std::nullopt, report, {});
    EXPECT_EQ(e.status, ReportStatus::passed_with_warnings);
    // Two scanned messages plus the missing one make 3 input items; the unrecoverable one plus the
    // missing one make 2 failed. The two folders of the scan add to neither number.
    EXPECT_EQ(e.counts.input_items, 3u);
    EXPECT_EQ(e.counts.failed, 2u);
    // The warnings come in a fixed order: structural problems, unrecoverable messages, missing
    // messages, unreadable folders. The indexes below depend on it.
    ASSERT_EQ(e.warnings.size(), 4u);
    EXPECT_EQ(e.warnings[0].code, "PST-N005");
    EXPECT_EQ(e.warnings[1].message,
              "message not recoverable: cannot copy: named property 0x8001 is not defined by the name map");
    // The item is the NID in hex, a space, then the subject. With no subject the space stays at
    // the end.
    EXPECT_EQ(e.warnings[1].item, "0x200024 ");
    EXPECT_EQ(e.warnings[2].code, "PST-W401");
    EXPECT_EQ(e.warnings[2].item, "0x200044 gone");
    EXPECT_EQ(e.warnings[3].code, "PST-L001");
    EXPECT_EQ(e.warnings[3].item, "0x8042 ");
    ASSERT_EQ(e.checks.size(), 1u);
    EXPECT_EQ(e.checks[0].detail, "scan_only");

    // Unreadable folders alone still warn: their content is not where it was.
    DamageScan folders_only;
    // Takes over the readable root and the unreadable folder, without messages or structural
    // problems, so a warning status can come from the folder alone.
    folders_only.folders = damaged_scan().folders;
    const Envelope f = fill_repair_envelope(summary(), std::nullopt, build_repair_report("in.pst", "", folders_only), {});
    EXPECT_EQ(f.status, ReportStatus::passed_with_warnings);
    EXPECT_EQ(report_status_exit_code(f.status), 3);
}

// What a skipped node B-tree page took with it: the folders a readable
// hierarchy table still names, and the range of NIDs, each counted, written
// and warned about after the earlier warnings, which keep their order.
TEST(RepairReport, LostFoldersAndNodeRanges) {
    DamageScan scan = damaged_scan();
    // The second folder's parent is the first one, itself missing, so losses can nest. Its name
    // and message count are unknown and must come out as null, not as an empty string or 0.
    scan.missing_folders = {MissingFolder{0x8062, 0x8022, "Projects", 5},
                            MissingFolder{0x80A2, 0x8062, std::nullopt, std::nullopt}};
    // The second range ends at the highest 32-bit value and has no entry count. The JSON must show
    // 4294967295, which a signed 32-bit conversion would turn negative.
    scan.lost_node_ranges = {LostNodeRange{74240, 0x8042, 0x80E1, 15},
                             LostNodeRange{75264, 0x200024, 0xFFFFFFFF, std::nullopt}};
    const RepairReport report = build_repair_report("in.pst", std::string(64, 'a'), scan);
    EXPECT_EQ(report.counts.folders_missing, 2u);
    const std::string json = write_json(serialize_repair_report(report), JsonStyle::compact);
    EXPECT_NE(json.find("\"counts\":{\"folders_missing\":2,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"lost_node_ranges\":[{\"entries\":15,\"first_nid\":32834,\"last_nid\":32993,"
                        "\"page_offset\":74240},{\"entries\":null,\"first_nid\":2097188,\"last_nid\":4294967295,"
                        "\"page_offset\":75264}],\"missing_folders\":[{\"messages\":5,\"name\":\"Projects\","
                        "\"nid\":32866,\"parent\":32802},{\"messages\":null,\"name\":null,\"nid\":32930,"
                        "\"parent\":32866}],\"missing_messages\":"),
              std::string::npos)
        << json;

    const Envelope e = fill_repair_envelope(summary(), std::nullopt, report, {});
    // The same scan without the lost folders and ranges serves as the baseline for the order and
    // counts checked below.
    const Envelope before =
        fill_repair_envelope(summary(), std::nullopt, build_repair_report("in.pst", "", damaged_scan()), {});
    // Two missing folders and two lost ranges add one warning each, so 4 more than the baseline.
    ASSERT_EQ(e.warnings.size(), before.warnings.size() + 4);
    for (size_t i = 0; i < before.warnings.size(); ++i) EXPECT_EQ(e.warnings[i].message, before.warnings[i].message);
    const ReportMessage* added = &e.warnings[before.warnings.size()];
    EXPECT_EQ(added[0].code, "PST-W402");
    EXPECT_EQ(added[0].message, "folder listed by its parent but missing from the file");
    EXPECT_EQ(added[0].item, "0x8062 Projects");
    EXPECT_EQ(added[1].item, "0x80A2 ");
    EXPECT_EQ(added[2].code, "PST-W403");
    EXPECT_EQ(added[2].message, "node B-tree page at offset 74240 skipped: 15 entries with NIDs 0x8042 to 0x80E1 lost");
    // A range stands for many nodes, so there is no single item to name.
    EXPECT_FALSE(added[2].item.has_value());
    EXPECT_EQ(added[3].message,
              "node B-tree page at offset 75264 skipped: an unknown number of entries with NIDs 0x200024 to "
              "0xFFFFFFFF lost");
    // Missing folders and lost ranges are warned about but do not raise the number of input items,
    // which counts messages.
    EXPECT_EQ(e.counts.input_items, before.counts.input_items);

    // A missing folder alone is damage.
    DamageScan folder_only;
    folder_only.missing_folders = {MissingFolder{0x8062, 0x8022, "Projects", 5}};
    EXPECT_EQ(build_repair_report("in.pst", "", folder_only).status, RepairStatus::scan_only);
}

TEST(RepairReport, ErrorsAndTheirTexts) {
    struct Case {
        RepairError error;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {RepairError::unsupported_damage("x.pst: No such file"), "PST-R001",
         "cannot be repaired by this version: x.pst: No such file"},
        {RepairError::verification_failed("the source changed during the run"), "PST-R002",
         "verification failed: the source changed during the run"},
        {RepairError::output_is_source("in.pst"), "PST-R003", "output in.pst is the source"},
        {RepairError::io("out.pst", "already exists; nothing was written"), "PST-R004",
         "out.pst: already exists; nothing was written"},
    };
    // An error takes the place of the report in the outcome, so the envelope has the error text
    // but null details. A verification failure also leaves one check, because verification did
    // run; the other three kinds stop without one.
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        const Envelope e = fill_repair_envelope(summary(), "out.pst", RepairOutcome(std::unexpected(c.error)), {});
        EXPECT_EQ(e.status, ReportStatus::failed);
        ASSERT_EQ(e.errors.size(), 1u);
        EXPECT_EQ(e.errors[0].message, c.text);
        EXPECT_EQ(e.checks.size(), c.error.kind() == RepairErrorKind::VerificationFailed ? 1u : 0u);
        EXPECT_TRUE(e.details.is_null());
    }
}

}  // namespace
}  // namespace kelvane
