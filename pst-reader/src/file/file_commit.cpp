/*
 * Creates output and scratch files, and moves a finished file to its final name without replacing
 * one that is already there. A commit syncs the source's content, hard-links it to the target and
 * unlinks the source, or falls back to a no-replace rename, and then syncs the directories.
 * Failures before the target exists are returned as errors; later ones are only recorded in
 * CommitOutcome, because the target is already in place. Scratch files draw their numbers from one
 * process-wide atomic counter and lose their name as soon as they are open.
 */
#include "kelvane/pst-reader/file/file_commit.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "commit_ops.hpp"

namespace kelvane {
namespace {

std::atomic<uint64_t> g_scratch_counter{0};

std::expected<void, std::error_code> sync_existing_file(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link as the last path component fail here instead of syncing the
    // file it points to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    OwnedFile file(fd);
    return file.sync();
}

std::error_code sync_directories(const std::string& source, const std::string& target) {
    if (auto synced = sync_parent_directory(target); !synced) return synced.error();
    const auto source_dir = std::filesystem::path(source).parent_path();
    const auto target_dir = std::filesystem::path(target).parent_path();
    // The comparison is of path text: out/a.tmp and out/a.pst share the parent out and need one
    // sync, while two spellings of one directory merely sync it twice.
    if (source_dir != target_dir) {
        if (auto synced = sync_parent_directory(source); !synced) return synced.error();
    }
    return {};
}

}  // namespace

std::expected<OwnedFile, std::error_code> create_output_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_os_error());
    return OwnedFile(fd);
}

std::string scratch_directory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    if (dir && *dir) return dir;
    return "/tmp";
}

std::string scratch_file_name(uint32_t pid, uint64_t number) { return fmt::format(".pst-scratch.{}.{}.tmp", pid, number); }

uint64_t peek_scratch_counter() { return g_scratch_counter.load(); }

// fetch_add returns the value before the increment, so concurrent callers get distinct numbers.
uint64_t next_scratch_number() { return g_scratch_counter.fetch_add(1); }

std::expected<OwnedFile, std::error_code> create_scratch_file() {
    const auto pid = static_cast<uint32_t>(::getpid());
    const uint64_t number = next_scratch_number();
    const std::string path = (std::filesystem::path(scratch_directory()) / scratch_file_name(pid, number)).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_os_error());
    OwnedFile file(fd);
    // The open descriptor keeps the nameless file alive, and the kernel frees its space on the
    // last close, even after a crash.
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
    return file;
}

const CommitOps& system_commit_ops() {
    static const CommitOps ops{
        [](const char* s, const char* t) { return ::linkat(AT_FDCWD, s, AT_FDCWD, t, 0); },
        [](const char* p) { return ::unlink(p); },
        [](const char* p) {
            struct stat st {};
            return ::lstat(p, &st);  // a link at the target is a target there
        },
        [](const char* s, const char* t) { return ::renameat2(AT_FDCWD, s, AT_FDCWD, t, RENAME_NOREPLACE); },
    };
    return ops;
}

std::expected<CommitOutcome, std::error_code> rename_without_replace_with(const CommitOps& ops,
                                                                          const std::string& source,
                                                                          const std::string& target) {
    // The content must reach the disk before the name does; otherwise a crash could leave the
    // target name on incomplete data.
    if (auto synced = sync_existing_file(source); !synced) return std::unexpected(synced.error());

    CommitOutcome outcome;
    if (ops.link(source.c_str(), target.c_str()) == 0) {
        // The target is complete from here on; what follows cannot undo that.
        if (ops.unlink(source.c_str()) != 0) outcome.source_unlink_error = last_os_error();
        outcome.directory_sync_error = sync_directories(source, target);
        return outcome;
    }
    // Saved at once, since ops.exists below may overwrite errno.
    const std::error_code link_error = last_os_error();
    if (link_error == std::errc::file_exists) return std::unexpected(link_error);

    if (ops.exists(target.c_str()) == 0) return std::unexpected(make_error_code(WriteIoError::target_appeared));
    // The lookup above cannot rule out a target created just after it, so the rename itself must
    // refuse to replace.
    if (ops.rename_noreplace(source.c_str(), target.c_str()) != 0) return std::unexpected(last_os_error());
    outcome.directory_sync_error = sync_directories(source, target);
    return outcome;
}

std::expected<CommitOutcome, std::error_code> rename_without_replace(const std::string& source,
                                                                     const std::string& target) {
    return rename_without_replace_with(system_commit_ops(), source, target);
}

}  // namespace kelvane
