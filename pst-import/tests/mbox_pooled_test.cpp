// An MBOX file gathered on a pool, a few batches of messages in flight while
// the file is split further: the imported and skipped lists and every
// message's place and digests are those of the gathering on one thread.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_fixtures.hpp"
#include "kelvane/pst-import/import_message_source.hpp"
#include "kelvane/pst-import/import_plan.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

// Builds one MBOX of 120 generated messages, gathers it once without a pool as the reference, then
// again under three worker and batch settings, and requires equal results. Each run goes through
// gather(), which copies the plan's two lists and every message its folders' sources hand out into
// this struct, so runs can be compared after their pool and plan are gone. Order counts: lists and
// places are compared position by position.
struct Gathered {
    std::vector<ImportedEntry> imported;
    std::vector<SkippedEntry> skipped;
    std::vector<SourcedMessage> places;
};

Gathered gather(const std::filesystem::path& box, unsigned workers, size_t batch) {
    // The plan and the shared files are destroyed before the pool and file system that were passed
    // to them, because locals go in reverse order of declaration.
    PosixImportFileSystem fs;
    OrderedPool pool(workers);
    // With 0 workers a null pool is passed, which makes the run the single-threaded reference.
    auto files = std::make_shared<ImportMessageFiles>(fs, 0, workers > 0 ? &pool : nullptr, batch);
    const ImportPlan plan = gather_import_plan(fs, {box}, ImportOptions{}, ImportKeeping{files});
    Gathered out;
    for (const ImportedEntry& e : plan.details.imported) out.imported.push_back(e);
    out.skipped = plan.details.skipped;
    for (const PlanFolder& f : plan.store.top_folders) {
        if (const ImportMessageSource* source = import_source_of(f)) {
            for (size_t i = 0; i < source->size(); ++i) out.places.push_back(source->message(i));
        }
    }
    return out;
}

TEST(MboxPooled, BatchesInFlightGiveTheListsAndPlacesOfOneThread) {
    TempDir dir;
    std::string box;
    for (int n = 0; n < 120; ++n) {
        box += "From s" + std::to_string(n) + " Mon Jan  5 09:10:11 2015\n";
        // True for n = 4, 21, 38, 55, 72, 89 and 106, so 7 skipped entries lie scattered among 113
        // messages with headers.
        if (n % 17 == 4) {
            box += "\n\n";  // no header block: skipped
            continue;
        }
        box += "Subject: number " + std::to_string(n) + "\n\nbody " + std::to_string(n) + "\n>From quoted\n" +
               std::string(static_cast<size_t>(n % 7) * 300, 'x') + "\n\n";
    }
    write_file(dir / "box.mbox", box);
    const Gathered one = gather(dir / "box.mbox", 0, 1000);
    ASSERT_EQ(one.imported.size() + one.skipped.size(), 120u);
    ASSERT_FALSE(one.skipped.empty());
    for (const auto& [workers, batch] : std::vector<std::pair<unsigned, size_t>>{{4, 1}, {4, 3}, {2, 16}}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, batches of " + std::to_string(batch));
        const Gathered pooled = gather(dir / "box.mbox", workers, batch);
        EXPECT_EQ(pooled.imported, one.imported);
        EXPECT_EQ(pooled.skipped, one.skipped);
        // Stops here on a size mismatch, since the loop indexes both vectors by the reference's
        // size.
        ASSERT_EQ(pooled.places.size(), one.places.size());
        for (size_t i = 0; i < one.places.size(); ++i) {
            EXPECT_EQ(pooled.places[i].offset, one.places[i].offset) << i;
            EXPECT_EQ(pooled.places[i].length, one.places[i].length) << i;
            EXPECT_EQ(pooled.places[i].raw, one.places[i].raw) << i;
            EXPECT_EQ(pooled.places[i].values, one.places[i].values) << i;
        }
    }
}

}  // namespace
}  // namespace kelvane
