// Archives written by the ZipWriter opened by independent readers: unzip -t,
// zipinfo -v, Python's zipfile (testzip) and bsdtar reading the archive as a
// stream from its local headers. Each must accept the archive and list the
// same entries with the same sizes as the project's reader, which reads
// back every byte. Skipped without the tools, failed under CI.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "external_tools.hpp"
#include "zip_archive_check.hpp"
#include "zip_fixtures.hpp"

namespace kelvane {
namespace {

using testing::DirectoryEntry;
using testing::StreamedEntry;
using testing::WholeEntry;

struct ArchiveCase {
    const char* what;
    std::vector<testing::EntrySpec> specs;
};

std::vector<testing::EntrySpec> directories(size_t count) {
    std::vector<testing::EntrySpec> specs;
    for (size_t i = 0; i < count; ++i) {
        if (i % 1000 == 0) specs.push_back(WholeEntry{"m/" + std::to_string(i) + ".eml", testing::text_bytes(100, i)});
        else specs.push_back(DirectoryEntry{"d" + std::to_string(i) + "/"});
    }
    return specs;
}

TEST(ZipExternal, IndependentReadersListTheSameEntries) {
    KV_REQUIRE_ZIP_TOOLS();
    const std::vector<ArchiveCase> cases = {
        {"empty", {}},
        {"one entry", {WholeEntry{"message.eml", testing::text_bytes(5000)}}},
        {"streamed, directories and non-ASCII names",
         {
             DirectoryEntry{"Posteingang/"},
             DirectoryEntry{"Posteingang/Grüße – 日本/"},
             WholeEntry{"Posteingang/Grüße – 日本/Ünïcödé 🙂.eml", testing::text_bytes(20000, 5)},
             WholeEntry{"Posteingang/stored.bin", testing::noise(3000)},
             WholeEntry{"Posteingang/empty.eml", {}},
             StreamedEntry{"Posteingang.mbox", {testing::text_bytes(100000, 6), {}, testing::noise(70000, 7)}},
             StreamedEntry{"Leer.mbox", {}},
             StreamedEntry{"Другое.mbox", {testing::text_bytes(10, 8)}},
         }},
        {"65534 entries", directories(65534)},
        {"65535 entries", directories(65535)},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string path = dir.file("archive.zip");
        std::vector<ZipEntry> recorded;
        testing::write_archive(path, c.specs, &recorded);
        testing::expect_readers_agree(path, recorded);
        // The project's reader: every entry, every byte.
        auto file = open_input_file(path);
        ASSERT_TRUE(file);
        auto listed = read_zip_archive(*file);
        ASSERT_TRUE(listed) << listed.error().to_string();
        ASSERT_EQ(*listed, recorded);
        for (size_t i = 0; i < c.specs.size(); ++i) {
            auto whole = read_zip_entry_data(*file, (*listed)[i]);
            ASSERT_TRUE(whole) << whole.error().to_string();
            EXPECT_EQ(*whole, testing::spec_data(c.specs[i])) << recorded[i].name;
        }
    }
}

}  // namespace
}  // namespace kelvane
