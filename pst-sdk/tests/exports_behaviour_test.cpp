// What the exported functions do with their out-pointers, handles and
// ownership, beside the statuses of the table test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvane.h"
#include "kelvane/pst-sdk/c_result.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-sdk/handle_table.hpp"
#include "sdk_support.hpp"

namespace kelvane {
namespace {

using testing::Answer;

TEST(ExportsBehaviour, OpenOutPointersAndHandleNumbers) {
    testing::SdkStore store;
    const std::string path = store.file.str();

    uint64_t first = 0;
    const Answer overview = testing::open(path, &first);
    ASSERT_EQ(overview.status, 0);

    // Failed opens take no number; an open without out_handle takes one.
    EXPECT_EQ(testing::open("/nonexistent/x.pst").status, 1);
    testing::TempFile empty(std::vector<uint8_t>{});
    EXPECT_EQ(testing::open(empty.str()).status, 1);
    EXPECT_EQ(kv_open(path.c_str(), nullptr, nullptr), 0);  // registered, known to nobody
    uint64_t third = 0;
    EXPECT_EQ(kv_open(path.c_str(), &third, nullptr), 0);  // no text, still open
    EXPECT_EQ(third, first + 2);
    EXPECT_EQ(testing::call(first + 1, "{\"op\":\"overview\"}"), overview);
    kv_close(first + 1);

    // Two handles of one path are independent; closing is idempotent.
    EXPECT_EQ(testing::call(third, "{\"op\":\"overview\"}"), overview);
    kv_close(first);
    kv_close(first);
    kv_close(0);
    kv_close(~uint64_t{0});
    EXPECT_EQ(testing::call(first, "{\"op\":\"overview\"}").status, 6);
    EXPECT_EQ(testing::call(third, "{\"op\":\"overview\"}"), overview);

    // The overview op answers kv_open's text byte for byte after pages.
    EXPECT_EQ(testing::call(third, "{\"op\":\"search\",\"query\":\"o\"}").status, 0);
    EXPECT_EQ(testing::call(third, "{\"op\":\"overview\",\"op\":\"overview\",\"x\":[1]}"), overview);
    kv_close(third);

    // A NULL path writes 0 through out_handle.
    uint64_t handle = 5;
    EXPECT_EQ(kv_open(nullptr, &handle, nullptr), 2);
    EXPECT_EQ(handle, 0u);
}

TEST(ExportsBehaviour, RequestKeys) {
    testing::SdkStore store;
    uint64_t h = 0;
    const Answer overview = testing::open(store.file.str(), &h);
    // Find Inbox's NID in the overview.
    const std::string& o = *overview.json;
    const size_t at = o.find("\"name\":\"Inbox\"");
    ASSERT_NE(at, std::string::npos);
    const size_t nid_at = o.rfind("{\"nid\":", at) + 7;
    const std::string inbox = o.substr(nid_at, o.find(',', nid_at) - nid_at);
    const auto page = [&](const std::string& keys) {
        return testing::call(h, ("{\"op\":\"page\",\"folder\":" + inbox + keys + "}").c_str());
    };
    // Defaults, nulls, repeated keys (the last counts), a query of another
    // type (no filter), and keys no op reads.
    const Answer all = page("");
    ASSERT_EQ(all.status, 0);
    EXPECT_EQ(page(",\"offset\":null,\"limit\":null,\"query\":42,\"nid\":\"x\""), all);
    EXPECT_EQ(page(",\"limit\":1,\"limit\":100"), all);
    EXPECT_EQ(page(",\"limit\":100,\"offset\":0,\"query\":\"\""), all);
    EXPECT_EQ(testing::call(h, "{\"op\":\"search\",\"offset\":1.5}"), testing::call(h, "{\"op\":\"search\"}"));
    EXPECT_NE(page(",\"limit\":1"), all);
    kv_close(h);
}

TEST(ExportsBehaviour, VersionAndFreeing) {
    EXPECT_STREQ(kv_version(), "1.0.0");
    EXPECT_EQ(kv_version(), kv_version());
    // The header's macros and the export tell the same version.
    EXPECT_STREQ(KV_VERSION, kv_version());
    EXPECT_EQ(fmt::format("{}.{}.{}", KV_VERSION_MAJOR, KV_VERSION_MINOR, KV_VERSION_PATCH), kv_version());
    static_assert(KV_VERSION_NUMBER == KV_VERSION_MAJOR * 10000 + KV_VERSION_MINOR * 100 + KV_VERSION_PATCH);
    EXPECT_EQ(KV_VERSION_NUMBER, 10000);
    // kv_run's statuses are the exit codes of the report statuses.
    EXPECT_EQ(report_status_exit_code(ReportStatus::passed), KV_STATUS_OK);
    EXPECT_EQ(report_status_exit_code(ReportStatus::passed_with_warnings), KV_STATUS_PASSED_WITH_WARNINGS);
    EXPECT_EQ(report_status_exit_code(ReportStatus::failed), KV_STATUS_FAILED);
    EXPECT_EQ(report_status_exit_code(ReportStatus::incomplete), KV_STATUS_INCOMPLETE);
    kv_free(nullptr);
    kv_free_bytes(nullptr, 0);
    kv_free_bytes(nullptr, 10);
    kv_free_bytes(empty_attachment_bytes(), 0);
    kv_free_bytes(empty_attachment_bytes(), 1);  // never freed, whatever the length
    EXPECT_EQ(viewer_reader_limits(), (ReaderLimits{50'000'000, 536'870'912, 10'000'000, 10'000'000, 16}));
}

// kv_attachment's hand-over: the name as a JSON string, the bytes copied to
// a buffer of their exact length or handed over in their own storage, the
// empty attachment's pointer, and nothing on failure; out-pointers may be
// NULL.
TEST(ExportsBehaviour, AttachmentHandOver) {
    const std::vector<uint8_t> data = {1, 2, 3, 0, 5};
    struct Case {
        const char* what;
        int32_t status;
        std::vector<uint8_t> bytes;
        bool want_json, want_bytes, want_len;
    };
    const std::vector<Case> cases = {
        {"all out-pointers", 0, data, true, true, true},
        {"length alone", 0, data, false, false, true},
        {"bytes without length", 0, data, false, true, false},
        {"empty attachment", 0, {}, true, true, true},
        {"a failure", 1, data, true, true, true},
        {"nothing asked for", 0, data, false, false, false},
    };
    // Each case through both hand-overs: a copy of borrowed bytes, and the
    // vector's own storage, which the host gets without a copy.
    for (const bool owned : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (owned ? ", owned" : ", copied"));
            char* json = reinterpret_cast<char*>(1);
            uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
            size_t len = 99;
            const std::string name = c.status == 0 ? "\"a \\\"b\\\".txt\"" : "{\"error\":{}}";
            std::vector<uint8_t> storage = c.bytes;
            const uint8_t* const storage_data = storage.data();
            const int32_t status =
                owned ? deliver_attachment(c.status, name, std::move(storage), c.want_json ? &json : nullptr,
                                           c.want_bytes ? &bytes : nullptr, c.want_len ? &len : nullptr)
                      : deliver_attachment(c.status, name, c.bytes, c.want_json ? &json : nullptr,
                                           c.want_bytes ? &bytes : nullptr, c.want_len ? &len : nullptr);
            if (owned && c.status == 0 && c.want_bytes && !c.bytes.empty()) {
                EXPECT_EQ(bytes, storage_data);
            }
            EXPECT_EQ(status, c.status);
            if (c.want_json) {
                EXPECT_STREQ(json, name.c_str());
                kv_free(json);
            }
            if (c.want_len) {
                EXPECT_EQ(len, c.status == 0 ? c.bytes.size() : 0u);
            }
            if (c.want_bytes) {
                if (c.status != 0) {
                    EXPECT_EQ(bytes, nullptr);
                } else if (c.bytes.empty()) {
                    EXPECT_EQ(bytes, empty_attachment_bytes());
                    kv_free_bytes(bytes, 0);
                } else {
                    ASSERT_NE(bytes, nullptr);
                    EXPECT_EQ(std::memcmp(bytes, c.bytes.data(), c.bytes.size()), 0);
                    kv_free_bytes(bytes, c.bytes.size());
                }
            }
        }
    }
}

TEST(ExportsBehaviour, TextHandOver) {
    char* json = reinterpret_cast<char*>(1);
    EXPECT_EQ(deliver_c_text(0, std::string_view("a\0b", 3), &json), 0);
    EXPECT_EQ(json, nullptr);  // a text with a NUL inside is not handed out
    EXPECT_EQ(deliver_c_text(3, "{}", nullptr), 3);
    EXPECT_EQ(deliver_c_text(0, "", &json), 0);
    EXPECT_STREQ(json, "");
    kv_free(json);
    EXPECT_EQ(make_serialize_error_result("the writer failed"),
              (CallResult{9, testing::error_json("PST-E999", "the writer failed")}));
    EXPECT_EQ(internal_error_reply(), testing::error_json("PST-E999", "internal error in the Kelvane library"));
}

// A fault inside kv_close is swallowed and the handle is gone all the same;
// a fault with a file's lock held leaves the lock usable.
TEST(ExportsBehaviour, FaultsLeaveTheLibraryUsable) {
    testing::SdkStore store;
    uint64_t h = 0;
    const Answer overview = testing::open(store.file.str(), &h);
    for (int i = 0; i < 3; ++i) {
        testing::ArmedFault fault("call");
        EXPECT_EQ(testing::call(h, "{\"op\":\"overview\"}").status, 9);
    }
    EXPECT_EQ(testing::call(h, "{\"op\":\"overview\"}"), overview);
    {
        testing::ArmedFault fault("close", testing::FaultKind::OutOfMemory);
        kv_close(h);
    }
    EXPECT_EQ(testing::call(h, "{\"op\":\"overview\"}").status, 6);
}

}  // namespace
}  // namespace kelvane
