#include "kelvane/pst-format/messaging/nameid.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(NameIdString, ReadsAndChecksBounds) {
    const Bytes six = {2, 0, 0, 0, 'A', 0};
    Bytes odd_len = {3, 0, 0, 0, 'A', 0, 'B', 0};
    Bytes unaligned = {0xEE, 4, 0, 0, 0, 'h', 0, 'i', 0};
    Bytes empty_name = {0, 0, 0, 0};
    Bytes lone = {2, 0, 0, 0, 0x00, 0xDC};
    struct Case {
        const Bytes* stream;
        uint64_t offset;
        const char* text;  // expected when error is null
        const char* error;
    };
    const Bytes none;
    const std::vector<Case> cases = {
        {&six, 0, "A", nullptr},
        {&six, 3, nullptr, "string offset 3 out of range"},
        {&six, 2, nullptr, "string at 2 overruns the stream"},
        {&six, 6, nullptr, "string offset 6 out of range"},
        {&six, 0xFFFFFFFFFFFFFFFDull, nullptr, "string offset 18446744073709551613 out of range"},
        {&none, 0, nullptr, "string offset 0 out of range"},
        {&odd_len, 0, nullptr, "string at 0 overruns the stream"},
        {&unaligned, 1, "hi", nullptr},
        {&empty_name, 0, "", nullptr},
        {&lone, 0, nullptr, "string at 0 is not valid UTF-16"},
    };
    for (const auto& c : cases) {
        const auto r = read_nameid_string(*c.stream, c.offset);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << c.offset << ": " << r.error().to_string();
            EXPECT_EQ(*r, c.text);
        } else {
            ASSERT_FALSE(r.has_value()) << c.offset;
            EXPECT_EQ(r.error().to_string(), std::string("PST-M003: node 0x61: property 0x0004: ") + c.error);
        }
    }
}

NameToIdMap sample_map() {
    NameToIdMap m;
    m.guids = {PropertySetGuid{1}, PropertySetGuid{2}};
    m.entries = {
        {uint32_t{0x8233}, 3, 5},             // 0: first with index 5, first custom GUID
        {std::string("X"), 2, 5},             // 1: same index, never found
        {std::string("Keywords"), 2, 6},      // 2
        {uint32_t{0x10}, 0, 7},               // 3: GUID index 0 names no set
        {uint32_t{0x11}, 1, 7},               // 4: hidden by entry 3
        {uint32_t{0x12}, 5, 8},               // 5: beyond the GUID list (3 + 2)
        {uint32_t{0x13}, 4, 9},               // 6: last custom GUID
        {uint32_t{0x14}, 1, 0x7FFF},          // 7: property ID 0xFFFF
        {uint32_t{0x15}, 1, 0x8000},          // 8: wraps to property ID 0x0000
    };
    return m;
}

TEST(NamedProperty, FirstMatchRuleInScanAndIndex) {
    const NameToIdMap map = sample_map();
    const NamedPropertyIndex index(map);
    struct Case {
        uint32_t prop_id;
        int entry;  // -1: none
        PropertySetGuid guid;
    };
    const std::vector<Case> cases = {
        {0x8005, 0, PropertySetGuid{1}},  {0x18005, 0, PropertySetGuid{1}}, {0x8006, 2, kPsPublicStrings},
        {0x8007, -1, {}},                 {0x8008, -1, {}},                 {0x8009, 6, PropertySetGuid{2}},
        {0xFFFF, 7, kPsMapi},             {0x0000, 8, kPsMapi},             {0x8004, -1, {}},
        {0x0005, -1, {}},
    };
    for (const auto& c : cases) {
        for (const auto& r : {find_named_property(map, c.prop_id), index.find(c.prop_id)}) {
            if (c.entry < 0) {
                EXPECT_FALSE(r.has_value()) << std::hex << c.prop_id;
            } else {
                ASSERT_TRUE(r.has_value()) << std::hex << c.prop_id;
                EXPECT_EQ(r->entry, &map.entries[c.entry]) << std::hex << c.prop_id;
                EXPECT_EQ(r->guid, c.guid) << std::hex << c.prop_id;
            }
        }
    }
    // The index agrees with the scan on every 16-bit property ID.
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        const auto a = find_named_property(map, id);
        const auto b = index.find(id);
        ASSERT_EQ(a.has_value(), b.has_value()) << id;
        if (a) {
            ASSERT_EQ(a->entry, b->entry) << id;
        }
    }
    EXPECT_FALSE(NamedPropertyIndex(NameToIdMap{}).find(0x8000).has_value());
}

TEST(NameIdRecord, PackHashAndBucket) {
    EXPECT_EQ(pack_nameid_entry(0x12345678, 1, 3, 0x0102), (std::array<uint8_t, 8>{0x78, 0x56, 0x34, 0x12, 7, 0, 2, 1}));
    EXPECT_EQ(pack_nameid_entry(0x8000, 0, 0x8001, 0xFFFF),  // the GUID index loses its top bit
              (std::array<uint8_t, 8>{0x00, 0x80, 0, 0, 2, 0, 0xFF, 0xFF}));
    EXPECT_THROW(pack_nameid_entry(0, 2, 1, 0), InternalFault);

    EXPECT_EQ(compute_nameid_hash(""), 0u);
    const Bytes a = {0x41, 0x00};
    EXPECT_EQ(compute_nameid_hash("A"), update_crc32(0, a));
    const Bytes smile = {'x', 0, 0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(compute_nameid_hash("x\xF0\x9F\x98\x80"), update_crc32(0, smile));
    EXPECT_THROW(compute_nameid_hash("\xFF"), InternalFault);

    const NamedPropertyEntry numeric{uint32_t{0x8000}, 1, 0};
    EXPECT_EQ(compute_nameid_bucket(numeric, 5), 0u);  // (0x8000 ^ 2) % 5 = 32770 % 5
    EXPECT_EQ(compute_nameid_bucket(numeric, 7), 32770u % 7);
    for (uint32_t count : {0u, 1u}) {
        EXPECT_EQ(compute_nameid_bucket(numeric, count), 0u);
        EXPECT_EQ(compute_nameid_bucket({std::string("Keywords"), 2, 0}, count), 0u);
    }
    EXPECT_EQ(compute_nameid_bucket({uint32_t{0}, 0xFFFF, 0}, 0x20000), 0x1FFFEu);  // no bit lost in the doubling
    EXPECT_EQ(compute_nameid_bucket({std::string("A"), 2, 0}, 0x1F), (update_crc32(0, a) ^ 5u) % 0x1F);
}

}  // namespace
}  // namespace kelvane
