#pragma once
// The file-system services of the writing side: exclusive creation of output
// files, scratch files that vanish when closed, and the commit of a finished
// file to its final name that never replaces an existing file.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "kelvane/pst-reader/file/owned_file.hpp"

namespace kelvane {

// Creates a new file for reading and writing: O_CREAT|O_EXCL|O_NOFOLLOW|
// O_CLOEXEC, so an existing file or a link at the name is never opened. The
// platform's error is returned unchanged (EEXIST when the name is taken).
[[nodiscard]] std::expected<OwnedFile, std::error_code> create_output_file(const std::string& path);

// The directory scratch files go to: TMPDIR when set and not empty, else /tmp.
std::string scratch_directory();

// The next value of the one process-wide scratch counter (0, 1, ...; an
// atomic fetch-and-add): the number in every scratch and temporary name.
[[nodiscard]] uint64_t next_scratch_number();

// Creates ".pst-scratch.{pid}.{n}.tmp" in the scratch directory, n taken from
// the process-wide scratch counter, mode 0600, exclusively and without
// following a link, and removes the name at once: the file lives as long as
// its descriptor. A file already at that name fails the call (EEXIST); there
// is no second attempt with another number.
[[nodiscard]] std::expected<OwnedFile, std::error_code> create_scratch_file();

// What a successful commit could not finish. The file stands complete under
// its target name either way.
struct CommitOutcome {
    // Removing the source name after the hard link failed: the file then has
    // both names, and the source name is the caller's to tidy.
    std::error_code source_unlink_error;
    // Forcing the directory entry to disk failed.
    std::error_code directory_sync_error;

    bool clean() const { return !source_unlink_error && !directory_sync_error; }
};

// Gives the finished file `source` the name `target`, never replacing a file
// that has that name:
// 1. the source's data is forced to disk;
// 2. a hard link `target` is made (it fails if anything stands at the name);
// 3. on success the source name is removed; a failure there leaves the commit
//    done (the target is complete) and is noted in the outcome;
// 4. if the link fails because the target exists, that error is returned;
// 5. if it fails otherwise (no hard links on the file system), the target is
//    looked up: present gives an already-exists error "target appeared";
//    absent gives renameat2(RENAME_NOREPLACE), which also fails rather than
//    replace a target that appeared since. A plain rename is never used.
// Every failure leaves the source under its name and any target untouched.
[[nodiscard]] std::expected<CommitOutcome, std::error_code> rename_without_replace(const std::string& source,
                                                                                   const std::string& target);

}  // namespace kelvane
