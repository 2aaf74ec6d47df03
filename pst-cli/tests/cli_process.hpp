/*
 * A call blocks until the child has ended and reads both streams back only then; as the child
 * writes to files, not pipes, large output cannot fill a buffer and stall it. A failed start is an
 * exception, while a failed run is an ordinary result for the test to check.
 */
#pragma once
// Runs the kelvane executable with arguments and collects its exit code,
// stdout and stderr (through files in a fresh temporary directory).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace kelvane::testing {

struct CliRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline std::string read_text_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline CliRun run_kelvane(const std::vector<std::string>& args) {
    const TempDir temp;
    const std::filesystem::path& dir = temp.path();
    const std::string out_path = (dir / "out").string();
    const std::string err_path = (dir / "err").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as stdin a read ends at once instead of waiting on the terminal of whoever
    // runs the tests.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_text = {KELVANE_CLI_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_text, which must not grow or move from here until the spawn.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, KELVANE_CLI_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CliRun run;
    if (spawned == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        // A child killed by a signal has no exit status, so it gets the number a shell would show:
        // SIGABRT, 6, gives 134.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = read_text_file(out_path);
        run.err = read_text_file(err_path);
    }
    if (spawned != 0) throw std::runtime_error("cannot start " KELVANE_CLI_BINARY);
    return run;
}

}  // namespace kelvane::testing
