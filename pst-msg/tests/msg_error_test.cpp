// The .msg error kinds: code, then ": " and the kind's wording with the text,
// the same through every display of the error.
#include "kelvane/pst-msg/msg_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(MsgError, EveryKindDisplaysItsCodeAndWording) {
    struct Case {
        MsgError error;
        const char* code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {MsgError::not_readable("bad header"), "PST-Q001", "PST-Q001: not a readable .msg file: bad header"},
        {MsgError::invalid("no class"), "PST-Q002", "PST-Q002: invalid .msg content: no class"},
        {MsgError::limit("too deep"), "PST-Q003", "PST-Q003: .msg limit reached: too deep"},
        {msg_error_from_io(CfbError{"sector chain loops"}), "PST-Q001",
         "PST-Q001: not a readable .msg file: sector chain loops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(display_text(c.error), c.text);
        EXPECT_FALSE(c.error.display([](std::string_view) { return false; }));
    }
}

}  // namespace
}  // namespace kelvane
