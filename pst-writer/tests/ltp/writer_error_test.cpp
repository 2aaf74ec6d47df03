#include "kelvane/pst-writer/ltp/writer_error.hpp"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(WriterError, CodesAndDisplayTexts) {
    struct Case {
        WriterError error;
        const char* code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {WriterError::copy("message larger than 4 GiB (PR_MESSAGE_SIZE is 32 bits)"), "PST-X008",
         "cannot copy: message larger than 4 GiB (PR_MESSAGE_SIZE is 32 bits)"},
        {WriterError::invalid_input("more than 2047 items in one heap block"), "PST-X004",
         "PST-X004: invalid input: more than 2047 items in one heap block"},
        {NdbWriteError::block_too_large(9000), "PST-X001", "PST-X001: block of 9000 bytes exceeds 8176"},
        {NdbWriteError::stream_too_large(4294967296), "PST-X002", "PST-X002: data stream too large (4294967296)"},
        {NdbWriteError::too_many_subnodes(173401), "PST-X003", "PST-X003: 173401 subnodes exceed 173,400"},
        {NdbWriteError::invalid_input("NID 0x21 is zero, duplicated or out of order"), "PST-X004",
         "PST-X004: invalid input: NID 0x21 is zero, duplicated or out of order"},
        {NdbWriteError::output_too_large(2147483648), "PST-X005",
         "PST-X005: output would exceed 2147483648 bytes (in-memory writer limit)"},
        {NdbWriteError::target_exists("/tmp/out.pst"), "PST-X006",
         "PST-X006: /tmp/out.pst exists; refusing to overwrite"},
        {NdbWriteError::io("output", "No space left on device"), "PST-X007",
         "PST-X007: output: No space left on device"},
        {FormatError::in_node(0x21, FormatError::bad_value_reference(0x41F, "no such subnode")), "PST-L006",
         "PST-L006: value reference 0x41F: no such subnode (in node 0x21)"},
        {FormatError::size_limit_exceeded("values of one node", 536870913, 536870912), "PST-N018",
         "PST-N018: values of one node of 536870913 bytes exceeds limit 536870912"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_STREQ(c.error.code(), c.code);  // unchanged by the display
    }
}

TEST(WriterError, AReadersContentErrorKeepsItsCodeAndText) {
    // What a reader of whole messages refuses or fails with, as it shows
    // itself and once a writer takes it over.
    const std::vector<ContentError> errors = {
        ContentError::refused("message 0x200024 is not a property context"),
        FormatError::node_not_found(0x200024, "message"),
    };
    const char* codes[] = {"PST-X008", "PST-M001"};
    const char* texts[] = {"cannot copy: message 0x200024 is not a property context",
                           "PST-M001: message node 0x200024 not found"};
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_STREQ(errors[i].code(), codes[i]);
        EXPECT_EQ(errors[i].to_string(), texts[i]);
        const WriterError taken = errors[i];
        EXPECT_STREQ(taken.code(), codes[i]);
        EXPECT_EQ(taken.to_string(), texts[i]);
        EXPECT_EQ(taken.kind(), i == 0 ? WriterErrorKind::Copy : WriterErrorKind::Format);
    }
}

TEST(WriterError, SinkFailureIsPassedOn) {
    int calls = 0;
    const TextSink failing = [&calls](std::string_view) {
        ++calls;
        return false;
    };
    EXPECT_FALSE(WriterError::copy("x").display(failing));
    EXPECT_FALSE(WriterError::invalid_input("x").display(failing));
    EXPECT_FALSE(WriterError(FormatError::not_pst()).display(failing));
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kelvane
