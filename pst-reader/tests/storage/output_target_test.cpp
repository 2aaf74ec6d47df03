// An output path compared with the source under each way of resolving it,
// over one table of the written forms that lead to the source and of those
// that do not: the three ways differ exactly where a link, a missing output
// or a separator at the end comes in.
#include "kelvane/pst-reader/storage/output_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// What check_output_target answers.
enum class Found { location, is_source, no_file_name };

Found check(const std::string& path, const std::string& source, OutputResolution how) {
    const auto checked = check_output_target(path, source, how);
    if (checked) return Found::location;
    return checked.error() == OutputTargetProblem::is_source ? Found::is_source : Found::no_file_name;
}

TEST(OutputTarget, EachResolutionFindsTheSourceWhereItsRuleSays) {
    const testing::TempDir dir;
    const fs::path source = dir / "source.pst";
    { std::ofstream(source) << "pst"; }
    fs::create_directory(dir / "sub");
    fs::create_symlink(source, dir / "link.pst");
    fs::create_directory_symlink(dir.path(), dir / "sub" / "up");
    const std::string canonical = fs::canonical(source).string();

    struct Case {
        std::string name;
        std::string path;
        Found itself;
        Found through_parent;
        Found either;
    };
    const std::string d = dir.path().string();
    const std::vector<Case> cases = {
        {"the source as given", d + "/source.pst", Found::is_source, Found::is_source, Found::is_source},
        {"another written form", d + "/sub/../source.pst", Found::is_source, Found::is_source, Found::is_source},
        {"through a linked directory", d + "/sub/up/source.pst", Found::is_source, Found::is_source,
         Found::is_source},
        // Only the output itself leads through its own link.
        {"a link to the source", d + "/link.pst", Found::is_source, Found::location, Found::is_source},
        // The path itself does not resolve (a file is no directory); its
        // parent joined with its name is the source.
        {"a separator at the end", d + "/source.pst/", Found::location, Found::is_source, Found::is_source},
        {"a new file beside the source", d + "/new.pst", Found::location, Found::location, Found::location},
        {"a directory not there yet", d + "/none/new.pst", Found::location, Found::location, Found::location},
        {"no file name", d + "/sub/..", Found::no_file_name, Found::no_file_name, Found::no_file_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.path, canonical, OutputResolution::itself), c.itself);
        EXPECT_EQ(check(c.path, canonical, OutputResolution::through_parent), c.through_parent);
        EXPECT_EQ(check(c.path, canonical, OutputResolution::itself_else_through_parent), c.either);
        // Without a source nothing is compared.
        EXPECT_EQ(check(c.path, "", OutputResolution::itself_else_through_parent),
                  c.either == Found::no_file_name ? Found::no_file_name : Found::location);
    }
    const auto location = check_output_target(d + "/sub/new.pst/.", canonical, OutputResolution::itself);
    ASSERT_TRUE(location);
    EXPECT_EQ(location->directory, d + "/sub");
    EXPECT_EQ(location->name, "new.pst");
}

}  // namespace
}  // namespace kelvane
