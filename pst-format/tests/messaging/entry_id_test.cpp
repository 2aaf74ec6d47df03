/*
 * Checks two validators that sit between raw property values and the message store: one turns a
 * 24-byte entry ID into a node ID, the other rejects negative counts. The entry ID cases start
 * from a matching pair of ID and record key, damage one or both, and compare the whole error text,
 * so wording and property number are pinned along with the code. The helpers build that pair from
 * one key, which is why an undamaged pair must parse.
 */
#include "kelvane/pst-format/messaging/entry_id.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace kelvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes record_key() {
    Bytes k(16);
    for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}

// Layout: 4 zero flag bytes, the 16 key bytes, then the node ID in little-endian order, 24 bytes
// in all. For 0x8022 the last four bytes are 22 80 00 00.
Bytes entry_id(uint32_t nid) {
    Bytes e(4, 0);
    const Bytes k = record_key();
    e.insert(e.end(), k.begin(), k.end());
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(nid >> (8 * i)));
    return e;
}

TEST(EntryId, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(Bytes& id, Bytes& key)> patch;
        const char* error;  // nullptr: yields 0x00008022
    };
    // Length is tested before flags and flags before the UID: "flag and UID" breaks both and must
    // report the flags. The UID fills bytes 4 to 19, so id[19] is its last byte. The short and
    // long keys agree with the UID as far as they overlap, so the sizes must be compared too.
    const std::vector<Case> cases = {
        {"sound", [](Bytes&, Bytes&) {}, nullptr},
        {"empty", [](Bytes& id, Bytes&) { id.clear(); }, "PST-M004: entry ID in property 0x35E0: 0 bytes, expected 24"},
        {"23 bytes", [](Bytes& id, Bytes&) { id.pop_back(); }, "PST-M004: entry ID in property 0x35E0: 23 bytes, expected 24"},
        {"25 bytes", [](Bytes& id, Bytes&) { id.push_back(0); }, "PST-M004: entry ID in property 0x35E0: 25 bytes, expected 24"},
        {"flag and UID", [](Bytes& id, Bytes&) { id[3] = 1; id[9] ^= 0xFF; },
         "PST-M004: entry ID in property 0x35E0: flag bytes are not zero"},
        {"UID byte", [](Bytes& id, Bytes&) { id[19] ^= 1; },
         "PST-M004: entry ID in property 0x35E0: provider UID does not match this PST's record key"},
        {"short key", [](Bytes&, Bytes& key) { key.pop_back(); },
         "PST-M004: entry ID in property 0x35E0: provider UID does not match this PST's record key"},
        {"long key", [](Bytes&, Bytes& key) { key.push_back(0); },
         "PST-M004: entry ID in property 0x35E0: provider UID does not match this PST's record key"},
    };
    for (const auto& c : cases) {
        Bytes id = entry_id(0x8022);
        Bytes key = record_key();
        c.patch(id, key);
        const auto r = parse_entry_id(0x35E0, id, key);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << c.name;
            EXPECT_EQ(*r, 0x8022u);
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
        }
    }
    // The node type in the low five bits is not judged here.
    EXPECT_EQ(parse_entry_id(0x35E3, entry_id(0xFFFFFFFF), record_key()).value(), 0xFFFFFFFFu);
}

TEST(CountProperty, NegativeValuesFail) {
    EXPECT_EQ(check_count_property(0x122, 0x3602, 0).value(), 0u);
    EXPECT_EQ(check_count_property(0x122, 0x3602, 0x7FFFFFFF).value(), 0x7FFFFFFFu);
    EXPECT_EQ(check_count_property(0x122, 0x3603, -1).error().to_string(),
              "PST-M003: node 0x122: property 0x3603: negative count -1");
    EXPECT_EQ(check_count_property(0x8022, 0x3602, std::numeric_limits<int32_t>::min()).error().to_string(),
              "PST-M003: node 0x8022: property 0x3602: negative count -2147483648");
}

}  // namespace
}  // namespace kelvane
