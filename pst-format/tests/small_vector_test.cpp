// The short list kept in its record: the same elements, in order and
// contiguous, before and after it moves to the heap, whether reserved or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/small_vector.hpp"

namespace kelvane {
namespace {

TEST(SmallVector, KeepsItsElementsInOrderAtEverySize) {
    for (const std::size_t reserved : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{40}}) {
        SmallVector<std::string, 2> list;
        list.reserve(reserved);
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i) {
            const std::string value = "value " + std::to_string(i) + std::string(20, 'x');
            if (i % 2 == 0) {
                list.push_back(value);
            } else {
                EXPECT_EQ(list.emplace_back(value), value);
            }
            expected.push_back(value);
            const std::span<const std::string> view = list;
            ASSERT_EQ(std::vector<std::string>(view.begin(), view.end()), expected) << reserved << " " << i;
            EXPECT_EQ(list.front(), expected.front());
            EXPECT_EQ(list[list.size() - 1], value);
        }
        SmallVector<std::string, 2> moved = std::move(list);
        EXPECT_EQ(std::vector<std::string>(moved.begin(), moved.end()), expected);
    }
    const SmallVector<uint64_t, 2> none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(std::span<const uint64_t>(none).size(), 0u);
}

}  // namespace
}  // namespace kelvane
