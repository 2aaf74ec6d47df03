// The partial-file sequence: a write that succeeds leaves the complete
// partial file and nothing under the final name; a failure of the write step,
// of the sync or of the creation leaves nothing at all.
#include "kelvane/pst-reader/storage/partial_output.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "fault_injection.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no specified order, while the test compares the names
// with a fixed vector.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Writes "hello" at offset 0, or fails with the text when one is given.
auto write_step(std::optional<std::string> failure) {
    // The text is captured by copy, since the parameter is gone by the time the returned lambda
    // runs. The file is taken by value, so the step owns it until it hands it back in the result.
    return [failure](OutputFile file) -> std::expected<PartialWritten, std::string> {
        const std::string_view text = "hello";
        auto done = write_output_at(file, 0, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
        if (!done) return std::unexpected(std::string("write"));
        // Checked after the write, so a failing step leaves a partial file that already holds five
        // bytes, and the test covers removal of a file with content.
        if (failure) return std::unexpected(*failure);
        return PartialWritten{std::move(file), text.size()};
    };
}

TEST(PartialOutput, EachOutcomeLeavesWhatItShould) {
    struct Case {
        std::string name;
        std::optional<std::string> write_failure;
        testing::FaultPlan faults;
        bool pre_existing = false;
        std::vector<std::string> left;
        int failure_index;  // -1 none, 0 storage, 1 the write step's
        std::optional<OutputStep> stage;
    };
    testing::FaultPlan fsync_fails;
    fsync_fails.fsync_file_errno = EIO;
    const std::vector<Case> cases = {
        {"written", std::nullopt, {}, false, {"out.bin.partial"}, -1, std::nullopt},
        {"the write step fails", std::string("disk on fire"), {}, false, {}, 1, std::nullopt},
        {"the sync fails", std::nullopt, fsync_fails, false, {}, 0, OutputStep::sync},
        {"the final name is taken", std::nullopt, {}, true, {"out.bin"}, 0, OutputStep::create},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempDir dir;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the call under test.
        if (c.pre_existing) std::ofstream(dir.file("out.bin")) << "keep";
        OutputResult<uint64_t, std::string> result;
        {
            // Armed for this one call only; the result is declared outside the block so that it
            // outlives the plan.
            const testing::Faults faults(c.faults);
            result = write_partial_output<std::string>(dir.path().string(), "out.bin", write_step(c.write_failure));
        }
        EXPECT_EQ(listing(dir.path()), c.left);
        // The reported count and the size on disk are checked separately, both 5 for "hello". The
        // row ends here because a successful result has no error to read.
        if (c.failure_index < 0) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, 5u);
            EXPECT_EQ(fs::file_size(dir.file("out.bin.partial")), 5u);
            continue;
        }
        ASSERT_FALSE(result);
        // A non-null own error maps to 1, a null one to 0. With 1 established, the dereference
        // below is valid.
        ASSERT_EQ(result.error().own_error() != nullptr ? 1 : 0, c.failure_index);
        if (c.failure_index == 1) {
            EXPECT_EQ(*result.error().own_error(), *c.write_failure);
        }
        // Set only in the two storage rows; the write step's failure is judged by its text alone.
        if (c.stage) {
            ASSERT_NE(result.error().io_error(), nullptr);
            EXPECT_EQ(result.error().step, *c.stage);
            if (c.pre_existing) {
                EXPECT_EQ(*result.error().io_error(), std::errc::file_exists);
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
