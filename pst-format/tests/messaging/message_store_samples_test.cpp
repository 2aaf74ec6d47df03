// The message stores of the real samples: opened, refused where they must be,
// and their verified folder trees compared with the independent reader's
// listing in pst-listing.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-format/messaging/entry_id.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

// One folder of the listing: its name (absent for the nameless root), its
// message count and its subfolders in listed order.
struct ListedFolder {
    std::optional<std::string> name;
    uint64_t messages = 0;
    std::vector<std::unique_ptr<ListedFolder>> children;
};

// Parses pst-listing.txt: "== FILE messages: N folders: M" opens a file;
// folders are "'NAME' msgs=N" (or "None msgs=N") indented two blanks per
// level; messages are "- 'SUBJECT' att=N" lines.
std::map<std::string, std::unique_ptr<ListedFolder>> parse_listing(const std::filesystem::path& path) {
    std::map<std::string, std::unique_ptr<ListedFolder>> files;
    std::ifstream in(path);
    std::string line;
    std::vector<ListedFolder*> path_stack;  // folder at each depth
    std::unique_ptr<ListedFolder>* root = nullptr;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0) {
            const std::string file = line.substr(3, line.find(' ', 3) - 3);
            root = &files[file];
            path_stack.clear();
            continue;
        }
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos || !root) continue;
        std::string rest = line.substr(indent);
        if (rest.rfind("- ", 0) == 0) continue;  // a message; folders carry their count
        const size_t msgs = rest.rfind(" msgs=");
        EXPECT_NE(msgs, std::string::npos) << line;
        if (msgs == std::string::npos) continue;
        auto folder = std::make_unique<ListedFolder>();
        folder->messages = std::stoull(rest.substr(msgs + 6));
        const std::string name = rest.substr(0, msgs);
        if (name != "None") {
            EXPECT_TRUE(name.size() >= 2 && name.front() == '\'' && name.back() == '\'') << line;
            folder->name = name.substr(1, name.size() - 2);
        }
        const size_t depth = indent / 2;
        if (depth == 0) {
            *root = std::move(folder);
            path_stack = {root->get()};
            continue;
        }
        EXPECT_LE(depth, path_stack.size()) << line;
        if (depth > path_stack.size()) continue;
        path_stack.resize(depth);
        ListedFolder* raw = folder.get();
        path_stack.back()->children.push_back(std::move(folder));
        path_stack.push_back(raw);
    }
    return files;
}

// Compares a verified folder's subfolders with the listing's, in the order
// the check gives them (name bytes, then NID).
void expect_same_children(const std::vector<CheckedFolder>& ours, const ListedFolder& listed,
                          const std::string& where) {
    std::vector<const ListedFolder*> theirs;
    for (const auto& c : listed.children) theirs.push_back(c.get());
    std::stable_sort(theirs.begin(), theirs.end(),
                     [](const ListedFolder* a, const ListedFolder* b) { return a->name.value_or("") < b->name.value_or(""); });
    ASSERT_EQ(ours.size(), theirs.size()) << where;
    for (size_t i = 0; i < ours.size(); ++i) {
        const std::string here = where + "/" + ours[i].name;
        EXPECT_EQ(ours[i].name, theirs[i]->name.value_or("<none>")) << where;
        EXPECT_EQ(ours[i].content_count, theirs[i]->messages) << here;
        expect_same_children(ours[i].children, *theirs[i], here);
    }
}

FormatResult<PstFile> open_sample(const std::string& name) {
    return open_pst(testing::read_whole_file(testing::sample_pst(name)), standard_reader_limits());
}

// The IPM subtree NID from the store's entry ID, read without the password
// check, so that the folder tree of a protected sample can be compared too.
uint32_t ipm_subtree_of(const PstFile& file) {
    auto store = open_node_property_context(file, nid::kMessageStore, node_label::kMessageStore);
    EXPECT_TRUE(store) << store.error().to_string();
    auto key = get_required_binary(*store, kPidTagRecordKey);
    auto entry_id = get_required_binary(*store, kPidTagIpmSubTreeEntryId);
    EXPECT_TRUE(key && entry_id);
    auto nid = parse_entry_id(kPidTagIpmSubTreeEntryId, *entry_id, *key);
    EXPECT_TRUE(nid);
    return nid ? *nid : 0;
}

std::string folder_name(const PstFile& file, uint32_t nid) {
    auto folder = open_node_property_context(file, nid, node_label::kFolder);
    EXPECT_TRUE(folder);
    auto name = get_display_name(*folder);
    EXPECT_TRUE(name);
    return name ? *name : "";
}

struct SampleExpectation {
    const char* file;
    const char* store_name;   // PidTagDisplayName of the store, as pffinfo/pypff report it
    const char* refused_code; // nullptr when the store opens
    size_t folders_below_ipm;  // in the listing, at any depth
};

size_t count_folders(const ListedFolder& f) {
    size_t n = f.children.size();
    for (const auto& c : f.children) n += count_folders(*c);
    return n;
}

// test_unicode.pst carries a non-zero PidTagPstPassword (pffinfo reports its
// password checksum 0xf93ba110), so it is refused like passworded.pst.
constexpr SampleExpectation kSamples[] = {
    {"sample1.pst", "sample1", nullptr, 2},
    {"dist-list.pst", "Personal Folders", nullptr, 12},
    {"passworded.pst", "Personal Folders", "PST-M008", 12},
    {"attachAndInline.pst", "attachAndInline", nullptr, 1},
    {"test_unicode.pst", "Personal Folders", "PST-M008", 2},
};

TEST(MessageStoreSamples, OpenAndAgreeWithListing) {
    KV_REQUIRE_SAMPLES();
    const auto listing = parse_listing(testing::samples_dir() / "pst-listing.txt");
    for (const auto& sample : kSamples) {
        SCOPED_TRACE(sample.file);
        auto file = open_sample(sample.file);
        ASSERT_TRUE(file) << file.error().to_string();
        const auto it = listing.find(sample.file);
        ASSERT_TRUE(it != listing.end() && it->second);
        const ListedFolder& root = *it->second;

        // The tree from the IPM subtree, checked on its own.
        const uint32_t ipm = ipm_subtree_of(*file);
        FolderCheckState state(*file);
        auto subtree = check_folder_tree(state, ipm, std::nullopt, 0);
        ASSERT_TRUE(subtree) << subtree.error().to_string();
        EXPECT_TRUE(state.problems.empty());
        const std::string ipm_name = folder_name(*file, ipm);
        const ListedFolder* listed_ipm = nullptr;
        for (const auto& c : root.children)
            if (c->name == ipm_name) listed_ipm = c.get();
        ASSERT_NE(listed_ipm, nullptr) << ipm_name;
        EXPECT_EQ(count_folders(*listed_ipm), sample.folders_below_ipm);
        EXPECT_EQ(subtree->content_count, listed_ipm->messages);
        expect_same_children(subtree->children, *listed_ipm, ipm_name);

        auto store = open_message_store(*file);
        if (sample.refused_code) {
            ASSERT_FALSE(store);
            EXPECT_STREQ(store.error().code(), sample.refused_code);
            EXPECT_EQ(store.error().to_string(),
                      "PST-M008: the PST is password-protected; opening it is refused (MS-PST 2.4.3.3)");
            continue;
        }
        ASSERT_TRUE(store) << store.error().to_string();
        EXPECT_EQ(store->display_name, sample.store_name);
        EXPECT_EQ(store->ipm_subtree_nid, ipm);
        EXPECT_EQ(store->wastebasket_nid, 0x8062u);
        EXPECT_EQ(store->crypt_method, CryptMethod::permute);
        EXPECT_TRUE(store->problems.empty());
        expect_same_children(store->folders, *listed_ipm, ipm_name);
        // The IPM subtree folder itself, with the messages filed in it.
        EXPECT_EQ(store->ipm_subtree.name, ipm_name);
        EXPECT_EQ(store->ipm_subtree.nid, ipm);
        EXPECT_EQ(store->ipm_subtree.content_count, listed_ipm->messages);
        EXPECT_TRUE(store->ipm_subtree.children.empty());
    }
}

TEST(MessageStoreSamples, AnsiFileIsRefused) {
    KV_REQUIRE_SAMPLES();
    auto file = open_sample("test_ansi.pst");
    ASSERT_FALSE(file);
    EXPECT_STREQ(file.error().code(), "PST-H004");
}

}  // namespace
}  // namespace kelvane
