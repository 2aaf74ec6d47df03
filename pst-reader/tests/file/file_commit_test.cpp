/*
 * Tests scratch files, exclusive creation of output files, and the rename that must never replace
 * its target. Most tests work on real files in a temporary directory. The failures a real file
 * system will not produce on demand are injected through CommitOps, a set of replaceable system
 * calls, so each case can overrule one call and leave the others real.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "file/commit_ops.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using testing::TempDir;

// A missing file also reads as an empty string, so checks against a non-empty text prove existence
// as well.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// Sees a dangling link as present, which std::filesystem::exists does not.
bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Changes TMPDIR for one scope and puts the old state back. A null value removes the variable, and
// the optional remembers whether it was unset before, which is not the same as set to an empty
// string.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const char* value) {
        // Copied into a string at once, because the pointer from getenv may not survive the setenv
        // below.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        if (value) {
            ::setenv("TMPDIR", value, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    ~ScopedTmpdir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(ScratchFile, TemporaryDirectoryIsTmpdirOrTmp) {
    {
        ScopedTmpdir t("/var/tmp/x");
        EXPECT_EQ(scratch_directory(), "/var/tmp/x");
    }
    {
        // An empty variable counts as unset and falls back to /tmp.
        ScopedTmpdir t("");
        EXPECT_EQ(scratch_directory(), "/tmp");
    }
    {
        ScopedTmpdir t(nullptr);
        EXPECT_EQ(scratch_directory(), "/tmp");
    }
}

TEST(ScratchFile, NamedByProcessAndCounterPrivateAndGoneFromTheDirectory) {
    TempDir dir;
    ScopedTmpdir t(dir.path().c_str());
    const auto pid = static_cast<uint32_t>(::getpid());
    EXPECT_EQ(scratch_file_name(4242, 0), ".pst-scratch.4242.0.tmp");
    EXPECT_EQ(scratch_file_name(4242, 1), ".pst-scratch.4242.1.tmp");

    // The counter belongs to the process and other tests may have moved it, so the expectations
    // are relative to the value found here.
    const uint64_t n = peek_scratch_counter();
    auto first = create_scratch_file();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(peek_scratch_counter(), n + 1);
    struct stat st {};
    ASSERT_EQ(::fstat(first->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file has no directory entry any more and lives only through its descriptor, so nothing
    // needs cleaning up after a crash.
    EXPECT_EQ(st.st_nlink, 0u);  // no name left behind
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    ASSERT_TRUE(write_all_at(first->fd(), 0, reinterpret_cast<const uint8_t*>("abc"), 3));
    uint8_t back[3];
    ASSERT_TRUE(read_exact_at(first->fd(), 0, back, 3));
    EXPECT_EQ(back[2], 'c');

    // A left-over file at the next name makes that call fail; the one after
    // takes the next number and succeeds. The left-over is not touched.
    const std::string stale = dir.file(scratch_file_name(pid, n + 1));
    put(stale, "stale");
    auto blocked = create_scratch_file();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), std::errc::file_exists);
    EXPECT_EQ(slurp(stale), "stale");
    auto next = create_scratch_file();
    ASSERT_TRUE(next) << next.error().message();
    // Three calls have each used a number, the blocked one included: n for the first, n + 1 for
    // the failure and n + 2 for the last.
    EXPECT_EQ(peek_scratch_counter(), n + 3);
    EXPECT_FALSE(exists_no_follow(dir.file(scratch_file_name(pid, n + 2))));
}

TEST(OutputFileCreation, NeverOpensAnExistingNameOrFollowsALink) {
    TempDir dir;
    const std::string partial = dir.file("out.pst.partial");
    put(partial, "someone else's");
    auto taken = create_output_file(partial);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), std::errc::file_exists);
    EXPECT_EQ(slurp(partial), "someone else's");

    const std::string victim = dir.file("victim");
    put(victim, "keep");
    const std::string link = dir.file("link.partial");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // A link at the name must be refused even though its target is an ordinary file; opening
    // through it would overwrite "keep".
    EXPECT_FALSE(create_output_file(link));
    EXPECT_EQ(slurp(victim), "keep");
    const std::string dangling = dir.file("dangling.partial");
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(create_output_file(dangling));
    // Had the dangling link been followed, the creation would have made this file.
    EXPECT_FALSE(exists_no_follow(dir.file("nowhere")));
}

// Behaves like a failing system call: sets errno and returns -1.
int fail_with(int error) {
    errno = error;
    return -1;
}

// One row of the table below: how to prepare the target and the calls, and what result and file
// contents are expected afterwards.
struct CommitCase {
    const char* name;
    // Prepares the target (or leaves it absent) and returns the ops to use.
    std::function<CommitOps(const std::string& source, const std::string& target)> setup;
    bool succeeds;
    std::error_condition error;     // when it fails
    const char* error_text;         // when it fails with a text of our own
    const char* target_after;       // the target's content afterwards, nullptr when absent
    bool source_stays;
};

TEST(RenameWithoutReplace, NeverReplacesAndReportsWhatHappened) {
    const CommitOps& real = system_commit_ops();
    auto no_links = [&] {
        CommitOps ops = real;
        // EPERM is how a file system without hard links answers, which sends the code under test
        // to its other way of moving the file.
        ops.link = [](const char*, const char*) { return fail_with(EPERM); };
        return ops;
    };
    const CommitCase cases[] = {
        {"target absent", [&](auto&, auto&) { return real; }, true, {}, nullptr, "new content", false},
        {"target exists",
         [&](auto&, const std::string& t) {
             put(t, "old content");
             return real;
         },
         false, std::errc::file_exists, nullptr, "old content", true},
        {"dangling link at the target",
         [&](auto&, const std::string& t) {
             EXPECT_EQ(::symlink((t + ".nowhere").c_str(), t.c_str()), 0);
             return real;
         },
         false, std::errc::file_exists, nullptr, nullptr, true},
        {"target appears just before the link",
         [&](auto&, const std::string& t) {
             CommitOps ops = real;
             // Puts the file in place and then makes the real call, so the target appears after
             // any earlier lookup and the link itself has to refuse.
             ops.link = [t, &real](const char* s, const char* target) {
                 put(t, "old content");
                 return real.link(s, target);
             };
             return ops;
         },
         false, std::errc::file_exists, nullptr, "old content", true},
        {"no hard links, target absent", [&](auto&, auto&) { return no_links(); }, true, {}, nullptr, "new content",
         false},
        {"no hard links, target present",
         [&](auto&, const std::string& t) {
             put(t, "old content");
             return no_links();
         },
         false, std::errc::file_exists, "target appeared", "old content", true},
        {"no hard links, target appears between lookup and rename",
         [&](auto&, const std::string& t) {
             CommitOps ops = no_links();
             // Reports the target as absent while creating it, so the lookup passes and only the
             // rename that follows can notice the file.
             ops.exists = [t](const char*) {
                 put(t, "old content");
                 return fail_with(ENOENT);
             };
             return ops;
         },
         false, std::errc::file_exists, nullptr, "old content", true},
        {"link made, source name cannot be removed",
         [&](auto&, auto&) {
             CommitOps ops = real;
             // The link already exists when this fails, so the move counts as done and the content
             // stays reachable under both names.
             ops.unlink = [](const char*) { return fail_with(EACCES); };
             return ops;
         },
         true, {}, nullptr, "new content", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row, so files left by one case cannot affect the next.
        TempDir dir;
        const std::string source = dir.file("out.pst.partial");
        const std::string target = dir.file("out.pst");
        put(source, "new content");
        const CommitOps ops = c.setup(source, target);
        auto result = rename_without_replace_with(ops, source, target);
        EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message());
        if (!result) {
            EXPECT_EQ(result.error(), c.error);
            if (c.error_text) {
                EXPECT_EQ(result.error().message(), c.error_text);
            }
        } else if (c.source_stays) {
            // A source name left behind is reported inside a successful result and not as an
            // error, so callers have to look at it themselves.
            EXPECT_EQ(result->source_unlink_error, std::errc::permission_denied);
            EXPECT_FALSE(result->clean());
        } else {
            EXPECT_TRUE(result->clean());
        }
        if (c.target_after) {
            EXPECT_EQ(slurp(target), c.target_after);
        } else {
            // This lookup follows links, so the dangling link in its row counts as absent, as its
            // null target_after expects; it also shows that nothing was created behind the link.
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        EXPECT_EQ(exists_no_follow(source), c.source_stays);
        if (c.source_stays) {
            // Whether the move was refused or only the unlink failed, the source must still hold
            // the full content.
            EXPECT_EQ(slurp(source), "new content");
        }
    }
}

TEST(RenameWithoutReplace, WorksOnTheRealFileSystem) {
    TempDir dir;
    const std::string source = dir.file("a.partial");
    const std::string target = dir.file("a");
    put(source, "x");
    auto done = rename_without_replace(source, target);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->clean());
    EXPECT_EQ(slurp(target), "x");
    EXPECT_FALSE(exists_no_follow(source));
    // The second round reuses the same names with the target now present: the move must fail and
    // leave both files as they were.
    put(source, "y");
    EXPECT_FALSE(rename_without_replace(source, target));
    EXPECT_EQ(slurp(target), "x");
    EXPECT_EQ(slurp(source), "y");
}

}  // namespace
}  // namespace kelvane
