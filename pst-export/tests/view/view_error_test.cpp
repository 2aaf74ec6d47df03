// Every viewer error kind with its code and exact text, through the free
// functions and the members every error type of the kit has.
#include "kelvane/pst-export/view/view_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(ViewError, EveryKindWithItsCodeAndText) {
    struct Case {
        ViewError error;
        const char* code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {ViewError::cannot_open("PST-H001: not a PST file"), "PST-V001",
         "cannot open this file: PST-H001: not a PST file"},
        {ViewError::no_folder(0x8022), "PST-V002", "no folder 0x8022 in this file"},
        {ViewError::no_message(0x200024), "PST-V003", "no message 0x200024 in this file"},
        {ViewError::no_attachment(0x200044, 7), "PST-V004", "message 0x200044 has no attachment 7"},
        {ViewError::unreadable(0x2000A4, "broken body"), "PST-V005", "message 0x2000A4 cannot be read: broken body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(display_text(c.error), c.text);
        EXPECT_FALSE(c.error.display([](std::string_view) { return false; }));
    }
}

}  // namespace
}  // namespace kelvane
