// The real file system of the walk once a directory has been listed: its
// entries are opened through the descriptor it was listed through, so that a
// directory of the tree swapped for a link after its listing (a race with
// another user of a shared directory) does not lead the walk elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "kelvane/pst-import/import_file_system.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

std::string text(const std::expected<std::vector<uint8_t>, std::error_code>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "error: " + bytes.error().message();
}

std::string read_all(ImportFileSystem& fsys, const fs::path& p) {
    auto reader = fsys.open_input_reader(p);
    if (!reader) return "error: " + reader.error().message();
    std::string out;
    std::vector<uint8_t> buf(64);
    for (;;) {
        auto got = (*reader)->read(buf);
        if (!got || *got == 0) break;
        out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    return out;
}

TEST(ImportFileSystem, ADirectorySwappedForALinkAfterItsListingIsNotFollowed) {
    TempDir dir;
    const fs::path d = dir.path();
    write_file(d / "tree/in/sub/a.eml", "listed");
    write_file(d / "elsewhere/sub/a.eml", "planted");
    write_file(d / "elsewhere/a.eml", "planted");

    for (const std::string& swapped : {std::string("tree/in"), std::string("tree/in/sub")}) {
        SCOPED_TRACE(swapped);
        PosixImportFileSystem fsys;
        ASSERT_TRUE(fsys.list_input_directory(d / "tree/in").has_value());
        ASSERT_TRUE(fsys.list_input_directory(d / "tree/in/sub").has_value());
        // The listed directory is moved away and a link put in its place.
        fs::rename(d / swapped, d / "moved");
        fs::create_directory_symlink(swapped == "tree/in" ? d / "elsewhere" : d / "elsewhere/sub", d / swapped);

        EXPECT_EQ(fsys.stat_input_path(d / "tree/in/sub/a.eml"), InputKind::file);
        EXPECT_EQ(text(fsys.read_input_file(d / "tree/in/sub/a.eml", 100)), "listed");
        EXPECT_EQ(read_all(fsys, d / "tree/in/sub/a.eml"), "listed");
        // A file system that listed nothing takes the path as named.
        PosixImportFileSystem fresh;
        EXPECT_EQ(text(fresh.read_input_file(d / "tree/in/sub/a.eml", 100)), "planted");

        fs::remove(d / swapped);
        fs::rename(d / "moved", d / swapped);
    }

    // Only the last listed directory and its ancestors are kept: a sibling
    // listed later, then the first one's entries opened by their path again.
    write_file(d / "tree/in/other/b.eml", "sibling");
    PosixImportFileSystem fsys;
    ASSERT_TRUE(fsys.list_input_directory(d / "tree/in/").has_value());
    ASSERT_TRUE(fsys.list_input_directory(d / "tree/in/sub").has_value());
    ASSERT_TRUE(fsys.list_input_directory(d / "tree/in/other").has_value());
    EXPECT_EQ(text(fsys.read_input_file(d / "tree/in/sub/a.eml", 100)), "listed");
    EXPECT_EQ(text(fsys.read_input_file(d / "tree/in/other/b.eml", 100)), "sibling");
    // A listed directory that is gone answers as the operating system does.
    fs::remove_all(d / "tree/in/other");
    EXPECT_FALSE(fsys.read_input_file(d / "tree/in/other/b.eml", 100).has_value());
}

}  // namespace
}  // namespace kelvane
