#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "ltp_fixture.hpp"
#include "pst_image.hpp"
#include "samples.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Node 0x61 as a property context: inline values, streams in heap items
// (subnodes past 3580 bytes) and raw HNIDs.
class MapNode {
public:
    MapNode& value(uint16_t id, uint16_t type, uint32_t v) {
        props_.push_back({id, type, v});
        return *this;
    }
    MapNode& stream(uint16_t id, const Bytes& bytes, uint16_t type = kPtBinary) {
        if (bytes.empty()) return value(id, type, 0);
        if (bytes.size() > 3580) {
            const uint32_t nid = (next_subnode_++ << 5) | 0x1F;
            subnodes_.push_back({nid, bytes});
            return value(id, type, nid);
        }
        return value(id, type, heap_.add(bytes));
    }
    MapNode& count(uint32_t n) { return value(kPidTagNameidBucketCount, kPtLong, n); }

    PstFile open() {
        testing::PstImageBuilder b;
        const auto blocks = testing::build_test_pc(heap_, props_);
        BlockId data = 0;
        if (blocks.size() == 1) {
            data = b.add_data_block(blocks[0]);
        } else {
            std::vector<BlockId> bids;
            uint32_t total = 0;
            for (const auto& blk : blocks) {
                bids.push_back(b.add_data_block(blk));
                total += uint32_t(blk.size());
            }
            data = b.add_internal_block(testing::xblock_bytes(1, total, bids));
        }
        BlockId sub = 0;
        if (!subnodes_.empty()) {
            std::vector<SubnodeEntry> entries;
            for (const auto& [nid, bytes] : subnodes_) entries.push_back({nid, testing::add_data_tree(b, bytes, 8176), 0});
            sub = testing::add_slblock(b, entries);
        }
        b.add_node({nid::kNameToIdMap, 0, data, sub});
        auto file = open_pst(b.build().bytes, standard_reader_limits());
        EXPECT_TRUE(file.has_value());
        return std::move(*file);
    }

private:
    testing::TestHeapBuilder heap_;
    std::vector<testing::TestProperty> props_;
    std::vector<std::pair<uint32_t, Bytes>> subnodes_;
    uint32_t next_subnode_ = 1025;
};

Bytes records(std::initializer_list<std::array<uint32_t, 4>> list) {  // {dwPropertyID, N, guid, index}
    Bytes out;
    for (const auto& r : list) {
        const auto rec = pack_nameid_entry(r[0], uint8_t(r[1]), uint16_t(r[2]), uint16_t(r[3]));
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

// Appends a string entry (padded to 4) and returns its offset.
uint32_t add_string(Bytes& stream, std::string_view utf8) {
    while (stream.size() % 4) stream.push_back(0);
    const uint32_t at = uint32_t(stream.size());
    const auto units = *encode_utf16le(utf8);
    for (int i = 0; i < 4; ++i) stream.push_back(uint8_t(units.size() >> (8 * i)));
    stream.insert(stream.end(), units.begin(), units.end());
    return at;
}

std::string m003(uint16_t prop, const std::string& message) {
    return FormatError::bad_property(nid::kNameToIdMap, prop, message).to_string();
}

std::array<uint8_t, 16> guid(uint8_t fill) {
    std::array<uint8_t, 16> g;
    g.fill(fill);
    return g;
}

TEST(NameToIdMapReader, DecodesStreams) {
    Bytes strings;
    const uint32_t abc = add_string(strings, "abc");
    const uint32_t cjk = add_string(strings, "\xE4\xB8\xAD");  // U+4E2D
    const uint32_t empty = add_string(strings, "");
    // An entry at an offset that is not a multiple of 4.
    const uint32_t odd = 26;
    strings.resize(odd, 0);
    for (uint8_t b : {2, 0, 0, 0, int('x'), 0}) strings.push_back(b);
    Bytes guids(32);
    for (int i = 0; i < 32; ++i) guids[i] = uint8_t(i < 16 ? 0xA0 : 0xB0);
    auto file = MapNode()
                    .count(0x0101FB)
                    .stream(kPidTagNameidStreamGuid, guids)
                    .stream(kPidTagNameidStreamEntry,
                            records({{0x8205, 0, 3, 0},
                                     {abc, 1, 4, 1},
                                     {cjk, 1, 1, 0x7FFE},
                                     {empty, 1, 0, 2},
                                     {abc, 1, 2, 3},  // same string entry again
                                     {odd, 1, 2, 4},
                                     {0x8205, 0, 3, 5}}))
                    .stream(kPidTagNameidStreamString, strings)
                    .open();
    for (bool lenient : {false, true}) {
        auto read = read_name_to_id_map(file, lenient);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_TRUE(read->problems.empty());
        const NameToIdMap& map = read->map;
        EXPECT_EQ(map.bucket_count, 0x0101FBu);
        ASSERT_EQ(map.guids.size(), 2u);
        EXPECT_EQ(map.guids[0], guid(0xA0));
        EXPECT_EQ(map.guids[1], guid(0xB0));
        const std::vector<NamedPropertyEntry> expected = {
            {uint32_t{0x8205}, 3, 0}, {std::string("abc"), 4, 1}, {std::string("\xE4\xB8\xAD"), 1, 0x7FFE},
            {std::string(), 0, 2},    {std::string("abc"), 2, 3}, {std::string("x"), 2, 4},
            {uint32_t{0x8205}, 3, 5},
        };
        EXPECT_EQ(map.entries, expected);
    }
}

TEST(NameToIdMapReader, BucketCountForms) {
    {  // only a bucket count
        auto file = MapNode().count(251).open();
        for (bool lenient : {false, true}) {
            auto read = read_name_to_id_map(file, lenient);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->map.bucket_count, 251u);
            EXPECT_TRUE(read->map.guids.empty() && read->map.entries.empty() && read->problems.empty());
        }
    }
    {  // 8 bytes: the first four count
        auto file = MapNode().stream(kPidTagNameidBucketCount, {7, 0, 0, 0, 9, 9, 9, 9}, kPtI8).open();
        EXPECT_EQ(read_name_to_id_map_strict(file)->bucket_count, 7u);
    }
    for (auto* file_of : {+[] { return MapNode().open(); }, +[] { return MapNode().value(1, kPtShort, 0x1234).open(); },
                          +[] { return MapNode().value(1, kPtBinary, 0).open(); }}) {
        auto file = file_of();
        auto strict = read_name_to_id_map(file, false);
        ASSERT_FALSE(strict.has_value());
        EXPECT_EQ(strict.error().to_string(), m003(1, "missing bucket count"));
        auto lenient = read_name_to_id_map(file, true);
        ASSERT_TRUE(lenient.has_value());
        EXPECT_EQ(lenient->map.bucket_count, 251u);
        ASSERT_EQ(lenient->problems.size(), 1u);
        EXPECT_EQ(lenient->problems[0].to_string(), m003(1, "missing bucket count"));
    }
}

// One row of the error matrix: the node, the strict error, and what a
// lenient read gives (nothing when it fails alike).
struct MatrixCase {
    const char* what;
    std::function<MapNode()> node;
    std::string error;
    std::optional<std::vector<NamedPropertyEntry>> lenient_entries;
    size_t lenient_guids = 0;
};

TEST(NameToIdMapReader, ErrorMatrix) {
    const uint32_t missing_hid = 0x1E0;  // item 15 of block 0: not in the heap
    auto base = [] { return MapNode().count(251); };
    const std::vector<MatrixCase> cases = {
        {"GUID stream of 20 bytes",
         [&] {
             return base()
                 .stream(2, Bytes(20, 1))
                 .stream(3, records({{1, 0, 3, 0}, {2, 0, 1, 1}, {3, 0, 3, 2}}));
         },
         m003(2, "20 bytes, not a multiple of 16"), std::vector<NamedPropertyEntry>{{uint32_t{2}, 1, 1}}},
        {"entry stream of 12 bytes", [&] { return base().stream(3, Bytes(12, 0)); },
         m003(3, "12 bytes, not a multiple of 8"), std::nullopt},
        {"property index 0x7FFF", [&] { return base().stream(3, records({{1, 0, 1, 0x7FFF}})); },
         m003(3, "property index 0x7FFF out of range"), std::nullopt},
        {"GUID index beyond the stream",
         [&] { return base().stream(3, records({{1, 0, 3, 9}, {2, 0, 0, 9}})); },
         m003(3, "GUID index 3 beyond the GUID stream"), std::vector<NamedPropertyEntry>{{uint32_t{2}, 0, 9}}},
        {"property ID mapped twice", [&] { return base().stream(3, records({{1, 0, 1, 1}, {2, 0, 1, 1}})); },
         m003(3, "property ID 0x8001 mapped twice"), std::nullopt},
        {"string offset out of range",
         [&] { return base().stream(3, records({{6, 1, 1, 0}, {7, 0, 1, 1}})).stream(4, Bytes{0, 0, 0, 0, 0, 0, 0, 0}); },
         m003(4, "string offset 6 out of range"), std::vector<NamedPropertyEntry>{{uint32_t{7}, 1, 1}}},
        {"string overruns",
         [&] {
             Bytes s(64, 0);
             s[8] = 5;
             return base().stream(3, records({{8, 1, 1, 0}})).stream(4, s);
         },
         m003(4, "string at 8 overruns the stream"), std::vector<NamedPropertyEntry>{}},
        {"string not UTF-16",
         [&] { return base().stream(3, records({{0, 1, 1, 0}})).stream(4, Bytes{2, 0, 0, 0, 0x00, 0xD8}); },
         m003(4, "string at 0 is not valid UTF-16"), std::vector<NamedPropertyEntry>{}},
        {"GUID stream unreadable",
         [&] { return base().value(2, kPtBinary, missing_hid).stream(3, records({{1, 0, 3, 0}, {2, 0, 2, 1}})); },
         "", std::vector<NamedPropertyEntry>{{uint32_t{2}, 2, 1}}},
        {"entry stream unreadable", [&] { return base().value(3, kPtBinary, missing_hid); }, "", std::nullopt},
        {"string stream unreadable",
         [&] { return base().value(4, kPtBinary, 0x1FF1F).stream(3, records({{0, 1, 1, 0}, {2, 0, 2, 1}})); },
         "PST-L006",
         std::vector<NamedPropertyEntry>{{uint32_t{2}, 2, 1}}},
    };
    for (const MatrixCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = c.node().open();
        auto strict = read_name_to_id_map(file, false);
        ASSERT_FALSE(strict.has_value());
        const std::string error = strict.error().to_string();
        if (c.error.empty()) {
            EXPECT_STREQ(strict.error().code(), "PST-L002") << error;
        } else if (c.error.size() == 8) {
            EXPECT_STREQ(strict.error().code(), c.error.c_str()) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        auto lenient = read_name_to_id_map(file, true);
        if (!c.lenient_entries) {
            ASSERT_FALSE(lenient.has_value());
            EXPECT_EQ(lenient.error().to_string(), error);
            continue;
        }
        ASSERT_TRUE(lenient.has_value()) << lenient.error().to_string();
        EXPECT_EQ(lenient->map.entries, *c.lenient_entries);
        EXPECT_EQ(lenient->map.guids.size(), c.lenient_guids);
        ASSERT_EQ(lenient->problems.size(), 1u);  // a skip caused by an unusable stream adds none
        EXPECT_EQ(lenient->problems[0].to_string(), error);
    }
}

TEST(NameToIdMapReader, MissingNode) {
    testing::PstImageBuilder b;
    b.add_node({0x21, 0, b.add_data_block(Bytes(8, 0)), 0});
    auto file = open_pst(b.build().bytes, standard_reader_limits());
    ASSERT_TRUE(file.has_value());
    auto read = read_name_to_id_map(*file, true);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "PST-M001: name-to-ID map node 0x61 not found");
}

PstFile base_map(const Bytes& strings, const Bytes& entries) {
    return MapNode().count(251).stream(kPidTagNameidStreamEntry, entries).stream(kPidTagNameidStreamString, strings).open();
}

TEST(NameToIdMapReader, NameBudget) {
    // 40 names of 1000 CJK characters: 2000 stored bytes, 3000 in UTF-8. They
    // are charged by their stored length and read; a budget counted in UTF-8
    // would refuse this map.
    Bytes strings;
    Bytes entries;
    std::string name;
    for (int i = 0; i < 1000; ++i) name += "\xE4\xB8\xAD";
    for (uint16_t i = 0; i < 40; ++i) {
        const auto rec = pack_nameid_entry(add_string(strings, name), 1, 1, i);
        entries.insert(entries.end(), rec.begin(), rec.end());
    }
    {
        auto file = base_map(strings, entries);
        auto map = read_name_to_id_map_strict(file);
        ASSERT_TRUE(map.has_value()) << map.error().to_string();
        EXPECT_EQ(map->entries.size(), 40u);
    }
    // One string entry of 20 bytes named by 3279 records stays within the
    // budget of 2 x 24 + 65536 bytes; one more record passes it.
    strings.clear();
    add_string(strings, "0123456789");
    entries.clear();
    for (uint16_t i = 0; i < 3280; ++i) {
        const auto rec = pack_nameid_entry(0, 1, 1, i);
        entries.insert(entries.end(), rec.begin(), rec.end());
    }
    {
        auto file = base_map(strings, entries);
        auto map = read_name_to_id_map(file, true);
        ASSERT_FALSE(map.has_value());
        EXPECT_EQ(map.error().to_string(), m003(4, "names decoded exceed the string stream (strings reused)"));
    }
    entries.resize(3279 * 8);
    auto file = base_map(strings, entries);
    EXPECT_TRUE(read_name_to_id_map_strict(file).has_value());
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(NameToIdMapReader, EverySampleReadsStrictly) {
    KV_REQUIRE_SAMPLES();
    for (const std::string& name : testing::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        auto file = open_pst(testing::read_whole_file(testing::sample_pst(name)), standard_reader_limits());
        ASSERT_TRUE(file.has_value()) << file.error().to_string();
        auto strict = read_name_to_id_map_strict(*file);
        ASSERT_TRUE(strict.has_value()) << strict.error().to_string();
        EXPECT_GT(strict->entries.size(), 0u);
        EXPECT_GT(strict->bucket_count, 0u);
        auto lenient = read_name_to_id_map(*file, true);
        ASSERT_TRUE(lenient.has_value());
        EXPECT_TRUE(lenient->problems.empty());
        EXPECT_EQ(lenient->map.entries, strict->entries);
        EXPECT_EQ(lenient->map.guids, strict->guids);
    }
}

}  // namespace
}  // namespace kelvane
