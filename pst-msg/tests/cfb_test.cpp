// The compound-file layer: files written by CfbWriter read back through
// CfbReader and pass python3-olefile's view and structural checks (no orphan
// or cross-linked sectors, a red-black directory tree in [MS-CFB] order,
// names and sizes as written).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-msg/cfb/cfb_reader.hpp"
#include "kelvane/pst-msg/cfb/cfb_writer.hpp"
#include "olefile_probe.hpp"

namespace kelvane {
namespace {

// Nodes are created in list order, so a storage must be listed before its children. The size has
// no effect for a storage.
struct Node {
    std::string path;
    bool storage = false;
    size_t size = 0;
};

// Pseudo-random bytes that depend only on path and size, so a test can recompute what a stream
// should hold. The seed is forced odd because the xorshift steps below would turn a zero state
// into zeros for ever.
std::vector<uint8_t> content(const std::string& path, size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t x = update_crc32(0, std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size())) | 1;
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

// The usual CRC-32, with the complement before and after that update_crc32 leaves to its caller.
// The digests printed by the probe are compared with it.
uint32_t crc(std::span<const uint8_t> bytes) { return update_crc32(0xFFFFFFFF, bytes) ^ 0xFFFFFFFF; }

struct Layout {
    const char* name;
    std::vector<Node> nodes;
};

// The layouts sit on the edges of the format: 64-byte mini sectors, 512-byte sectors, the
// 4096-byte limit below which a stream goes to the mini stream, and the 109 FAT sectors the header
// can list.
std::vector<Layout> layouts() {
    std::vector<Layout> out;
    out.push_back({"root only", {}});
    // Sizes 63, 64 and 65 surround one mini sector, and 4095 is the largest size that still
    // belongs in the mini stream.
    out.push_back({"mini stream sizes",
                   {{"/s0", false, 0}, {"/s1", false, 1}, {"/s63", false, 63}, {"/s64", false, 64},
                    {"/s65", false, 65}, {"/s4095", false, 4095}}});
    // 4096 bytes fill exactly eight regular sectors, and 4097 spill one byte into a ninth.
    out.push_back({"regular sector sizes", {{"/b4096", false, 4096}, {"/b4097", false, 4097}, {"/b100000", false, 100000}}});
    out.push_back({"nested storages",
                   {{"/a", true, 0},
                    {"/a/x", false, 10},
                    {"/a/b", true, 0},
                    {"/a/b/c", true, 0},
                    {"/a/b/c/deep", false, 5000},
                    {"/a/b/y", false, 700},
                    {"/z", false, 3}}});
    Layout many{"300 siblings", {}};
    // Names arrive in ascending order (00000000, 00001EEF, ...), which would degrade an unbalanced
    // tree into a chain. Sizes cycle through 0, 50, 100, 150 and 200, mixing empty streams with
    // small ones.
    for (int i = 0; i < 300; ++i) many.nodes.push_back({fmt::format("/__substg1.0_{:08X}", i * 7919), false, size_t(i % 5) * 50});
    out.push_back(many);
    // 8 MB take 16,384 sectors, mapped by more than 109 FAT sectors.
    out.push_back({"FAT past 109 sectors", {{"/big", false, 8u << 20}, {"/small", false, 100}}});
    // The first name has 31 UTF-16 units, the most allowed. The last is a single character that
    // takes two units, so counting characters or UTF-8 bytes would give the wrong length.
    out.push_back({"names",
                   {{"/abcdefghijklmnopqrstuvwxyz01234", false, 1},
                    {"/\xC3\xA9t\xC3\xA9", false, 2},
                    {"/\xCE\xA9mega", true, 0},
                    {"/\xCE\xA9mega/Mixed Case", false, 3},
                    {"/\xF0\x9F\x98\x80", false, 4}}});
    return out;
}

// Uses EXPECT throughout, since ASSERT cannot be used in a function that returns a value. On
// failure the result is empty.
std::vector<uint8_t> build(const Layout& layout) {
    CfbWriter w;
    for (const Node& n : layout.nodes) {
        auto r = n.storage ? w.create_storage(n.path) : w.create_stream(n.path, content(n.path, n.size));
        EXPECT_TRUE(r) << n.path << ": " << r.error().message;
    }
    for (const auto& e : w.walk())
        if (e.is_storage) {
            // The creation time follows the path length, 1002 for "/a" and 1004 for "/a/b", so
            // stamps swapped between such storages show up in the listing. The root has to keep
            // zero.
            EXPECT_TRUE(w.set_times(e.path, e.path == "/" ? 0 : 1000 + e.path.size(), 2000));
        }
    auto bytes = std::move(w).finish();
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes ? *bytes : std::vector<uint8_t>{};
}

TEST(CfbWriterReader, LayoutsReadBackAndPassOlefile) {
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        const std::vector<uint8_t> bytes = build(layout);
        // A second build from the same layout must give identical bytes, so nothing in the output
        // may depend on the clock or on memory addresses.
        EXPECT_EQ(bytes, build(layout)) << "not deterministic";
        ASSERT_EQ(bytes.size() % 512, 0u);
        auto reader = CfbReader::open(bytes);
        ASSERT_TRUE(reader) << reader.error().message;

        // Our own listing, in the probe's form.
        std::string ours;
        // Appends one tab-separated row per entry and, for a stream, also compares the data with
        // what content() gives for that path.
        auto line = [&](const std::string& path, CfbEntryId id) {
            const CfbEntryInfo info = reader->info(id);
            std::string digest = "-";
            if (!info.is_storage) {
                auto data = reader->read_stream(id);
                EXPECT_TRUE(data) << path;
                if (data) {
                    EXPECT_EQ(*data, content(path, info.size)) << path;
                    digest = fmt::format("{:08x}", crc(*data));
                }
            }
            ours += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", path, info.is_storage ? "storage" : "stream", info.size,
                                info.creation_time, info.modification_time, digest);
        };
        line("/", CfbReader::kRoot);
        reader->walk(line);
        // One row for the root, which is added by hand, and one per node, so an entry that the
        // walk skips or repeats changes the count.
        size_t expected_lines = 1 + layout.nodes.size();
        EXPECT_EQ(static_cast<size_t>(std::count(ours.begin(), ours.end(), '\n')), expected_lines);
        for (const Node& n : layout.nodes) {
            auto id = reader->find(n.path);
            ASSERT_TRUE(id) << n.path;
            EXPECT_EQ(reader->is_storage(*id), n.storage);
            EXPECT_EQ(reader->stream_size(*id), n.size);
        }

        // Without olefile the comparison is skipped on a developer's machine but fails in CI, so
        // it cannot drop out there unnoticed.
        if (!testing::have_olefile()) {
            if (testing::in_ci()) FAIL() << "python3-olefile is not installed";
            continue;
        }
        // Nothing may stand between the two headings, as any finding of the structural check would
        // be printed there.
        EXPECT_EQ(testing::run_probe("cfb", bytes), "== check\n== list\n" + ours);
    }
}

TEST(CfbWriterReader, LookupIgnoresCase) {
    CfbWriter w;
    ASSERT_TRUE(w.create_storage("/Store"));
    ASSERT_TRUE(w.create_stream("/Store/__substg1.0_0037001F", {1, 2}));
    auto bytes = std::move(w).finish();
    ASSERT_TRUE(bytes);
    auto r = CfbReader::open(*bytes);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->find("/store/__SUBSTG1.0_0037001f"));
    // Only the last digit differs, so ignoring case must not loosen the match any further. The
    // next two lookups fail because a stream has no children and because a path must start with a
    // slash.
    EXPECT_FALSE(r->find("/store/__substg1.0_0037001E"));
    EXPECT_FALSE(r->find("/Store/__substg1.0_0037001F/below"));
    EXPECT_FALSE(r->find("relative"));
}

// A version 4 file (4096-byte sectors, which our writer never makes): the
// FAT in sector 0, the directory in sector 1, one 5000-byte stream in
// sectors 2 and 3.
TEST(CfbReader, ReadsVersion4) {
    // Five blocks: the header, then sectors 0 to 3. Sector n starts at (n + 1) * 4096, because the
    // header takes up a whole block.
    constexpr size_t kS = 4096;
    std::vector<uint8_t> f(5 * kS, 0);
    const uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(sig), std::end(sig), f.begin());
    write_u16_le(f, 24, 0x3E);
    write_u16_le(f, 26, 4);
    write_u16_le(f, 28, 0xFFFE);
    // Sector sizes are stored as powers of two: 2^12 = 4096 for sectors and 2^6 = 64 for mini
    // sectors.
    write_u16_le(f, 30, 12);
    write_u16_le(f, 32, 6);
    write_u32_le(f, 40, 1);
    write_u32_le(f, 44, 1);
    write_u32_le(f, 48, 1);
    write_u32_le(f, 56, 4096);
    write_u32_le(f, 60, 0xFFFFFFFE);
    write_u32_le(f, 68, 0xFFFFFFFE);
    // The first of the 109 header slots names sector 0 as the only FAT sector; the others are
    // marked free.
    write_u32_le(f, 76, 0);
    for (uint32_t i = 1; i < 109; ++i) write_u32_le(f, 76 + 4 * i, 0xFFFFFFFF);
    // Sector 0 is marked as the FAT itself, the directory chain ends after sector 1, and the
    // stream runs from sector 2 to sector 3, where it ends.
    const uint32_t fat[] = {0xFFFFFFFD, 0xFFFFFFFE, 3, 0xFFFFFFFE};
    for (uint32_t i = 0; i < kS / 4; ++i) write_u32_le(f, kS + 4 * i, i < 4 ? fat[i] : 0xFFFFFFFF);
    const size_t dir = 2 * kS;
    // Sets the left, right and child links of all 32 entries to "none". Left at zero, they would
    // point to entry 0, the root.
    for (uint32_t e = 0; e < kS / 128; ++e)
        for (uint32_t field : {68u, 72u, 76u}) write_u32_le(f, dir + 128 * e + field, 0xFFFFFFFF);
    auto entry = [&](uint32_t e, std::u16string_view name, uint8_t type, uint32_t child, uint32_t start, uint64_t size) {
        const size_t at = dir + 128 * e;
        for (size_t i = 0; i < name.size(); ++i) write_u16_le(f, at + 2 * i, name[i]);
        // The name length is in bytes and includes the terminator: "data" gives 2 * 4 + 2 = 10.
        write_u16_le(f, at + 64, static_cast<uint16_t>(2 * name.size() + 2));
        f[at + 66] = type;
        f[at + 67] = 1;
        write_u32_le(f, at + 76, child);
        write_u32_le(f, at + 116, start);
        write_u64_le(f, at + 120, size);
    };
    entry(0, u"Root Entry", 5, 1, 0xFFFFFFFE, 0);
    entry(1, u"data", 2, 0xFFFFFFFF, 2, 5000);
    const auto data = content("/data", 5000);
    // Sector 2 starts at 3 * 4096 = 12288. One copy is enough because sector 3 follows directly;
    // the 5000 bytes fill the first and put 904 in the second.
    std::copy(data.begin(), data.end(), f.begin() + 3 * kS);

    auto r = CfbReader::open(f);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->major_version(), 4);
    auto id = r->find("/DATA");
    ASSERT_TRUE(id);
    auto bytes = r->read_stream(*id);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(*bytes, data);
    if (testing::have_olefile()) {
        EXPECT_EQ(testing::run_probe("list", f),
                  fmt::format("/\tstorage\t0\t0\t0\t-\n/data\tstream\t5000\t0\t0\t{:08x}\n", crc(data)));
    }
}

TEST(CfbWriter, RefusesWhatTheFormatCannotHold) {
    // Only the result of the last call in act counts; earlier calls prepare the state and their
    // results are discarded. The whole error text is compared, so rewording a message in the
    // writer means changing it here too.
    struct Case {
        const char* what;
        std::function<CfbResult<void>(CfbWriter&)> act;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"name of 32 units", [](CfbWriter& w) { return w.create_stream("/abcdefghijklmnopqrstuvwxyz012345", {}); },
         "/abcdefghijklmnopqrstuvwxyz012345: name of 32 UTF-16 units (at most 31)"},
        {"same name in another case",
         [](CfbWriter& w) {
             (void)w.create_stream("/Name", {});
             // The clash is found although one entry is a stream and the other a storage, since
             // both share the names of their parent.
             return w.create_storage("/nAME");
         },
         "/nAME: entry exists"},
        {"missing parent", [](CfbWriter& w) { return w.create_stream("/a/b", {}); }, "/a/b: parent storage does not exist"},
        {"parent is a stream",
         [](CfbWriter& w) {
             (void)w.create_stream("/a", {});
             return w.create_stream("/a/b", {});
         },
         "/a/b: parent storage does not exist"},
        {"forbidden character", [](CfbWriter& w) { return w.create_stream("/a:b", {}); }, "/a:b: name holds one of \\ : !"},
        {"the root itself", [](CfbWriter& w) { return w.create_storage("/"); }, "/: not a path below the root"},
        {"times on a stream",
         [](CfbWriter& w) {
             (void)w.create_stream("/s", {});
             return w.set_times("/s", 1, 1);
         },
         "/s: a stream has no time stamps"},
        {"root creation time", [](CfbWriter& w) { return w.set_times("/", 1, 1); },
         "the root storage has no creation time"},
        {"times of a missing entry", [](CfbWriter& w) { return w.set_times("/nothing", 1, 1); }, "/nothing: no such entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new writer, so entries left by one cannot cause the error expected in
        // another.
        CfbWriter w;
        auto r = c.act(w);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace kelvane
