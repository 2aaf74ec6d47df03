/*
 * Checks that a split error gives the expected code and exact text whichever way it came about:
 * converted from a format or NDB write error, made by one of SplitError's own factories, or taken
 * out of a WriterError. Errors of the first kind keep the code and text they had. The rest of the
 * code covers the two failure paths: an empty list of messages throws, and a display sink that
 * refuses output makes display return false.
 */
#include "kelvane/pst-split/split_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

// Table rows give `error` a FormatError or an NdbWriteError directly, so the table compiles only
// while both convert implicitly to SplitError.
struct Case {
    SplitError error;
    const char* code;
    std::string message;
};

TEST(SplitError, CodesAndTexts) {
    // Rows 0 and 9 are picked by index after the loop, so a new row belongs at the end.
    const std::vector<Case> cases = {
        {FormatError::node_not_found(0x8062, "message"), "PST-M001", "PST-M001: message node 0x8062 not found"},
        {FormatError::in_node(0x61, FormatError::bad_property(0x61, 3, "12 bytes, not a multiple of 8")), "PST-M003",
         "PST-M003: node 0x61: property 0x0003: 12 bytes, not a multiple of 8 (in node 0x61)"},
        {SplitError::unusable("folder 0x122 nested too deeply or reached twice"), "PST-S001",
         "source not usable for a split: folder 0x122 nested too deeply or reached twice"},
        {SplitError::unlisted({0x204, 0x2A4}), "PST-S002",
         "2 message(s) are not listed by any folder (first: 0x204); repair the file first"},
        {SplitError::listed_twice(0x200024, 0x8062, 0x8082), "PST-S003",
         "message 0x200024 is listed by folders 0x8062 and 0x8082"},
        {SplitError::listed_twice(0xA, 0x122, 0x122), "PST-S003", "message 0xA is listed by folders 0x122 and 0x122"},
        {SplitError::policy("no grouping"), "PST-S004", "invalid split policy: no grouping"},
        {SplitError::reconcile("part 2 lost a message"), "PST-S005", "reconciliation failed: part 2 lost a message"},
        {SplitError::io("/tmp/out.pst", "Permission denied"), "PST-S006", "/tmp/out.pst: Permission denied"},
        {NdbWriteError::block_too_large(9000), "PST-X001", "PST-X001: block of 9000 bytes exceeds 8176"},
        {NdbWriteError::target_exists("/x.pst"), "PST-X006", "PST-X006: /x.pst exists; refusing to overwrite"},
        {NdbWriteError::io("output", "No space left on device"), "PST-X007",
         "PST-X007: output: No space left on device"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.code(), c.code) << c.message;
        EXPECT_EQ(c.error.to_string(), c.message);
    }
    // The wrapping variants repeat the inner code at the head of the message.
    EXPECT_EQ(cases[0].error.to_string().rfind("PST-M001: ", 0), 0u);
    EXPECT_EQ(cases[9].error.to_string().rfind("PST-X001: ", 0), 0u);
    EXPECT_EQ(cases[0].error.kind(), SplitErrorKind::Format);
    EXPECT_EQ(cases[9].error.kind(), SplitErrorKind::Writer);
}

TEST(SplitError, FromWriterError) {
    const SplitError format(WriterError(FormatError::node_not_found(0x21, "message store")));
    EXPECT_STREQ(format.code(), "PST-M001");
    EXPECT_EQ(format.to_string(), "PST-M001: message store node 0x21 not found");
    const SplitError ndb(WriterError(NdbWriteError::too_many_subnodes(173401)));
    EXPECT_EQ(ndb.kind(), SplitErrorKind::Writer);
    EXPECT_STREQ(ndb.code(), "PST-X003");
    EXPECT_EQ(ndb.to_string(), "PST-X003: 173401 subnodes exceed 173,400");
    // A copy error has no code of its own here: it becomes PST-S001 and gets the same opening
    // words as SplitError::unusable.
    const SplitError copy(WriterError::copy("message larger than 4 GiB (PR_MESSAGE_SIZE is 32 bits)"));
    EXPECT_STREQ(copy.code(), "PST-S001");
    EXPECT_EQ(copy.to_string(), "source not usable for a split: message larger than 4 GiB (PR_MESSAGE_SIZE is 32 bits)");
}

// The text names the first message of the list, so an empty list has nothing to name.
TEST(SplitError, UnlistedNeedsAMessage) { EXPECT_THROW((void)SplitError::unlisted({}), InternalFault); }

// Checked for an error of split's own and for a wrapped one.
TEST(SplitError, SinkFailureIsReported) {
    EXPECT_FALSE(SplitError::policy("x").display([](std::string_view) { return false; }));
    EXPECT_FALSE(SplitError(FormatError::not_pst()).display([](std::string_view) { return false; }));
}

}  // namespace
}  // namespace kelvane
