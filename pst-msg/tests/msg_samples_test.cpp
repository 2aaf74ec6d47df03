// The real .msg samples read through our compound-file reader and read_msg
// agree with python3-olefile: every storage and stream with its size, times
// and bytes, and the class, subject, body, recipients, attachments and named
// properties. Each sample written again reads back as the same model.
#include <gtest/gtest.h>

#include <filesystem>

#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "msg_fixtures.hpp"
#include "olefile_probe.hpp"

namespace kelvane {
namespace {

std::vector<std::filesystem::path> msg_samples() {
    std::vector<std::filesystem::path> out;
    const auto dir = testing::samples_dir() / "msg";
    if (std::filesystem::is_directory(dir))
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".msg") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MsgSamples, AgreeWithOlefile) {
    const auto samples = msg_samples();
    if (samples.empty()) {
        if (testing::in_ci()) FAIL() << "no .msg samples in " << testing::samples_dir();
        GTEST_SKIP() << "no .msg samples";
    }
    KV_REQUIRE_OLEFILE();
    for (const auto& path : samples) {
        SCOPED_TRACE(path.filename().string());
        const auto bytes = testing::read_whole_file(path);
        auto cfb = CfbReader::open(bytes);
        ASSERT_TRUE(cfb) << cfb.error().message;
        EXPECT_EQ(testing::run_probe_on_file("list", path), testing::render_listing(*cfb));

        auto message = read_msg(bytes);
        ASSERT_TRUE(message) << message.error().to_string();
        EXPECT_EQ(testing::run_probe_on_file("msg", path), testing::render_msg(*message));

        auto again = write_msg(*message);
        ASSERT_TRUE(again) << again.error().to_string();
        auto back = read_msg(*again);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_TRUE(*back == *message);
        EXPECT_EQ(testing::run_probe("check", *again), "");
    }
}

}  // namespace
}  // namespace kelvane
