#include "kelvane/pst-writer/logical/name_to_id_map_encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/ltp/property_context.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-writer/ltp/property_context_writer.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

NamedPropertyEntry numeric(uint32_t id, uint16_t guid, uint16_t index) { return {id, guid, index}; }
NamedPropertyEntry named(std::string name, uint16_t guid, uint16_t index) { return {std::move(name), guid, index}; }

const LogicalProperty* find(const std::vector<LogicalProperty>& props, uint16_t id) {
    for (const auto& p : props)
        if (p.prop_id == id) return &p;
    return nullptr;
}

// The encoded map written as node 0x61 of a file and opened again.
PstFile write_map_file(const NameToIdMap& map) {
    const auto props = encode_name_to_id_map(map);
    uint32_t counter = 1025;
    auto encoded = write_property_context(props, counter);
    EXPECT_TRUE(encoded.has_value()) << encoded.error().to_string();
    OutputNode node;
    node.nid = nid::kNameToIdMap;
    node.data = std::move(encoded->data);
    node.subnodes = std::move(encoded->subnodes);
    std::vector<OutputNode> nodes;
    nodes.push_back(std::move(node));
    NodeListSource<NdbWriteError> source(std::move(nodes));
    auto image = write_pst_file(source, 1, InMemoryImage{});
    EXPECT_TRUE(image.has_value()) << image.error().to_string();
    auto file = open_pst(std::move(*image), standard_reader_limits());
    EXPECT_TRUE(file.has_value()) << file.error().to_string();
    return std::move(*file);
}

TEST(NameToIdMapEncoder, EmptyMapAndWorkedValues) {
    NameToIdMap empty;
    empty.bucket_count = 251;
    const auto props = encode_name_to_id_map(empty);
    ASSERT_EQ(props.size(), 4u);
    EXPECT_EQ(props[0], (LogicalProperty{{0xFB, 0, 0, 0}, 0x0001, kPtLong}));
    for (uint16_t id : {2, 3, 4}) EXPECT_EQ(props[id - 1], (LogicalProperty{{}, id, kPtBinary}));

    NameToIdMap map;
    map.bucket_count = 251;
    map.guids.push_back({});
    map.entries = {numeric(0x8205, 3, 0), named("ab", 1, 1), named("c", 1, 2), named("d", 1, 3)};
    const auto out = encode_name_to_id_map(map);
    const Bytes strings = {4, 0, 0, 0, 'a', 0, 'b', 0, 2, 0, 0, 0, 'c', 0, 0, 0, 2, 0, 0, 0, 'd', 0};
    EXPECT_EQ(find(out, 4)->value, strings);
    const auto first = pack_nameid_entry(0x8205, 0, 3, 0);
    EXPECT_EQ(Bytes(find(out, 3)->value.begin(), find(out, 3)->value.begin() + 8), Bytes(first.begin(), first.end()));
    const auto third = pack_nameid_entry(8, 1, 1, 2);
    EXPECT_EQ(Bytes(find(out, 3)->value.begin() + 16, find(out, 3)->value.begin() + 24), Bytes(third.begin(), third.end()));
    ASSERT_NE(find(out, 0x1097), nullptr);  // (0x8205 ^ 6) % 251 = 151
    EXPECT_EQ(find(out, 0x1097)->value, Bytes(first.begin(), first.end()));
    const auto ab = pack_nameid_entry(compute_nameid_hash("ab"), 1, 1, 1);
    const uint16_t ab_bucket = uint16_t(0x1000 + (compute_nameid_hash("ab") ^ 3) % 251);
    const auto& stream = find(out, ab_bucket)->value;
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 8), Bytes(ab.begin(), ab.end()));
    // Ascending IDs, buckets after the four streams.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].prop_id, out[i].prop_id);
}

TEST(NameToIdMapEncoder, BucketCountIsNormalised) {
    // A count of 0, or one whose bucket IDs would pass 0xFFFF, is written as
    // 251 and every entry is hashed by the count written.
    for (const auto& [given, used] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, 251}, {0xF001, 251}, {0xFFFFFFFF, 251}, {0xF000, 0xF000}, {1, 1}, {251, 251}}) {
        NameToIdMap map;
        map.bucket_count = given;
        for (uint16_t i = 0; i < 300; ++i) map.entries.push_back(numeric(0xFFFF0000u + i * 977, 1, i));
        const auto props = encode_name_to_id_map(map);
        EXPECT_EQ(props[0].value, (Bytes{uint8_t(used), uint8_t(used >> 8), uint8_t(used >> 16), uint8_t(used >> 24)}));
        size_t records = 0;
        for (size_t i = 4; i < props.size(); ++i) {
            EXPECT_LT(uint32_t(props[i].prop_id - 0x1000), used);
            EXPECT_GT(props[i].prop_id, props[i - 1].prop_id);
            records += props[i].value.size() / 8;
        }
        EXPECT_EQ(records, map.entries.size());
        EXPECT_EQ(normalize_nameid_bucket_count(given), used);
    }
}

TEST(NameToIdMapEncoder, EncodeThenReadGivesTheMap) {
    NameToIdMap map;
    map.bucket_count = 251;
    for (int g = 0; g < 300; ++g) {
        std::array<uint8_t, 16> guid{};
        for (int i = 0; i < 16; ++i) guid[i] = uint8_t(g * 31 + i);
        map.guids.push_back(guid);
    }
    uint16_t index = 0;
    const std::string cjk = "\xE5\x90\x8D\xE5\x89\x8D\xE4\xB8\xAD\xE6\x96\x87";  // 名前中文
    for (int i = 0; i < 3000; ++i) {
        const uint16_t guid = uint16_t(i % 303);  // 0, PS_MAPI, PS_PUBLIC_STRINGS and every GUID
        switch (i % 4) {
            case 0: map.entries.push_back(numeric(0x8000u + uint32_t(i), guid, index++)); break;
            case 1: map.entries.push_back(named("Keywords" + std::to_string(i), guid, index++)); break;
            case 2: map.entries.push_back(named(cjk + std::to_string(i), guid, index++)); break;
            default: map.entries.push_back(named(i % 8 == 3 ? "" : "\xF0\x9F\x93\xA7 x", guid, index++)); break;
        }
    }
    map.entries.push_back(numeric(7, 1, 0x7FFE));
    auto file = write_map_file(map);
    auto read = read_name_to_id_map_strict(file);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->bucket_count, map.bucket_count);
    EXPECT_EQ(read->guids, map.guids);
    EXPECT_EQ(read->entries, map.entries);

    // The bucket streams hold every entry once, by its hash.
    auto node = open_node_property_context(file, nid::kNameToIdMap, "map");
    ASSERT_TRUE(node.has_value());
    size_t records = 0;
    for (uint32_t b = 0; b < map.bucket_count; ++b) {
        auto stream = read_pc_property_value(*node, uint16_t(0x1000 + b));
        ASSERT_TRUE(stream.has_value());
        records += stream->size() / 8;
    }
    EXPECT_EQ(records, map.entries.size());

    // A count of 0 reads back as the count written.
    map.bucket_count = 0;
    auto file0 = write_map_file(map);
    auto read0 = read_name_to_id_map_strict(file0);
    ASSERT_TRUE(read0.has_value());
    EXPECT_EQ(read0->bucket_count, 251u);
    EXPECT_EQ(read0->entries, map.entries);
}

}  // namespace
}  // namespace kelvane
