#pragma once
// The structural checker (pstcheck.py beside the samples), for tests of the
// files the kit writes. Tests that run it skip when it is absent, and fail
// when the CI environment variable is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "external_tools.hpp"
#include "samples.hpp"

namespace kelvane::testing {

inline bool have_pstcheck() { return std::filesystem::is_regular_file(KELVANE_PSTCHECK); }

// The checker's findings, every line but its summary. A new store of the
// kit's store builder gets one warning, about node 0xC01 (a node the mail
// client writes and the builder's fixed node set does not have); it is left
// out here.
inline std::vector<std::string> pstcheck_findings(const std::filesystem::path& file) {
    const std::filesystem::path log = file.string() + ".check";
    const std::string command = "/usr/bin/python3 " + shell_quoted(KELVANE_PSTCHECK) + " " +
                                shell_quoted(file) + " > " + shell_quoted(log) + " 2>&1";
    std::vector<std::string> findings;
    if (std::system(command.c_str()) < 0) findings.push_back("pstcheck did not run");
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.find(" errors, ") != std::string::npos) continue;
        if (line.rfind("NODE_EXPECTED: warning: node 0xC01 ", 0) == 0) continue;
        findings.push_back(line);
    }
    std::filesystem::remove(log);
    return findings;
}

}  // namespace kelvane::testing

// Skips the test when the checker is absent, but fails it when CI is set.
#define KV_REQUIRE_PSTCHECK()                                                                        \
    do {                                                                                             \
        if (!::kelvane::testing::have_pstcheck()) {                                                  \
            if (::kelvane::testing::in_ci()) FAIL() << "structural checker missing: " KELVANE_PSTCHECK; \
            GTEST_SKIP() << "no structural checker";                                                 \
        }                                                                                            \
    } while (0)
