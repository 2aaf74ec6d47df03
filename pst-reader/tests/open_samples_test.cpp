// Opening the real samples through input files, owned and borrowed, and
// comparing header facts with an independent reader.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

namespace t = kelvane::testing;

// Each sample is opened twice from one input file: first strictly on a borrowed file, then
// leniently on the same file handed over. The borrowed open has to come first, because the second
// one moves the file away.
TEST(OpenSamples, EveryUnicodeSampleOpensStrictlyWithoutProblems) {
    KV_REQUIRE_SAMPLES();
    for (const std::string& name : t::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        auto file = open_input_file(t::sample_pst(name).string());
        ASSERT_TRUE(file);
        // Borrowed: the input file stays with the caller.
        auto strict = open_pst(*file, standard_reader_limits());
        ASSERT_TRUE(strict) << strict.error().to_string();
        EXPECT_FALSE(strict->byte_source.owns_source());
        EXPECT_EQ(strict->header.version, 23);
        EXPECT_EQ(strict->header.crypt_method, CryptMethod::permute);
        EXPECT_GT(strict->node_map.size(), 10u);
        EXPECT_GT(strict->block_map.size(), 10u);
        // Standard nodes of every store: message store, name-to-ID map,
        // root folder.
        for (NodeId nid : {0x21u, 0x61u, 0x122u}) EXPECT_NE(find_node(*strict, nid), nullptr) << nid;
        // Compared again below with ==, so both opens must list the same offsets in the same
        // order.
        EXPECT_TRUE(std::ranges::is_sorted(strict->btree_page_offsets));

        // Owned, and lenient: the same maps and no problem.
        auto lenient = open_pst_with_problems(make_file_source(std::move(*file)), standard_reader_limits());
        ASSERT_TRUE(lenient) << lenient.error().to_string();
        EXPECT_TRUE(lenient->problems.empty());
        EXPECT_TRUE(lenient->file.byte_source.owns_source());
        // The file that strict borrowed has been moved from by now, so these checks compare only
        // tables that were loaded during the open and read nothing through strict.
        EXPECT_TRUE(std::ranges::equal(lenient->file.node_map, strict->node_map));
        EXPECT_TRUE(std::ranges::equal(lenient->file.block_map, strict->block_map));
        EXPECT_EQ(lenient->file.btree_page_offsets, strict->btree_page_offsets);
    }
}

TEST(OpenSamples, AnsiSampleIsRefusedAndAnOwnedFileIsClosed) {
    KV_REQUIRE_SAMPLES();
    auto file = open_input_file(t::sample_pst("test_ansi.pst").string());
    ASSERT_TRUE(file);
    // The number is kept apart from the file object, which is moved from below, so that the
    // descriptor can still be probed afterwards.
    const int fd = file->fd();
    auto borrowed = open_pst(*file, standard_reader_limits());
    ASSERT_FALSE(borrowed);
    EXPECT_EQ(borrowed.error().to_string(), "PST-H004: ANSI PST (version 14) is not supported");
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // a borrowed file stays open

    auto owned = open_pst_with_problems(make_file_source(std::move(*file)), standard_reader_limits());
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().to_string(), "PST-H004: ANSI PST (version 14) is not supported");
    // This holds only while nothing opens another descriptor in between: the system hands out the
    // lowest free number, and a reused one would look open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // an owned file is closed on failure
}

// pffinfo's view of a file: size, type and encryption.
std::string run(const std::string& command) {
    // Collects standard output until end of file. A pipe that cannot be started gives the same
    // empty string as a command that prints nothing, and the exit status is dropped.
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return out;
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    return out;
}

TEST(OpenSamples, HeaderFactsAgreeWithPffinfo) {
    KV_REQUIRE_SAMPLES();
    // The shell's command -v prints nothing for a tool it cannot find, so empty output means it is
    // missing.
    if (run("command -v pffinfo").empty()) {
        // FAIL returns from the test, so the skip below is reached only outside CI.
        if (t::in_ci()) FAIL() << "pffinfo is missing";
        GTEST_SKIP() << "pffinfo is not installed";
    }
    for (const std::string& name : t::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        const std::string path = t::sample_pst(name).string();
        const std::string info = run("pffinfo '" + path + "' 2>/dev/null");
        auto file = open_input_file(path);
        ASSERT_TRUE(file);
        auto f = open_pst(make_file_source(std::move(*file)), standard_reader_limits());
        ASSERT_TRUE(f);
        // The two parts add up to the whole file: an end of 1000 with 24 trailing bytes must
        // appear as 1024 bytes in the output.
        const uint64_t size = f->header.file_eof + f->header.trailing_bytes;
        // The match is literal, including both tabs after the label.
        EXPECT_NE(info.find("File size:\t\t" + std::to_string(size) + " bytes"), std::string::npos) << info;
        EXPECT_NE(info.find("Personal Storage Tables (PST)"), std::string::npos) << info;
        EXPECT_NE(info.find("64-bit"), std::string::npos) << info;          // Unicode
        EXPECT_NE(info.find("compressible"), std::string::npos) << info;    // permute
    }
}

}  // namespace
}  // namespace kelvane
