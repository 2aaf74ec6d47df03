// Runs of nodes whose blocks touch: where a run ends (a gap, a span that lies
// before the run, the read's most, the limit, a node without a span) and
// which bytes it reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-format/ndb/node_runs.hpp"

namespace kelvane {
namespace {

constexpr uint64_t K = 1024;

struct RunCase {
    std::string name;
    std::vector<std::optional<FileSpan>> spans;
    size_t at = 0;
    size_t limit = 0;
    size_t end = 0;                 // the run [at, end)
    std::optional<FileSpan> bytes;  // what it reads
};

TEST(NodeRuns, ARunEndsWhereTheNextNodesBlocksDoNotTouchIt) {
    const uint64_t most = kNodeRunReadBytes;
    const RunCase cases[] = {
        {"touching and overlapping", {FileSpan{100, 200}, FileSpan{200, 300}, FileSpan{250, 280}, FileSpan{280, 400}}, 0, 4, 4,
         FileSpan{100, 400}},
        {"a gap of one byte", {FileSpan{100, 200}, FileSpan{201, 300}}, 0, 2, 1, FileSpan{100, 200}},
        {"a span before the run's beginning", {FileSpan{100, 200}, FileSpan{150, 250}, FileSpan{50, 120}}, 0, 3, 2,
         FileSpan{100, 250}},
        {"the limit", {FileSpan{0, 10}, FileSpan{10, 20}, FileSpan{20, 30}}, 0, 2, 2, FileSpan{0, 20}},
        {"from a later node", {FileSpan{0, 10}, FileSpan{10, 20}, FileSpan{20, 30}}, 1, 3, 3, FileSpan{10, 30}},
        {"a node without a span ends it", {FileSpan{0, 10}, std::nullopt, FileSpan{10, 20}}, 0, 3, 1, FileSpan{0, 10}},
        {"a first node without a span runs alone", {std::nullopt, FileSpan{0, 10}}, 0, 2, 1, std::nullopt},
        {"exactly the most a read takes", {FileSpan{0, most - 10}, FileSpan{most - 10, most}}, 0, 2, 2, FileSpan{0, most}},
        {"past the most a read takes", {FileSpan{0, most - 10}, FileSpan{most - 10, most + 1}}, 0, 2, 1,
         FileSpan{0, most - 10}},
        {"one node larger than a read", {FileSpan{0, 2 * most}, FileSpan{2 * most, 2 * most + K}}, 0, 2, 1,
         FileSpan{0, 2 * most}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const NodeRun run = node_run(c.at, c.limit, [&](size_t i) { return c.spans[i]; });
        EXPECT_EQ(run.first, c.at);
        EXPECT_EQ(run.end, c.end);
        ASSERT_EQ(run.span.has_value(), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ(run.span->first, c.bytes->first);
            EXPECT_EQ(run.span->end, c.bytes->end);
        }
    }
}

}  // namespace
}  // namespace kelvane
