// The tools in tools/: texts from a file reach the terminal escaped, and the
// sample-store program stores its file through the output storage.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "kelvane/pst-writer/store/new_store.hpp"
#include "report_fixtures.hpp"

namespace kelvane {
namespace {

using testing::ScratchDir;

// A tool built beside this test program, or empty when it is not there.
std::string tool(const char* name) {
    const auto path = std::filesystem::canonical("/proc/self/exe").parent_path() / "tools" / name;
    return std::filesystem::exists(path) ? path.string() : std::string();
}

#define KV_REQUIRE_TOOL(var, name)                                                   \
    const std::string var = tool(name);                                              \
    if (var.empty()) {                                                               \
        if (::kelvane::testing::in_ci()) FAIL() << name " is not built";             \
        GTEST_SKIP() << name " is not built";                                        \
    }

int exit_code(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Tools, ShowStoreEscapesTextsFromTheFile) {
    KV_REQUIRE_TOOL(show_store, "show_store");
    StorePlan plan;
    plan.name = std::string("Evil\x1b[2J\r\xe2\x80\xae") + std::string(1, '\0') + "x";
    plan.top_folders = {PlanFolder{"F\nforged line", "IPF.Note", {}, {}}};
    auto image = build_store_image(plan);
    ASSERT_TRUE(image);
    ScratchDir dir;
    const std::string path = (dir / "hostile.pst").string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image->data()),
                                                static_cast<std::streamsize>(image->size()));
    const std::string out = testing::command_output("'" + show_store + "' '" + path + "'");
    EXPECT_NE(out.find("store \"Evil\\u{1b}[2J\\u{d}\\u{202e}\\u{0}x\""), std::string::npos) << out;
    EXPECT_NE(out.find("  F\\u{a}forged line: 0 messages"), std::string::npos) << out;
    for (char c : {'\x1b', '\r', '\0'}) EXPECT_EQ(out.find(c), std::string::npos);
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos);
}

TEST(Tools, SampleStoreGoesThroughTheOutputStorage) {
    KV_REQUIRE_TOOL(make_sample_store, "make_sample_store");
    ScratchDir dir;
    const std::string path = (dir / "s.pst").string();
    ASSERT_EQ(exit_code("'" + make_sample_store + "' '" + path + "'"), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
    const std::string first = testing::get_text(path);

    // An existing file is never replaced.
    EXPECT_EQ(exit_code("'" + make_sample_store + "' '" + path + "'"), 1);
    EXPECT_EQ(testing::get_text(path), first);
    // A stale .partial file refuses the run too, and stays as it was.
    const std::string other = (dir / "t.pst").string();
    testing::put_text(other + ".partial", "stale");
    EXPECT_EQ(exit_code("'" + make_sample_store + "' '" + other + "'"), 1);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(testing::get_text(other + ".partial"), "stale");
    // A directory that cannot be made: nothing at all is left.
    testing::put_text(dir / "plain", "x");
    EXPECT_EQ(exit_code("'" + make_sample_store + "' '" + (dir / "plain/sub/u.pst").string() + "'"), 1);
    EXPECT_EQ(testing::get_text(dir / "plain"), "x");
}

}  // namespace
}  // namespace kelvane
