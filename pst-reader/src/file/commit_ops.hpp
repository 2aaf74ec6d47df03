#pragma once
// The system calls behind the commit, as a table so that tests can stand in
// for a file system without hard links or for a target that appears at the
// worst moment. Each returns 0 or -1 with errno set, like the calls.
#include <functional>
#include <string>

#include "kelvane/pst-reader/file/file_commit.hpp"

namespace kelvane {

struct CommitOps {
    std::function<int(const char* source, const char* target)> link;
    std::function<int(const char* path)> unlink;
    std::function<int(const char* path)> exists;  // 0 when the lookup (following links) succeeds
    std::function<int(const char* source, const char* target)> rename_noreplace;
};

const CommitOps& system_commit_ops();

[[nodiscard]] std::expected<CommitOutcome, std::error_code> rename_without_replace_with(const CommitOps& ops,
                                                                          const std::string& source,
                                                                          const std::string& target);

// The scratch file's name for a process id and a counter value.
std::string scratch_file_name(uint32_t pid, uint64_t number);
// The value the next scratch file will take.
uint64_t peek_scratch_counter();

}  // namespace kelvane
