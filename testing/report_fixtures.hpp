#pragma once
// Test support for the JSON and report writers: a scratch directory removed with the
// object, whole-file helpers, and running the Python reference renderer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane::testing {

// The reports' tests' name for the one temporary directory of the tests.
using ScratchDir = TempDir;

inline void put_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::string get_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The standard output of a shell command; empty when it could not run.
inline std::string command_output(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    return out;
}

// The reference renderer next to this file, run by the system's Python.
inline std::string json_reference_script() {
    return (std::filesystem::path(__FILE__).parent_path() / "json_reference.py").string();
}

inline bool have_system_python() { return std::filesystem::exists("/usr/bin/python3"); }

// "ok\n" when `text` is exactly Python's two-space rendering of the document
// it holds (plus a final line feed when asked for) and the objects under each
// of `sorted_keys` list their keys in byte order; else what differs.
inline std::string check_pretty_json(const std::string& text, bool final_newline,
                                     const std::vector<std::string>& sorted_keys = {}) {
    ScratchDir dir;
    put_text(dir / "doc.json", text);
    std::string command = "/usr/bin/python3 '" + json_reference_script() + "' pretty '" + (dir / "doc.json").string() +
                          "' " + (final_newline ? "1" : "0");
    for (const std::string& k : sorted_keys) command += " '" + k + "'";
    return command_output(command + " 2>&1");
}

}  // namespace kelvane::testing

// Skips without the system Python, but fails under CI.
#define KV_REQUIRE_PYTHON()                                                        \
    do {                                                                           \
        if (!::kelvane::testing::have_system_python()) {                           \
            if (::kelvane::testing::in_ci()) FAIL() << "/usr/bin/python3 missing"; \
            GTEST_SKIP() << "no /usr/bin/python3";                                 \
        }                                                                          \
    } while (0)
