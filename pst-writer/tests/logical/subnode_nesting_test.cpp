// Loading a node whose subnode trees nest deeper than the readers allow ends
// with a format error, not a deep recursion.
#include "kelvane/pst-writer/logical/logical_object.hpp"

#include "pst_image.hpp"
#include "tree_blocks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kelvane {
namespace {

// Node 0x200024 whose subnode tree holds one subnode whose own tree holds
// one subnode, and so on, `levels` trees in all.
struct Chain {
    std::vector<BlockId> trees;  // outermost first
    PstFile file;
};

Chain build_chain(std::size_t levels) {
    testing::ImageOptions options;
    options.whole_amap_intervals = false;
    testing::PstImageBuilder b(options);
    std::vector<BlockId> trees(levels);
    BlockId inner = 0;
    for (std::size_t k = levels; k-- > 0;) {
        const BlockId data = b.add_data_block(std::vector<uint8_t>{uint8_t(k)});
        inner = testing::add_slblock(b, std::vector<SubnodeEntry>{{0x3F, data, inner}});
        trees[k] = inner;
    }
    b.add_node({0x200024, 0x8022, b.add_data_block(std::vector<uint8_t>{1}), trees[0]});
    auto image = b.build();
    auto file = open_pst(std::move(image.bytes), standard_reader_limits());
    if (!file) throw std::runtime_error(file.error().to_string());
    return Chain{trees, std::move(*file)};
}

TEST(SubnodeNesting, ThirtyTwoLevelsLoadAndOneMoreFails) {
    Chain ok = build_chain(32);
    auto raw = load_node_content(ok.file, 0x200024);
    ASSERT_TRUE(raw) << raw.error().to_string();
    const SubnodeSpec* s = &raw->subnodes.at(0);
    std::size_t depth = 1;
    while (!s->children.empty()) s = &s->children.at(0), ++depth;
    EXPECT_EQ(depth, 32u);
    EXPECT_EQ(s->data, (std::vector<std::vector<uint8_t>>{{31}}));

    Chain deep = build_chain(40);
    const std::string text =
        fmt::format("PST-N017: subnode block 0x{:X}: subnodes nested more than 32 levels deep (a cycle?)", deep.trees[32]);
    auto failed = load_node_content(deep.file, 0x200024);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), text);
    auto object = load_logical_object(deep.file, 0x200024);
    ASSERT_FALSE(object);
    EXPECT_EQ(object.error().to_string(), text);
}

}  // namespace
}  // namespace kelvane
