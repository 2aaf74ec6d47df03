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

TEST(SharedLibrary, ExportsExactlyTheEightFunctionsAtOneVersion) {
    const std::string out = testing::command_output("nm -D --defined-only '" KELVANE_SDK_LIBRARY "'");
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t blank = line.rfind(' ');
        if (blank != std::string::npos) names.insert(line.substr(blank + 1));
    }
    // Each one in the version node KELVANE_1 of the symbol map, its default
    // version ("@@"), so that a later node can add functions beside them.
    EXPECT_EQ(names, (std::set<std::string>{"kv_attachment@@KELVANE_1", "kv_call@@KELVANE_1", "kv_close@@KELVANE_1",
                                            "kv_free@@KELVANE_1", "kv_free_bytes@@KELVANE_1", "kv_open@@KELVANE_1",
                                            "kv_run@@KELVANE_1", "kv_version@@KELVANE_1"}))
        << out;
}

TEST(SharedLibrary, CarriesNoFaultPoints) {
    // The whole symbol table, local symbols included: the library's own
    // workers are there, the fault points the tests install hooks at are not.
    const std::string out = testing::command_output("nm -C '" KELVANE_SDK_LIBRARY "'");
    EXPECT_NE(out.find("kelvane::open_file_handle("), std::string::npos) << "no symbol table to look at";
    for (const char* name : {"set_fault_hook", "fault_point", "request_parse_point"}) {
        EXPECT_EQ(out.find(name), std::string::npos) << name;
    }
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
