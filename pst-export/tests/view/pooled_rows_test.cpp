// The viewer's rows read by a pool of workers against the same rows read on
// the calling thread: pages, searches, progress reports and the subnode
// budget the file charged come out identical, over a store with damaged
// messages (a missing node, an unreadable data block, an unreadable subnode
// tree) in a folder large enough to be shared out.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-export/view/page.hpp"
#include "kelvane/pst-export/view/search.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

using Reports = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;

PlanMessage numbered_message(size_t k) {
    PlanMessage m = testing::plan_message("Message " + std::to_string(k % 37), "Sender " + std::to_string(k % 5),
                                          k % 4 == 0);
    m.delivery_time = testing::filetime_of_unix(1'600'000'000 + static_cast<int64_t>(k % 50) * 3600);
    if (k % 3 == 0) m.recipients.push_back({"To " + std::to_string(k), "to@example.com", 1});
    if (k % 7 == 0) m.attachments.push_back({"a.bin", std::vector<uint8_t>(100 + k, uint8_t(k)), {}, {}, false});
    return m;
}

// Folder "Big" of 300 messages (subnodes on most), "Small" of 3 with a
// subfolder "Sub" of 2; in Big, message 10 has no node, message 20's data
// block and message 30's subnode block are damaged.
struct PooledStore {
    PooledStore() {
        std::vector<PlanMessage> big;
        for (size_t k = 0; k < 300; ++k) big.push_back(numbered_message(k));
        PlanFolder sub{"Sub", "IPF.Note", {numbered_message(1000), numbered_message(1001)}, {}};
        PlanFolder small{"Small", "IPF.Note", {numbered_message(2000), numbered_message(2001), numbered_message(2002)},
                         {}};
        small.children.push_back(std::move(sub));
        std::vector<NodeId> nids;
        image = testing::build_store(testing::viewer_plan({PlanFolder{"Big", "IPF.Note", std::move(big), {}}, small}),
                                     [&](std::vector<OutputNode>& nodes) {
                                         nids = testing::message_nids(nodes);
                                         testing::remove_node(nodes, nids[10]);
                                     });
        auto pst = open_pst(PstSource(image), standard_reader_limits());
        if (!pst) throw std::runtime_error(pst.error().to_string());
        const NodeEntry* data = find_node(*pst, nids[20]);
        const NodeEntry* with_sub = find_node(*pst, nids[30]);
        if (!data || !with_sub || with_sub->bid_sub == 0) throw std::runtime_error("fixture nodes");
        image[find_block(*pst, data->bid_data)->ib + 3] ^= 0xFF;
        image[find_block(*pst, with_sub->bid_sub)->ib + 9] ^= 0xFF;
        file = std::make_unique<testing::TempFile>(image);
    }
    std::vector<uint8_t> image;
    std::unique_ptr<testing::TempFile> file;
};

const PooledStore& pooled_store() {
    static const PooledStore store;
    return store;
}

std::unique_ptr<OpenFile> open_with_workers(unsigned workers) {
    auto input = open_input_file(pooled_store().file->str());
    if (!input) throw std::runtime_error("cannot open the test store");
    auto opened = open_viewer(std::move(*input), standard_reader_limits());
    if (!opened) throw std::runtime_error(opened.error().to_string());
    (*opened)->row_workers = workers;
    return std::move(*opened);
}

uint32_t folder_nid(const OpenFile& file, const std::string& name) {
    for (const ViewFolder& f : file.overview.folders)
        if (f.name == name) return f.nid;
    throw std::invalid_argument("no folder " + name);
}

// Everything one open file answers, in one sequence of requests.
struct Answers {
    std::vector<std::string> results;
    Reports reports;
    uint64_t subnode_entries = 0;
    uint64_t subnode_work = 0;
    friend bool operator==(const Answers&, const Answers&) = default;
};

// Room left in the file's budgets before the first request (none: all).
struct BudgetsLeft {
    std::optional<uint64_t> entries, work;
};

Answers answers_with(unsigned workers, BudgetsLeft left = {}) {
    auto file = open_with_workers(workers);
    if (left.entries) file->store.subnode_entries_read = subnode_entry_budget(file->store) - *left.entries;
    if (left.work) file->store.subnode_work = subnode_work_budget(file->store) - *left.work;
    Answers a;
    const ProgressCallback previous = set_thread_progress_sink(
        [&](const ProgressReport& r) { a.reports.emplace_back(std::string(r.label), r.done, r.total); });
    auto page = list_folder_page(*file, folder_nid(*file, "Big"), 5, 400, "");
    a.results.push_back(page ? page_json(*page) : page.error().to_string());
    for (const char* query : {"", "message 1", "SENDER 3"}) {
        auto search = search_all_folders(*file, query, 1000);
        a.results.push_back(search ? *search : search.error().to_string());
    }
    set_thread_progress_sink(previous);
    a.subnode_entries = file->store.subnode_entries_read;
    a.subnode_work = file->store.subnode_work;
    return a;
}

TEST(ViewerPooled, SameAnswersAsTheCallingThread) {
    const Answers serial = answers_with(0);
    const Answers pooled = answers_with(8);
    EXPECT_EQ(pooled, serial);
    // The fixture reaches what it is meant to: the big folder's rows with
    // their three damaged ones, and progress for every message of it.
    EXPECT_NE(serial.results[0].find("\"total\":300"), std::string::npos) << serial.results[0];
    size_t damaged = 0;
    for (size_t at = 0; (at = serial.results[1].find("\"damaged\":true", at)) != std::string::npos; ++at) ++damaged;
    EXPECT_EQ(damaged, 3u);
    EXPECT_EQ(serial.reports.size(), 305u);
    EXPECT_EQ(serial.reports.front(), std::make_tuple(std::string("view"), uint64_t{1}, uint64_t{300}));
}

// The budgets running out part way through the big folder: the rows whose
// subnode tree no longer fits are damaged, the same ones with and without
// workers, and the file charged the same.
TEST(ViewerPooled, SameAnswersWhenTheBudgetsRunOut) {
    for (const BudgetsLeft left : {BudgetsLeft{200, std::nullopt}, BudgetsLeft{std::nullopt, 200}}) {
        SCOPED_TRACE(left.entries ? "entries" : "work");
        const Answers serial = answers_with(0, left);
        EXPECT_EQ(answers_with(8, left), serial);
        size_t damaged = 0;
        for (size_t at = 0; (at = serial.results[1].find("\"damaged\":true", at)) != std::string::npos; ++at) ++damaged;
        EXPECT_GT(damaged, 3u);
        EXPECT_LT(damaged, 290u);
    }
}

}  // namespace
}  // namespace kelvane
