#pragma once
// Paths of the real sample files and the structural checker, for tests.
// Tests that need the samples skip when the folder is absent, and fail when
// the CI environment variable is set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvane::testing {

inline std::filesystem::path samples_dir() { return std::filesystem::path(KELVANE_SAMPLES_DIR); }
inline bool have_samples() { return std::filesystem::is_directory(samples_dir() / "pst"); }
inline std::filesystem::path sample_pst(const std::string& name) { return samples_dir() / "pst" / name; }

// The Unicode PST samples (every one but the ANSI file).
inline std::vector<std::string> unicode_pst_samples() {
    return {"sample1.pst", "dist-list.pst", "passworded.pst", "attachAndInline.pst", "test_unicode.pst"};
}

inline std::vector<uint8_t> read_whole_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// True when CI is set: tests that need an independent reader fail, not skip,
// when it is missing.
inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

}  // namespace kelvane::testing

// Skips the test when the samples are absent, but fails it when CI is set:
// there a missing folder is a wrong path, not a machine without samples.
#define KV_REQUIRE_SAMPLES()                                                                                     \
    do {                                                                                                         \
        if (!::kelvane::testing::have_samples()) {                                                               \
            if (::kelvane::testing::in_ci()) FAIL() << "samples missing: " << ::kelvane::testing::samples_dir(); \
            GTEST_SKIP() << "no samples";                                                                        \
        }                                                                                                        \
    } while (0)
