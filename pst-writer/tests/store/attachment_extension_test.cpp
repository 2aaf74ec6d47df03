#include "kelvane/pst-writer/store/attachment_extension.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(AttachmentExtension, FollowsWindowsFileNameRules) {
    struct Case {
        const char* name;
        std::optional<std::string> ext;
    };
    const std::vector<Case> cases = {
        {"report.PDF", ".PDF"},
        {"archive.tar.gz", ".gz"},
        {".profile", std::nullopt},
        {"README", std::nullopt},
        {"name.", "."},
        {"..", std::nullopt},
        {"", std::nullopt},
        {"dir\\sub/file.txt", ".txt"},
        {"dir.d\\file", std::nullopt},
        {"file.txt\\", ".txt"},
        {"file.txt//.\\.", ".txt"},
        {"a\\..", std::nullopt},
        {"\\", std::nullopt},
        {"...", "."},
        {"x.y.\xC3\xA9", ".\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachment_extension(c.name), c.ext) << c.name;
}

}  // namespace
}  // namespace kelvane
