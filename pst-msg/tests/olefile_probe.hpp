#pragma once
// Runs tests/olefile_probe.py (python3-olefile as an independent reader) over
// bytes or a file and returns what it printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "report_fixtures.hpp"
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
    return command_output("/usr/bin/python3 '" + script.string() + "' " + mode + " '" + file.string() + "' 2>&1");
}

inline std::string run_probe(const std::string& mode, std::span<const uint8_t> bytes) {
    ScratchDir dir;
    put_text(dir / "probe.msg", std::string(bytes.begin(), bytes.end()));
    return run_probe_on_file(mode, dir / "probe.msg");
}

}  // namespace kelvane::testing
