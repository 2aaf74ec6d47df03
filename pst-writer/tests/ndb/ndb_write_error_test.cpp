/*
 * Pins the wording of the writer's errors: a table pairs errors with their code and full text, and
 * one loop checks that to_string and the callback form, display, both yield that text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {
namespace {

// The text holds the whole message with its code in front, so both fields change together when a
// code does.
struct ErrorCase {
    NdbWriteError error;
    const char* code;
    const char* text;
};

TEST(NdbWriteError, EveryVariantDisplaysItsCodeAndMessage) {
    // For output_too_large the argument is the limit itself; for too_many_subnodes it is the
    // count, here one above the limit.
    const ErrorCase cases[] = {
        {NdbWriteError::block_too_large(9000), "PST-X001", "PST-X001: block of 9000 bytes exceeds 8176"},
        {NdbWriteError::stream_too_large(4294967296), "PST-X002", "PST-X002: data stream too large (4294967296)"},
        {NdbWriteError::too_many_subnodes(173401), "PST-X003", "PST-X003: 173401 subnodes exceed 173,400"},
        {NdbWriteError::invalid_input("NID 0x8022 is zero, duplicated or out of order"), "PST-X004",
         "PST-X004: invalid input: NID 0x8022 is zero, duplicated or out of order"},
        {NdbWriteError::output_too_large(53687091200), "PST-X005",
         "PST-X005: output would exceed 53687091200 bytes (in-memory writer limit)"},
        {NdbWriteError::target_exists("/x/out.pst"), "PST-X006", "PST-X006: /x/out.pst exists; refusing to overwrite"},
        {NdbWriteError::io("output", "No space left on device"), "PST-X007",
         "PST-X007: output: No space left on device"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        std::string shown;
        // Pieces are appended, so the check holds whether display passes the text in one call or
        // several.
        EXPECT_TRUE(c.error.display([&](std::string_view s) {
            shown += s;
            return true;
        }));
        EXPECT_EQ(shown, c.text);
    }
}

}  // namespace
}  // namespace kelvane
