#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kelvane/pst-writer/node_record.hpp"

namespace kelvane {
namespace {

std::vector<uint8_t> read_back(const ScratchRecords& records, const ScratchRecords::Place& at) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(records.read(at, [&](std::span<const uint8_t> bytes) { out.assign(bytes.begin(), bytes.end()); }));
    return out;
}

// Records appended after a finish go to a region of their own: the records
// written before stay as they were put.
TEST(ScratchRecords, AppendsAfterAFinishLeaveTheRecordsBeforeThem) {
    ScratchRecords records;
    ASSERT_TRUE(records.keeping());
    const std::vector<uint8_t> first(100, 0x11);
    const std::vector<uint8_t> second(60, 0x22);
    const std::optional<ScratchRecords::Place> a = records.append(first);
    ASSERT_TRUE(a);
    records.finish();
    const std::optional<ScratchRecords::Place> b = records.append(second);
    ASSERT_TRUE(b);
    records.finish();
    EXPECT_EQ(read_back(records, *a), first);
    EXPECT_EQ(read_back(records, *b), second);
}

}  // namespace
}  // namespace kelvane
