// Output storage under one table of races and failures: whatever goes wrong,
// no file is replaced, no committed output stands where the store failed,
// and nothing of ours is left behind but the ".partial" file the state
// machine keeps.
#include "kelvane/pst-reader/storage/output_storage.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "fault_injection.hpp"
#include "file/commit_ops.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "report_fixtures.hpp"

namespace kelvane {
namespace {

using testing::FaultPlan;
using testing::Faults;
using testing::ScratchDir;

const std::vector<uint8_t> kData = [] {
    std::vector<uint8_t> v(3 * 0x100000 + 17);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    return v;
}();

std::string read_text(const std::filesystem::path& p) { return testing::get_text(p); }
std::string data_text() { return std::string(kData.begin(), kData.end()); }

// A plan with one errno field set.
FaultPlan fail_with(int FaultPlan::*field, int error) {
    FaultPlan p;
    p.*field = error;
    return p;
}

// The names in a directory.
std::set<std::string> names(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// What an operation does with one output: refuse an existing one, create the
// partial file, write, sync (removing the partial file when that fails),
// reopen and verify, commit. The first failure is returned.
IoResult<void> store_output(const std::string& dir, const std::string& name) {
    if (check_output_exists(dir, name)) return std::unexpected(make_error_code(WriteIoError::already_exists));
    auto writer = create_partial_file(dir, name);
    if (!writer) return std::unexpected(writer.error());
    for (size_t at = 0; at < kData.size(); at += 100000) {
        const size_t n = std::min<size_t>(100000, kData.size() - at);
        if (auto w = write_output_at(*writer, at, std::span(kData).subspan(at, n)); !w) {
            remove_partial_file(dir, name);
            return std::unexpected(w.error());
        }
    }
    if (auto synced = sync_output_file(std::move(*writer)); !synced) {
        remove_partial_file(dir, name);
        return synced;
    }
    auto input = open_partial_for_reading(dir, name);
    if (!input) return std::unexpected(input.error());
    std::vector<uint8_t> back(input->size());
    if (!read_file_exact_at(*input, 0, back) || back != kData) return std::unexpected(std::make_error_code(std::errc::io_error));
    return commit_partial_file(dir, name);
}

TEST(OutputStorage, RacesAndFailures) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> before;  // prepares the directory
        std::function<FaultPlan(const std::string& dir)> faults;
        std::string error;                                    // display text of the failure, "" for success
        bool already_exists;                                  // the error is of the already-exists kind
        std::set<std::string> after;                          // the directory's names afterwards
        const char* final_text;                               // what the final name holds; nullptr: the data
    };
    auto none = [](const std::string&) { return FaultPlan{}; };
    auto nothing = [](const std::string&) {};
    auto put_final = [](const std::string& dir) { testing::put_text(dir + "/out.pst", "existing"); };
    const Case cases[] = {
        {"stored", nothing, none, "", false, {"out.pst"}, nullptr},
        {"target present", put_final, none, "entity already exists", true, {"out.pst"}, "existing"},
        {"partial name taken", [](const std::string& dir) { testing::put_text(dir + "/out.pst.partial", "stale"); },
         none, "entity already exists", true, {"out.pst.partial"}, nullptr},
        {"target appears before the link",
         nothing,
         [](const std::string&) {
             FaultPlan p;
             p.linkat = [](const char* source, const char* target) {
                 testing::put_text(target, "appeared");
                 return testing::real_linkat(source, target);
             };
             return p;
         },
         "File exists (os error 17)", true, {"out.pst", "out.pst.partial"}, "appeared"},
        {"no hard links",
         nothing,
         [](const std::string&) {
             FaultPlan p;
             p.linkat = [](const char*, const char*) { return errno = EPERM, -1; };
             return p;
         },
         "", false, {"out.pst"}, nullptr},
        {"no hard links, target appears",
         nothing,
         [](const std::string&) {
             FaultPlan p;
             p.linkat = [](const char*, const char* target) {
                 testing::put_text(target, "appeared");
                 return errno = EPERM, -1;
             };
             return p;
         },
         "target appeared", true, {"out.pst", "out.pst.partial"}, "appeared"},
        {"fsync fails", nothing, [](const std::string&) { return fail_with(&FaultPlan::fsync_file_errno, EIO); },
         "Input/output error (os error 5)", false, {}, nullptr},
        {"ENOSPC on write", nothing, [](const std::string&) { return fail_with(&FaultPlan::pwrite_errno, ENOSPC); },
         "No space left on device (os error 28)", false, {}, nullptr},
        {"EIO on write", nothing, [](const std::string&) { return fail_with(&FaultPlan::pwrite_errno, EIO); },
         "Input/output error (os error 5)", false, {}, nullptr},
        {"close fails", nothing, [](const std::string&) { return fail_with(&FaultPlan::close_errno, EIO); },
         "Input/output error (os error 5)", false, {}, nullptr},
        {"read-only directory", nothing,
         [](const std::string& dir) {
             FaultPlan p = fail_with(&FaultPlan::create_errno, EROFS);
             p.create_prefix = dir + "/";
             return p;
         },
         "Read-only file system (os error 30)", false, {}, nullptr},
        {"directory fsync fails at the commit", nothing,
         [](const std::string&) { return fail_with(&FaultPlan::fsync_directory_errno, EIO); },
         "Input/output error (os error 5)", false, {"out.pst.partial"}, nullptr},
        {"partial name cannot be removed at the commit", nothing,
         [](const std::string& dir) {
             FaultPlan p = fail_with(&FaultPlan::unlink_errno, EACCES);
             p.unlink_path = dir + "/out.pst.partial";
             return p;
         },
         "Permission denied (os error 13)", false, {"out.pst.partial"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string dir = scratch.path().string();
        c.before(dir);
        IoResult<void> result;
        {
            Faults faults(c.faults(dir));
            result = store_output(dir, "out.pst");
        }
        if (c.error.empty()) {
            EXPECT_TRUE(result) << display_io_error(result.error());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(display_io_error(result.error()), c.error);
            EXPECT_EQ(result.error() == std::errc::file_exists, c.already_exists);
        }
        EXPECT_EQ(names(scratch.path()), c.after);
        if (c.after.contains("out.pst")) {
            EXPECT_EQ(read_text(scratch / "out.pst"), c.final_text ? c.final_text : data_text());
        }
        if (c.after.contains("out.pst.partial") && !std::string(c.name).starts_with("partial name taken")) {
            EXPECT_EQ(read_text(scratch / "out.pst.partial"), data_text());
        }
    }
}

TEST(OutputStorage, LocationsAndDirectories) {
    ScratchDir scratch;
    const std::string deep = (scratch / "a/b/c").string();
    EXPECT_FALSE(check_output_exists(deep, "x.pst"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "a"));  // nothing created by the check
    ASSERT_TRUE(store_output(deep, "x.pst"));
    EXPECT_EQ(names(deep), std::set<std::string>{"x.pst"});
    EXPECT_TRUE(check_output_exists(deep, "x.pst"));
    EXPECT_TRUE(check_output_exists(deep + "/", "x.pst"));
    // The existing final name is refused before any directory is created.
    EXPECT_EQ(create_partial_file(deep, "x.pst").error(), std::errc::file_exists);

    // An empty directory is the current one.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    EXPECT_TRUE(store_output("", "here.pst"));
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists(scratch / "here.pst"));

    // A stale partial file: the exclusive creation refuses it with the OS error.
    testing::put_text(deep + "/stale.pst.partial", "stale");
    EXPECT_TRUE(check_output_exists(deep, "stale.pst"));
    const auto stale = create_partial_file(deep, "stale.pst");
    ASSERT_FALSE(stale);
    EXPECT_EQ(display_io_error(stale.error()), "File exists (os error 17)");
    EXPECT_EQ(read_text(deep + "/stale.pst.partial"), "stale");

    // remove_partial_file on a missing file has no effect.
    remove_partial_file(deep, "none.pst");

    // A partial file that vanished before the commit.
    auto writer = create_partial_file(deep, "gone.pst");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(sync_output_file(std::move(*writer)));
    std::filesystem::remove(deep + "/gone.pst.partial");
    EXPECT_EQ(commit_partial_file(deep, "gone.pst").error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(deep + "/gone.pst"));

    const std::pair<std::pair<const char*, const char*>, const char*> joined[] = {
        {{"out", "a.pst"}, "out/a.pst"},
        {{"", "a.pst"}, "a.pst"},
        {{"out/", "a.pst"}, "out/a.pst"},
        {{"/", "a.pst"}, "/a.pst"},
        {{"d\xff", "a.pst"}, "d\xef\xbf\xbd/a.pst"},
    };
    for (const auto& [in, want] : joined) EXPECT_EQ(display_joined_path(in.first, in.second), want);
    const std::pair<const char*, std::pair<const char*, const char*>> split[] = {
        {"a.pst", {"", "a.pst"}}, {"out/a.pst", {"out", "a.pst"}}, {"/a.pst", {"/", "a.pst"}}, {"x/y/z.pst", {"x/y", "z.pst"}}};
    for (const auto& [in, want] : split) {
        const OutputLocation l = split_output_path(in);
        EXPECT_EQ(l.directory, want.first) << in;
        EXPECT_EQ(l.name, want.second) << in;
    }
}

// The one rule for an output path of every writing operation: trailing
// separators and "." components at the end do not count; a path that ends
// in a root, "." alone or ".." names no file.
TEST(OutputStorage, AnOutputPathIsItsLastComponentAndTheDirectoryBeforeIt) {
    const std::pair<const char*, std::optional<std::pair<const char*, const char*>>> cases[] = {
        {"a.pst", std::pair{"", "a.pst"}},
        {"dir/new.pst", std::pair{"dir", "new.pst"}},
        {"dir/new.pst/", std::pair{"dir", "new.pst"}},
        {"dir/new.pst//", std::pair{"dir", "new.pst"}},
        {"dir/new.pst/.", std::pair{"dir", "new.pst"}},
        {"dir/new.pst/./", std::pair{"dir", "new.pst"}},
        {"dir//new.pst", std::pair{"dir", "new.pst"}},
        {"/new.pst", std::pair{"/", "new.pst"}},
        {"/a/b/c.pst", std::pair{"/a/b", "c.pst"}},
        {"n\xff.pst", std::pair{"", "n\xff.pst"}},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {".", std::nullopt},
        {"./", std::nullopt},
        {"/.", std::nullopt},
        {"..", std::nullopt},
        {"dir/..", std::nullopt},
        {"dir/../", std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        const auto got = split_new_file_path(in);
        ASSERT_EQ(got.has_value(), want.has_value()) << in;
        if (!got) continue;
        EXPECT_EQ(got->directory, want->first) << in;
        EXPECT_EQ(got->name, want->second) << in;
    }
}

// What stands at an output's names, looked at without following links: a
// link counts as there whether or not it leads anywhere, and the check names
// the name that is taken. A file is created at a taken final name by no
// call, and a whole-file rewrite never replaces a link.
TEST(OutputStorage, AnythingAtAnOutputNameCountsAsThere) {
    enum class At : uint8_t { final_name, partial_name };
    enum class Entry : uint8_t { dangling_link, link_to_file, link_to_directory, directory, file };
    struct Case {
        const char* name;
        At at;
        Entry entry;
    };
    const Case cases[] = {
        {"a dangling link at the final name", At::final_name, Entry::dangling_link},
        {"a link to a file at the final name", At::final_name, Entry::link_to_file},
        {"a link to a directory at the final name", At::final_name, Entry::link_to_directory},
        {"a directory at the final name", At::final_name, Entry::directory},
        {"a file at the final name", At::final_name, Entry::file},
        {"a dangling link at the partial name", At::partial_name, Entry::dangling_link},
        {"a link to a file at the partial name", At::partial_name, Entry::link_to_file},
        {"a file at the partial name", At::partial_name, Entry::file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string dir = (scratch / "out").string();
        std::filesystem::create_directory(dir);
        const std::filesystem::path elsewhere = scratch / "elsewhere";
        const std::string taken = c.at == At::final_name ? "x.pst" : "x.pst.partial";
        const std::filesystem::path at = std::filesystem::path(dir) / taken;
        switch (c.entry) {
            case Entry::dangling_link: std::filesystem::create_symlink(elsewhere, at); break;
            case Entry::link_to_file:
                testing::put_text(elsewhere.string(), "kept");
                std::filesystem::create_symlink(elsewhere, at);
                break;
            case Entry::link_to_directory:
                std::filesystem::create_directory(elsewhere);
                std::filesystem::create_directory_symlink(elsewhere, at);
                break;
            case Entry::directory: std::filesystem::create_directory(at); break;
            case Entry::file: testing::put_text(at.string(), "kept"); break;
        }
        const std::set<std::string> before = names(dir);

        EXPECT_EQ(find_existing_output(dir, "x.pst"), display_joined_path(dir, taken));
        EXPECT_TRUE(check_output_exists(dir, "x.pst"));
        EXPECT_FALSE(find_existing_output(dir, "y.pst"));
        // The partial file is refused too: before any creation when the final
        // name is taken, by the exclusive creation when the partial name is.
        const auto created = create_partial_file(dir, "x.pst");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), std::errc::file_exists);
        if (c.at == At::final_name && c.entry != Entry::file && c.entry != Entry::directory) {
            // A whole-file rewrite does not replace a link, nor write through it.
            const auto rewritten = write_file_via_temp(dir, "x.pst", std::vector<uint8_t>{'n', 'e', 'w'});
            ASSERT_FALSE(rewritten);
            EXPECT_EQ(rewritten.error(), std::errc::file_exists);
            EXPECT_EQ(display_io_error(rewritten.error()), "not a regular file (a link or another entry); not replaced");
            EXPECT_TRUE(std::filesystem::is_symlink(at));
        }
        EXPECT_EQ(names(dir), before);
        if (c.entry == Entry::link_to_file) {
            EXPECT_EQ(read_text(elsewhere), "kept");
        }
        if (c.entry == Entry::dangling_link) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(elsewhere)));
        }
        if (c.entry == Entry::link_to_directory) {
            EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        }
    }
}

TEST(OutputStorage, ScratchFiles) {
    const std::string tmp = scratch_directory();
    const uint64_t first = peek_scratch_counter();
    auto a = open_scratch_file();
    auto b = open_scratch_file();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(peek_scratch_counter(), first + 2);
    // Their names are gone at once.
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp) / scratch_file_name(pid, first)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp) / scratch_file_name(pid, first + 1)));
    ASSERT_TRUE(write_output_at(*a, 0, kData));
    auto input = close_output_writer(std::move(*a));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->size(), kData.size());
    std::vector<uint8_t> back(kData.size());
    ASSERT_TRUE(read_file_exact_at(*input, 0, back));
    EXPECT_EQ(back, kData);
}

TEST(OutputStorage, WholeFilesThroughATemporaryName) {
    ScratchDir scratch;
    const std::string dir = (scratch / "m").string();
    const std::vector<uint8_t> v1 = {'o', 'n', 'e'};
    const std::vector<uint8_t> v2 = {'t', 'w', 'o', '!'};
    ASSERT_TRUE(write_file_via_temp(dir, "s.split.json", v1));
    EXPECT_EQ(names(dir), std::set<std::string>{"s.split.json"});
    ASSERT_TRUE(write_file_via_temp(dir, "s.split.json", v2));
    EXPECT_EQ(read_text(dir + "/s.split.json"), "two!");
    EXPECT_EQ(names(dir), std::set<std::string>{"s.split.json"});

    // A file at the name the next call would take (another call's file in
    // progress, say) is not touched: that call fails, the next one succeeds.
    const std::string taken = fmt::format("{}/.s.split.json.{}.{}.tmp", dir, ::getpid(), peek_scratch_counter());
    testing::put_text(taken, "someone else's");
    EXPECT_EQ(write_file_via_temp(dir, "s.split.json", v1).error(), std::errc::file_exists);
    EXPECT_EQ(read_text(taken), "someone else's");
    ASSERT_TRUE(write_file_via_temp(dir, "s.split.json", v1));
    EXPECT_EQ(read_text(dir + "/s.split.json"), "one");
    std::filesystem::remove(taken);

    // Failures before the move leave the previous version and no temporary file.
    const FaultPlan plans[] = {fail_with(&FaultPlan::pwrite_errno, ENOSPC), fail_with(&FaultPlan::fsync_file_errno, EIO),
                               fail_with(&FaultPlan::close_errno, EIO)};
    for (const FaultPlan& plan : plans) {
        IoResult<void> r;
        {
            Faults faults(plan);
            r = write_file_via_temp(dir, "s.split.json", v2);
        }
        EXPECT_FALSE(r);
        EXPECT_EQ(read_text(dir + "/s.split.json"), "one");
        EXPECT_EQ(names(dir), std::set<std::string>{"s.split.json"});
    }
    // The directory forced to disk after the move: its failure is the call's.
    IoResult<void> r;
    {
        Faults faults(fail_with(&FaultPlan::fsync_directory_errno, EIO));
        r = write_file_via_temp(dir, "s.split.json", v2);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(display_io_error(r.error()), "Input/output error (os error 5)");
    EXPECT_EQ(names(dir), std::set<std::string>{"s.split.json"});
}

}  // namespace
}  // namespace kelvane
