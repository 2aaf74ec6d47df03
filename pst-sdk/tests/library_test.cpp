// The shared library as a host sees it: exactly the eight exports in its
// dynamic symbol table, and loadable with dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "kelvane.h"
#include "report_fixtures.hpp"

namespace kelvane {
namespace {

TEST(SharedLibrary, ExportsExactlyTheEightFunctions) {
    const std::string out = testing::command_output("nm -D --defined-only '" KELVANE_SDK_LIBRARY "'");
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.rfind(' ');
        if (blank != std::string::npos) names.insert(line.substr(blank + 1));
    }
    EXPECT_EQ(names, (std::set<std::string>{"kv_attachment", "kv_call", "kv_close", "kv_free", "kv_free_bytes",
                                            "kv_open", "kv_run", "kv_version"}))
        << out;
}

TEST(SharedLibrary, LoadsWithDlopen) {
    void* library = ::dlopen(KELVANE_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto version = reinterpret_cast<kv_version_fn>(::dlsym(library, "kv_version"));
    const auto call = reinterpret_cast<kv_call_fn>(::dlsym(library, "kv_call"));
    const auto free_text = reinterpret_cast<kv_free_fn>(::dlsym(library, "kv_free"));
    ASSERT_TRUE(version && call && free_text);
    EXPECT_STREQ(version(), "1.0.0");
    char* json = nullptr;
    EXPECT_EQ(call(1'000'000, "{\"op\":\"overview\"}", &json), KV_STATUS_NO_HANDLE);
    EXPECT_STREQ(json, "{\"error\":{\"code\":\"PST-U002\",\"message\":\"no open file has this handle\"}}");
    free_text(json);
    EXPECT_EQ(::dlclose(library), 0);
}

}  // namespace
}  // namespace kelvane
