#pragma once
// The independent readers and other programs tests run: whether a command is
// on the PATH, shell quoting of the arguments, and the requirement of the
// readers (skip without them, fail when CI is set).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "samples.hpp"

namespace kelvane::testing {

inline bool have_command(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// `p` in single quotes for /bin/sh, its own single quotes escaped.
inline std::string shell_quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace kelvane::testing

// Fails in CI, skips elsewhere, when a reader is missing.
#define KV_REQUIRE_READERS()                                                                     \
    do {                                                                                         \
        const bool readers = ::kelvane::testing::have_command("pffexport") &&                    \
                             ::kelvane::testing::have_command("pffinfo") &&                      \
                             ::kelvane::testing::have_command("readpst");                        \
        if (!readers && ::kelvane::testing::in_ci()) FAIL() << "pff-tools or pst-utils missing"; \
        if (!readers) GTEST_SKIP() << "pff-tools or pst-utils missing";                          \
    } while (0)
