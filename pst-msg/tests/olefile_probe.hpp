#pragma once
// Runs tests/olefile_probe.py (python3-olefile as an independent reader) over
// bytes or a file and returns what it printed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "samples.hpp"

namespace kelvane::testing {

inline bool have_olefile() {
    static const bool ok = std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") == 0;
    return ok;
}

// Skips the test when olefile is missing, fails instead when CI is set.
#define KV_REQUIRE_OLEFILE()                                                              \
    do {                                                                                  \
        if (!::kelvane::testing::have_olefile()) {                                        \
            if (::kelvane::testing::in_ci()) FAIL() << "python3-olefile is not installed"; \
            GTEST_SKIP() << "python3-olefile is not installed";                           \
        }                                                                                 \
    } while (0)

inline std::string run_probe_on_file(const std::string& mode, const std::filesystem::path& file) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "olefile_probe.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' " + mode + " '" + file.string() + "' 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::array<char, 65536> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int status = pclose(pipe);
    if (status != 0) out += "\nexit status " + std::to_string(status);
    return out;
}

inline std::string run_probe(const std::string& mode, std::span<const uint8_t> bytes) {
    std::string name = (std::filesystem::temp_directory_path() / "kelvane-msg-probe-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return "mkstemp failed";
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    const std::filesystem::path file(name);
    std::string result = run_probe_on_file(mode, file);
    std::filesystem::remove(file);
    return result;
}

}  // namespace kelvane::testing
