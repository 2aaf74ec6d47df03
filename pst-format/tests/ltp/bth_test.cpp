#include "kelvane/pst-format/ltp/bth.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ltp_fixture.hpp"

namespace kelvane {
namespace {

using testing::TestHeapBuilder;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

Bytes header(uint8_t cb_key, uint8_t cb_ent, uint8_t levels, uint32_t root) {
    Bytes h = {0xB5, cb_key, cb_ent, levels};
    append_u32_le(h, root);
    return h;
}

std::string open_text(TestHeapBuilder& b, uint32_t header_hid, uint64_t limit = kNoLimit) {
    auto heap = open_heap_standard(b.finish(0xBC, header_hid));
    if (!heap) return heap.error().to_string();
    auto bth = open_bth(*heap, header_hid, limit);
    return bth ? "ok" : bth.error().to_string();
}

TEST(Bth, HeaderChecks) {
    struct Case {
        Bytes header;
        const char* text;
    };
    const std::vector<Case> cases = {
        {Bytes(7, 0xB5), "PST-L003: invalid heap B-tree: header is 7 bytes, expected 8"},
        {Bytes(9, 0xB5), "PST-L003: invalid heap B-tree: header is 9 bytes, expected 8"},
        {{0xB4, 2, 6, 0, 0, 0, 0, 0}, "PST-L003: invalid heap B-tree: type 0xB4, expected 0xB5"},
        {header(1, 6, 0, 0), "PST-L003: invalid heap B-tree: key size 1 / entry size 6 not allowed"},
        {header(3, 6, 0, 0), "PST-L003: invalid heap B-tree: key size 3 / entry size 6 not allowed"},
        {header(32, 6, 0, 0), "PST-L003: invalid heap B-tree: key size 32 / entry size 6 not allowed"},
        {header(2, 0, 0, 0), "PST-L003: invalid heap B-tree: key size 2 / entry size 0 not allowed"},
        {header(2, 33, 0, 0), "PST-L003: invalid heap B-tree: key size 2 / entry size 33 not allowed"},
        {header(2, 6, 9, 0), "PST-L003: invalid heap B-tree: 9 index levels exceed 8"},
        {header(16, 32, 8, 0), "ok"},  // empty whatever the levels say
        {header(2, 6, 0, 0x40), "PST-L002: heap ID 0x40: index 2 outside 1..1"},
    };
    for (const auto& c : cases) {
        TestHeapBuilder b;
        const uint32_t hid = b.add(c.header);
        EXPECT_EQ(open_text(b, hid), c.text);
    }
}

TEST(Bth, NodeChecks) {
    struct Case {
        // Items after the header; the header's root is the first of them.
        std::vector<Bytes> nodes;
        uint8_t levels;
        const char* text;
    };
    auto idx = [](std::initializer_list<std::pair<uint16_t, uint32_t>> recs) {
        Bytes b;
        for (auto [k, hid] : recs) {
            b.push_back(static_cast<uint8_t>(k));
            b.push_back(static_cast<uint8_t>(k >> 8));
            append_u32_le(b, hid);
        }
        return b;
    };
    auto leaf = [](std::initializer_list<uint16_t> keys) {
        Bytes b;
        for (uint16_t k : keys) {
            b.push_back(static_cast<uint8_t>(k));
            b.push_back(static_cast<uint8_t>(k >> 8));
            b.push_back(0xAA);
        }
        return b;
    };
    // HIDs: header 0x20, then 0x40, 0x60, 0x80 ...
    const std::vector<Case> cases = {
        {{Bytes{}}, 0, "PST-L003: invalid heap B-tree: 0 bytes is not a whole number of 3-byte records"},
        {{Bytes(4, 0)}, 0, "PST-L003: invalid heap B-tree: 4 bytes is not a whole number of 3-byte records"},
        {{Bytes(10, 0)}, 1, "PST-L003: invalid heap B-tree: 10 bytes is not a whole number of 6-byte records"},
        // FF 00 (255) then 00 01 (256) ascend; the other way round they do not.
        {{Bytes{0xFF, 0x00, 1, 0x00, 0x01, 2}}, 0, "ok"},
        {{Bytes{0x00, 0x01, 1, 0xFF, 0x00, 2}}, 0, "PST-L003: invalid heap B-tree: keys not strictly ascending"},
        {{leaf({5, 5})}, 0, "PST-L003: invalid heap B-tree: keys not strictly ascending"},
        // Child below its lower bound, child reaching the next key.
        {{idx({{10, 0x60}, {20, 0x80}}), leaf({10})}, 1, "PST-L002: heap ID 0x80: index 4 outside 1..3"},
        {{idx({{10, 0x60}, {20, 0x80}}), leaf({9}), leaf({20})}, 1,
         "PST-L003: invalid heap B-tree: key outside parent index range"},
        {{idx({{10, 0x60}, {20, 0x80}}), leaf({10, 20}), leaf({20})}, 1,
         "PST-L003: invalid heap B-tree: key outside parent index range"},
        // The last child is bounded only by its parent's own bound.
        {{idx({{10, 0x60}, {20, 0x80}}), leaf({10, 19}), leaf({20, 65535})}, 1, "ok"},
        {{idx({{0, 0x60}}), idx({{0, 0x80}, {100, 0xA0}}), leaf({1}), leaf({100, 5000})}, 2, "ok"},
        {{idx({{0, 0x60}}), idx({{0, 0x80}, {100, 0xA0}}), leaf({1}), leaf({99})}, 2,
         "PST-L003: invalid heap B-tree: key outside parent index range"},
        // Two index records naming one child; a child naming the root.
        {{idx({{10, 0x60}, {20, 0x60}}), leaf({15})}, 1, "PST-L003: invalid heap B-tree: heap item 0x60 referenced twice"},
        {{idx({{10, 0x60}}), idx({{10, 0x40}})}, 2, "PST-L003: invalid heap B-tree: heap item 0x40 referenced twice"},
    };
    for (const auto& c : cases) {
        TestHeapBuilder b;
        b.add(header(2, 1, c.levels, 0x40));
        for (const auto& n : c.nodes) b.add(n);
        EXPECT_EQ(open_text(b, 0x20), c.text) << c.text;
    }
}

// Keys compare as little-endian numbers at every width: a key that is
// larger only in its last byte sorts after one that is larger in every other
// byte, leaf and index bounds alike.
TEST(Bth, KeysOfEveryWidthCompareFromTheirLastByte) {
    for (const uint8_t width : {2, 4, 8, 16}) {
        SCOPED_TRACE(static_cast<int>(width));
        auto key = [width](bool high_last) {
            Bytes k(width, high_last ? 0x00 : 0xFF);
            k.back() = high_last ? 0x01 : 0x00;
            return k;
        };
        auto leaf = [&](const std::vector<bool>& keys) {
            Bytes b;
            for (bool high_last : keys) {
                const Bytes k = key(high_last);
                b.insert(b.end(), k.begin(), k.end());
                b.push_back(0xAA);
            }
            return b;
        };
        for (const auto& [keys, text] : std::vector<std::pair<std::vector<bool>, const char*>>{
                 {{false, true}, "ok"},
                 {{true, false}, "PST-L003: invalid heap B-tree: keys not strictly ascending"},
                 {{true, true}, "PST-L003: invalid heap B-tree: keys not strictly ascending"}}) {
            TestHeapBuilder b;
            b.add(header(width, 1, 0, 0x40));
            b.add(leaf(keys));
            EXPECT_EQ(open_text(b, 0x20), text);
        }
        // An index whose one child starts at the larger key: the smaller
        // key in the child is below the bound.
        for (const auto& [child, text] : std::vector<std::pair<bool, const char*>>{
                 {true, "ok"}, {false, "PST-L003: invalid heap B-tree: key outside parent index range"}}) {
            TestHeapBuilder b;
            b.add(header(width, 1, 1, 0x40));
            Bytes index = key(true);
            append_u32_le(index, 0x60);
            b.add(index);
            b.add(leaf(std::vector<bool>{child}));
            EXPECT_EQ(open_text(b, 0x20), text);
        }
    }
}

TEST(Bth, RecordsComeInKeyOrderUnderTheLimit) {
    // 1000 records with 4-byte keys over three levels, 10 records a node.
    std::vector<Bytes> records;
    for (uint32_t k = 0; k < 1000; ++k) {
        Bytes r;
        append_u32_le(r, k * 3);
        append_u32_le(r, k);
        records.push_back(r);
    }
    TestHeapBuilder b;
    const uint32_t hid = testing::add_test_bth(b, 4, 4, records, 10);
    auto heap = open_heap_standard(b.finish(0x7C, hid));
    ASSERT_TRUE(heap);
    auto bth = open_bth(*heap, hid, 1000);
    ASSERT_TRUE(bth) << bth.error().to_string();
    ASSERT_EQ(bth->size(), 1000u);
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(Bytes(bth->key(i).begin(), bth->key(i).end()), Bytes(records[i].begin(), records[i].begin() + 4));
        ASSERT_EQ(bth->entry(i)[0], static_cast<uint8_t>(i));
    }
    EXPECT_EQ(open_bth(*heap, hid, 999).error().to_string(), "PST-N011: more than 999 heap B-tree records");
}

TEST(Bth, KeysCompareAsLittleEndianNumbers) {
    const Bytes a = {0xFF, 0x00}, b = {0x00, 0x01};
    EXPECT_LT(compare_bth_keys(a, b), 0);
    EXPECT_GT(compare_bth_keys(b, a), 0);
    EXPECT_EQ(compare_bth_keys(a, a), 0);
}

}  // namespace
}  // namespace kelvane
