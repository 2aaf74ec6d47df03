// The raw digest over a node as a raw copy loaded it against the digest read
// from the file: the same for every node of built stores, of nodes shaped to
// reach every level of the stream, and of the real samples.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "kelvane/pst-split/raw_node_digest.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "samples.hpp"
#include "split_fixtures.hpp"

namespace kelvane {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// `bytes` cut into data blocks as the writer takes them.
DataChunks chunks_of(const std::vector<uint8_t>& bytes) {
    DataChunks chunks;
    for (size_t at = 0; at < bytes.size(); at += 8176) {
        chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 8176)));
    }
    return chunks;
}

// Every node of the file loaded as a raw copy and digested, against its
// digest read from the file; the number of nodes compared. A node that does
// not load has no digest over a copy to compare.
size_t expect_same_digests(const std::vector<uint8_t>& image) {
    auto file = open_pst(std::vector<uint8_t>(image), standard_reader_limits());
    EXPECT_TRUE(file.has_value()) << file.error().to_string();
    if (!file) return 0;
    size_t compared = 0;
    for (const NodeEntry& entry : file->node_map) {
        auto copied = load_node_content(*file, entry.nid);
        if (!copied) continue;
        auto read = raw_message_digest(*file, entry.nid);
        EXPECT_TRUE(read.has_value()) << fmt::format("0x{:X}: {}", entry.nid, read.error().to_string());
        if (!read) continue;
        EXPECT_EQ(raw_node_digest(*copied), *read) << fmt::format("node 0x{:X}", entry.nid);
        ++compared;
    }
    return compared;
}

TEST(RawNodeDigest, CopiedNodeGivesTheDigestReadFromItsFile) {
    // Shapes that reach every part of the stream: no data, no subnodes, one
    // block and several (a data tree over 8176 bytes), subnodes without data
    // or with subnodes of their own three levels down, two subnodes naming
    // the same bytes.
    const DataChunks large = chunks_of(testing::pattern_bytes(3 * 8176 + 77, 5));
    std::vector<SubnodeSpec> nested;
    nested.emplace_back(0x3F, DataChunks{bytes_of("x")},
                        std::vector<SubnodeSpec>{SubnodeSpec(0x5F, {bytes_of("y")},
                                                             std::vector<SubnodeSpec>{SubnodeSpec(0x7F, large)})});
    nested.emplace_back(0x9F, DataChunks{});
    std::vector<SubnodeSpec> shared;
    shared.emplace_back(0x3F, large);
    shared.emplace_back(0x5F, large);
    struct Shape {
        const char* name;
        DataChunks data;
        std::vector<SubnodeSpec> subnodes;
    };
    const Shape shapes[] = {
        {"no data", {}, {SubnodeSpec(0x3F, {bytes_of("a")})}},
        {"no subnodes", {bytes_of("ab"), bytes_of("cde")}, {}},
        {"a data tree", large, {SubnodeSpec(0x3F, {})}},
        {"nested", {bytes_of("m")}, nested},
        {"shared streams", {bytes_of("m")}, shared},
    };
    for (const Shape& shape : shapes) {
        for (const uint8_t crypt : {uint8_t{0}, uint8_t{1}}) {
            SCOPED_TRACE(fmt::format("{}, crypt {}", shape.name, crypt));
            EXPECT_EQ(expect_same_digests(testing::one_node_image(shape.data, shape.subnodes, crypt)), 1u);
        }
    }
    // Whole stores: messages with recipients, attachments large and
    // inline, folders, tables and the store's own nodes.
    for (const StorePlan& plan : {testing::rich_plan(), testing::sample_plan(), testing::small_split_plan()}) {
        SCOPED_TRACE(plan.name);
        EXPECT_GT(expect_same_digests(testing::build_image(plan)), 20u);
    }
}

TEST(RawNodeDigest, SamplesGiveTheDigestReadFromTheirFiles) {
    KV_REQUIRE_SAMPLES();
    for (const std::string& name : testing::unicode_pst_samples()) {
        SCOPED_TRACE(name);
        EXPECT_GT(expect_same_digests(testing::read_whole_file(testing::sample_pst(name))), 10u);
    }
}

}  // namespace
}  // namespace kelvane
