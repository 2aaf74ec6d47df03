// The library loaded by a Python host through ctypes (ctypes_host.py): the
// top folder's answers and the refusal of paths holding a NUL, on a store
// whose top folder holds messages beside its subfolders and on the real
// sample that files its only message there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "report_fixtures.hpp"
#include "samples.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

TEST(CtypesHost, TopFolderAndPathsWithANul) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized library does not load into the Python interpreter";
#endif
    KV_REQUIRE_PYTHON();
    const testing::TempFile store(testing::top_folder_store());
    std::string command = "/usr/bin/python3 '" +
                          (std::filesystem::path(__FILE__).parent_path() / "ctypes_host.py").string() +
                          "' '" KELVANE_SDK_LIBRARY "' '" + store.str() + "' 2";
    const std::filesystem::path sample = testing::sample_pst("attachAndInline.pst");
    if (std::filesystem::exists(sample)) {
        command += " '" + sample.string() + "' 1";
    } else if (testing::in_ci()) {
        ADD_FAILURE() << "missing " << sample;
    }
    EXPECT_EQ(testing::command_output(command + " 2>&1"), "ok\n");
}

}  // namespace
}  // namespace kelvane
