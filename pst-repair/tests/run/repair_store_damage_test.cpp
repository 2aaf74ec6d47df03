// One table of damages, each applied to a copy of one store of 200 messages
// that the project's writer made (nested folders, attachments, an attached
// message): the exact counts of the scan and the placement, the report's
// status and exit code, and what is left at the output path. Then, with the
// independent readers, for each damage that gives a recovered file: it must
// pass the structural checker, open in pffinfo, pffexport and readpst, hold
// exactly the messages the scan found recoverable, each equal to its source
// message as pypff reads both; and every message that readpst or pffexport
// still salvages from the damaged file is recovered or named by the report.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../pst-merge/tests/reader_views.hpp"
#include "../repair_store_fixture.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-repair/run/repair_run.hpp"
#include "pst_image.hpp"
#include "pstcheck.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;
namespace fs = std::filesystem;

const fs::path kReaders = fs::path(__FILE__).parent_path().parent_path() / "repair_readers.py";

bool have_pypff() { return std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0; }

std::vector<std::string> command_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return lines;
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void put_file(const std::string& path, const std::vector<uint8_t>& image) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

// ---- byte patches of the node B-tree --------------------------------------

struct NbtLeaf {
    uint64_t ib = 0;
    std::vector<NodeId> nids;
};

// The leaf pages of the node B-tree, in key order, read from the image.
std::vector<NbtLeaf> nbt_leaves(const std::vector<uint8_t>& image) {
    std::span<const uint8_t> bytes(image);
    std::vector<NbtLeaf> leaves;
    std::vector<uint64_t> pending{read_u64_le(bytes, kHdrNbtIb)};
    while (!pending.empty()) {
        const uint64_t ib = pending.back();
        pending.pop_back();
        const uint8_t count = bytes[ib + 488];
        const uint8_t size = bytes[ib + 490];
        const uint8_t level = bytes[ib + 491];
        if (level > 0) {
            std::vector<uint64_t> children;
            for (uint8_t i = 0; i < count; ++i) children.push_back(read_u64_le(bytes, ib + i * size + 16));
            pending.insert(pending.end(), children.rbegin(), children.rend());
            continue;
        }
        NbtLeaf leaf{ib, {}};
        for (uint8_t i = 0; i < count; ++i) leaf.nids.push_back(static_cast<NodeId>(read_u64_le(bytes, ib + i * size)));
        leaves.push_back(std::move(leaf));
    }
    return leaves;
}

const NbtLeaf& leaf_holding(const std::vector<NbtLeaf>& leaves, NodeId nid) {
    for (const NbtLeaf& leaf : leaves)
        if (std::find(leaf.nids.begin(), leaf.nids.end(), nid) != leaf.nids.end()) return leaf;
    throw std::invalid_argument("no leaf holds the node");
}

// Takes the node's entry out of its leaf page (the later entries moved up,
// the count lowered, the page's CRC sealed again).
void remove_nbt_entry(std::vector<uint8_t>& image, NodeId nid) {
    const std::vector<NbtLeaf> leaves = nbt_leaves(image);
    const NbtLeaf& leaf = leaf_holding(leaves, nid);
    std::span<uint8_t> page = std::span<uint8_t>(image).subspan(leaf.ib, 512);
    const uint8_t count = page[488];
    const uint8_t size = page[490];
    const size_t at = static_cast<size_t>(std::find(leaf.nids.begin(), leaf.nids.end(), nid) - leaf.nids.begin());
    std::copy(page.begin() + (at + 1) * size, page.begin() + count * size, page.begin() + at * size);
    std::fill(page.begin() + (count - 1) * size, page.begin() + count * size, uint8_t{0});
    page[488] = static_cast<uint8_t>(count - 1);
    reseal_page(page, kGeometryV23);
}

// ---- the table --------------------------------------------------------------

struct Expected {
    uint64_t recoverable = 0;
    uint64_t unrecoverable = 0;
    uint64_t missing = 0;
    uint64_t folders_recoverable = 0;
    uint64_t folders_unreadable = 0;
    std::vector<std::string> structural;  // codes, in order
    size_t detached = 0;
    size_t orphaned = 0;
    size_t special = 0;
    RepairStatus status = RepairStatus::recovered;
    int exit_code = 3;
    uint64_t folders_missing = 0;  // named by a readable hierarchy table
    size_t lost_ranges = 0;        // node B-tree pages skipped
};

struct Damage {
    const char* name;
    std::function<void(std::vector<OutputNode>&, const RepairStore&)> edit;
    std::function<void(std::vector<uint8_t>&, const RepairStore&)> patch;
    Expected expected;
    const char* error = nullptr;  // the run fails with this text instead
};

void flip_data_block(std::vector<uint8_t>& image, NodeId nid) { image.at(data_block_offset(image, nid) + 5) ^= 0x40; }

// Flips a byte of the data block of the node's first subnode.
void flip_subnode_data_block(std::vector<uint8_t>& image, NodeId nid) {
    auto opened = open_lenient(image);
    const NodeEntry* node = opened->file.node_map.find(nid);
    if (!node || node->bid_sub == 0) throw std::invalid_argument("no subnode tree");
    auto subnodes = read_subnode_tree(opened->file, node->bid_sub);
    if (!subnodes || subnodes->empty()) throw std::invalid_argument("no subnode");
    image.at(find_block(opened->file, subnodes->begin()->bid_data)->ib + 5) ^= 0x40;
}

// A comment long enough to be held in a subnode of the folder's node.
LogicalProperty long_comment() { return unicode_property(0x3004, std::string(3000, 'c')); }

NodeId message_at(const RepairStore& s, uint32_t i) { return s.messages.at(repair_store_subject(i)); }

uint64_t lowest_btree_page(const std::vector<uint8_t>& image) {
    auto opened = open_lenient(image);
    return opened->file.btree_page_offsets.front();
}
uint64_t highest_btree_page(const std::vector<uint8_t>& image) {
    auto opened = open_lenient(image);
    return opened->file.btree_page_offsets.back();
}

// Folder nodes of the store: the root folder, the IPM subtree, the search
// root and the builder's standard "Deleted Items", with the 9 of the plan.
constexpr uint64_t kFolders = 13;
constexpr uint64_t kMessages = 200;

const std::vector<Damage>& damages() {
    static const std::vector<Damage> table = {
        {"undamaged store", {}, {}, {kMessages, 0, 0, kFolders, 0, {}, 0, 0, 0, RepairStatus::no_damage, 0}},
        {"allocation map out of date", {},
         [](std::vector<uint8_t>& image, const RepairStore&) {
             std::span<uint8_t> bytes(image);
             bytes[kHdrAMapValid] = 0;  // fAMapValid: the maps are not to be trusted
             reseal_header(bytes);
         },
         {kMessages, 0, 0, kFolders, 0, {}, 0, 0, 0, RepairStatus::no_damage, 0}},
        {"flipped CRC in a message's data block", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) { flip_data_block(image, message_at(s, 5)); },
         {199, 1, 0, kFolders, 0, {"PST-N013"}, 0, 0, 2}},
        {"flipped CRC in a subnode block", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             auto opened = open_lenient(image);
             const NodeEntry* node = opened->file.node_map.find(s.with_attachment);
             image.at(find_block(opened->file, node->bid_sub)->ib + 5) ^= 0x40;
         },
         {199, 1, 0, kFolders, 0, {"PST-N013"}, 0, 0, 2}},
        {"subnode tree that contains itself", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) { loop_subnode_tree(image, s.with_attachment); },
         {199, 1, 0, kFolders, 0, {}, 0, 0, 2}},
        {"flipped CRC in a folder's hierarchy table", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             flip_data_block(image, nid::hierarchy_table(s.folders.at("Archive")));
         },
         {kMessages, 0, 0, kFolders, 0, {"PST-N013", "PST-N013"}, 0, 0, 2}},
        {"flipped CRC in the name map", {},
         [](std::vector<uint8_t>& image, const RepairStore&) { flip_data_block(image, nid::kNameToIdMap); },
         {kMessages, 0, 0, kFolders, 0, {"PST-N013", "PST-N013", "PST-N013"}, 0, 0, 2}},
        {"node 0x61 gone from the node B-tree", {},
         [](std::vector<uint8_t>& image, const RepairStore&) { remove_nbt_entry(image, nid::kNameToIdMap); },
         {kMessages, 0, 0, kFolders, 0, {"PST-M001"}, 0, 0, 2}},
        {"no name-to-ID map node", [](std::vector<OutputNode>& nodes, const RepairStore&) { remove_node(nodes, nid::kNameToIdMap); },
         {}, {kMessages, 0, 0, kFolders, 0, {"PST-M001"}, 0, 0, 2}},
        {"node B-tree page zeroed", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             const std::vector<NbtLeaf> leaves = nbt_leaves(image);
             const NbtLeaf& leaf = leaf_holding(leaves, message_at(s, 100));
             std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(leaf.ib), 512, uint8_t{0});
         },
         {193, 0, 7, kFolders - 2, 0, {"PST-N003"}, 0, 50, 2, RepairStatus::recovered, 3, 2, 1}},
        {"node B-tree page overwritten by another", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             const std::vector<NbtLeaf> leaves = nbt_leaves(image);
             const NbtLeaf& leaf = leaf_holding(leaves, message_at(s, 150));
             const NbtLeaf& other = leaf_holding(leaves, message_at(s, 20));
             std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(other.ib), 512,
                         image.begin() + static_cast<std::ptrdiff_t>(leaf.ib));
         },
         {185, 0, 15, kFolders, 0, {"PST-N005"}, 0, 0, 2, RepairStatus::recovered, 3, 0, 1}},
        {"file cut short by 512 bytes", {}, [](std::vector<uint8_t>& image, const RepairStore&) { image.resize(image.size() - 512); },
         {kMessages, 0, 0, kFolders, 0, {"PST-H009"}, 0, 0, 2}},
        {"file cut short by 8192 bytes", {},
         [](std::vector<uint8_t>& image, const RepairStore&) { image.resize(image.size() - 8192); },
         {kMessages, 0, 0, kFolders, 0, {"PST-H009"}, 0, 0, 2}},
        {"file cut after the block B-tree", {},
         [](std::vector<uint8_t>& image, const RepairStore&) { image.resize(highest_btree_page(image) + 512); },
         {kMessages, 0, 0, kFolders, 0, {"PST-H009"}, 0, 0, 2}},
        // The B-tree roots are the last pages of their trees: a cut through the
        // trees takes the node B-tree's root, and nothing of the file can be
        // found any more.
        {"file cut inside the node B-tree", {},
         [](std::vector<uint8_t>& image, const RepairStore&) { image.resize(lowest_btree_page(image) + 512); },
         {},
         "cannot be repaired by this version: PST-H010: node B-tree root page at offset 562688 is outside "
         "the file (end 553984)"},
        {"contents row for a missing message",
         [](std::vector<OutputNode>& nodes, const RepairStore& s) { remove_node(nodes, message_at(s, 120)); }, {},
         {199, 0, 1, kFolders, 0, {}, 0, 0, 2}},
        {"message that is no property context",
         [](std::vector<OutputNode>& nodes, const RepairStore& s) {
             for (OutputNode& n : nodes)
                 if (n.nid == message_at(s, 60)) {
                     n.data = DataChunks{std::vector<uint8_t>(64, 0x22)};
                     n.subnodes.clear();
                 }
         },
         {}, {199, 1, 0, kFolders, 0, {}, 0, 0, 2}},
        {"folder whose parent is missing",
         [](std::vector<OutputNode>& nodes, const RepairStore& s) { set_parent(nodes, s.folders.at("Alpha"), 0x7FFE2); },
         {}, {kMessages, 0, 0, kFolders, 0, {"PST-M001"}, 1, 0, 2}},
        {"folder cycle",
         [](std::vector<OutputNode>& nodes, const RepairStore& s) {
             set_parent(nodes, s.folders.at("Archive"), s.folders.at("2023"));
         },
         {}, {kMessages, 0, 0, kFolders, 0, {"PST-M006"}, 1, 0, 2}},
        {"unreadable folder",
         {}, [](std::vector<uint8_t>& image, const RepairStore& s) { flip_data_block(image, s.folders.at("Projects")); },
         {kMessages, 0, 0, kFolders - 1, 1, {"PST-N013"}, 1, 30, 2}},
        // Each node of a folder with messages of its own and a subfolder: a
        // property context that opens but does not read whole is unreadable
        // like one that does not open; damaged tables are rebuilt.
        {"folder property context with a damaged subnode",
         [](std::vector<OutputNode>& nodes, const RepairStore& s) {
             set_properties(nodes, s.folders.at("Projects"), {long_comment()});
         },
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             flip_subnode_data_block(image, s.folders.at("Projects"));
         },
         {kMessages, 0, 0, kFolders - 1, 1, {"PST-N013"}, 1, 30, 2}},
        // The top of the mailbox too: its folders go below "Recovered
        // folders", every message is recovered.
        {"IPM subtree folder with a damaged subnode",
         [](std::vector<OutputNode>& nodes, const RepairStore& s) {
             set_properties(nodes, s.folders.at("Top of Outlook data file"), {long_comment()});
         },
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             flip_subnode_data_block(image, s.folders.at("Top of Outlook data file"));
         },
         {kMessages, 0, 0, kFolders - 1, 1, {"PST-N013"}, 4, 0, 2}},
        {"folder with a named property the file does not define",
         [](std::vector<OutputNode>& nodes, const RepairStore& s) {
             set_properties(nodes, s.folders.at("Projects"), {long_property(0x8000, 7)});
             remove_node(nodes, nid::kNameToIdMap);
         },
         {}, {kMessages, 0, 0, kFolders - 1, 1, {"PST-M001"}, 1, 30, 2}},
        {"flipped CRC in a folder's own hierarchy table", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             flip_data_block(image, nid::hierarchy_table(s.folders.at("Projects")));
         },
         {kMessages, 0, 0, kFolders, 0, {"PST-N013", "PST-N013"}, 0, 0, 2}},
        {"flipped CRC in a folder's contents table", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             flip_data_block(image, nid::contents_table(s.folders.at("Projects")));
         },
         {kMessages, 0, 0, kFolders, 0, {"PST-N013", "PST-N013"}, 0, 0, 2}},
        {"flipped CRC in the rows of a folder's contents table", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             flip_subnode_data_block(image, nid::contents_table(s.folders.at("Projects")));
         },
         {kMessages, 0, 0, kFolders, 0, {"PST-N013", "PST-N013"}, 0, 0, 2}},
        // Empty associated contents tables share one block.
        {"flipped CRC in the associated contents tables", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             flip_data_block(image, nid::associated_contents_table(s.folders.at("Projects")));
         },
         {kMessages, 0, 0, kFolders, 0, std::vector<std::string>(15, "PST-N013"), 0, 0, 2}},
        // A leaf of the node B-tree that fails its CRC, with Archive, 2023 and
        // Deep and their tables: Archive is named by the IPM subtree's
        // hierarchy table, the others only by the lost range; their messages
        // are held and recovered, 2024 is cut off.
        {"node B-tree leaf page with a flipped CRC", {},
         [](std::vector<uint8_t>& image, const RepairStore& s) {
             const std::vector<NbtLeaf> leaves = nbt_leaves(image);
             image.at(leaf_holding(leaves, s.folders.at("Archive")).ib + 100) ^= 0x01;
         },
         {kMessages, 0, 0, kFolders - 3, 0, {"PST-N002", "PST-M001"}, 1, 50, 2, RepairStatus::recovered, 3, 1, 1}},
        {"password-protected store",
         [](std::vector<OutputNode>& nodes, const RepairStore&) {
             set_properties(nodes, nid::kMessageStore, {long_property(0x67FF, 0x1234)});
         },
         {}, {},
         "cannot be repaired by this version: PST-M008: the PST is password-protected; opening it is refused "
         "(MS-PST 2.4.3.3)"},
    };
    return table;
}

struct CaseResult {
    std::string name;
    std::string damaged;
    std::string output;  // empty: nothing recovered
    std::multiset<std::string> recovered;
    RepairReport report;
};

class RepairStoreDamage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        store_ = new RepairStore(build_repair_store());
        dir_ = new TempDir;
        put_file(dir_->file("reference.pst"), store_->image);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete store_;
        dir_ = nullptr;
        store_ = nullptr;
    }
    static RepairStore* store_;
    static TempDir* dir_;
};
RepairStore* RepairStoreDamage::store_ = nullptr;
TempDir* RepairStoreDamage::dir_ = nullptr;

std::vector<uint8_t> damaged_image(const RepairStore& store, const Damage& d) {
    std::vector<uint8_t> image;
    if (d.edit) {
        std::vector<OutputNode> nodes = store.nodes;
        d.edit(nodes, store);
        image = write_repair_nodes(std::move(nodes), store.crypt_method);
    } else {
        image = store.image;
    }
    if (d.patch) d.patch(image, store);
    return image;
}

std::vector<std::string> codes_of(const std::vector<Problem>& problems) {
    std::vector<std::string> codes;
    for (const Problem& p : problems) codes.push_back(p.code);
    return codes;
}

// The messages readpst (-D: deleted items too) and pffexport (-m all:
// allocated, orphan and recovered items) still read from the damaged file
// that the recovered store lacks, each unless the report explains it: by
// subject among the unrecoverable and missing messages, or, for a message
// the scan could not name, as one message of its folder.
void salvage_is_covered(const CaseResult& c) {
    std::multiset<std::string> explained;
    std::map<NodeId, uint64_t> unnamed;
    for (const ScannedMessage& m : c.report.unrecoverable_messages) {
        if (m.subject) explained.insert(*m.subject);
        else ++unnamed[m.parent];
    }
    for (const MissingMessage& m : c.report.missing_messages)
        if (m.subject) explained.insert(*m.subject);
    uint64_t unnamed_total = 0;
    for (const auto& [folder, count] : unnamed) unnamed_total += count;

    std::vector<std::pair<std::string, std::string>> salvaged;  // (reader, subject)
    const ReaderView readpst = readpst_view(c.damaged);
    for (const auto& [folder, item] : readpst.items)
        if (item.rfind("message ", 0) == 0) salvaged.emplace_back("readpst in " + folder, item.substr(8));
    for (const std::string& line : command_lines("/usr/bin/python3 " + shell_quoted(kReaders) + " salvage " +
                                                 shell_quoted(c.damaged) + " 2>&1")) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            ADD_FAILURE() << "salvage helper: " << line;
            continue;
        }
        salvaged.emplace_back("pffexport " + line.substr(0, tab), line.substr(tab + 1));
    }
    // One reader's copy of a message is checked against the recovered store
    // and the explanations independently of the other's.
    std::map<std::string, std::multiset<std::string>> recovered_left, explained_left;
    std::map<std::string, uint64_t> unnamed_left;
    for (const auto& [reader, subject] : salvaged) {
        const std::string tool = reader.substr(0, reader.find(' '));
        if (!recovered_left.contains(tool)) {
            recovered_left[tool] = c.recovered;
            explained_left[tool] = explained;
            unnamed_left[tool] = unnamed_total;
        }
        if (auto it = recovered_left[tool].find(subject); it != recovered_left[tool].end()) {
            recovered_left[tool].erase(it);
            continue;
        }
        if (auto it = explained_left[tool].find(subject); it != explained_left[tool].end()) {
            explained_left[tool].erase(it);
            continue;
        }
        if (unnamed_left[tool] > 0) {
            --unnamed_left[tool];
            continue;
        }
        ADD_FAILURE() << c.name << ": " << reader << " salvages \"" << subject
                      << "\" from the damaged file; it is not recovered and the report does not explain it";
    }
}

// Every recovered message equals its source message, as pypff reads both.
void recovered_messages_equal_their_sources(const std::string& reference, const CaseResult& c) {
    const std::string command = "/usr/bin/python3 " + shell_quoted(kReaders) + " compare " + shell_quoted(reference) +
                                " " + shell_quoted(c.output) + " 2>&1";
    std::optional<uint64_t> counted;
    for (const std::string& line : command_lines(command)) {
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) {
            ADD_FAILURE() << "compare helper: " << line;
            continue;
        }
        const std::string what = line.substr(a + 1, b - a - 1);
        if (what == "count") {
            counted = std::stoull(line.substr(b + 1));
            continue;
        }
        ADD_FAILURE() << what << ": " << line.substr(b + 1);
    }
    EXPECT_EQ(counted, c.report.counts.messages_recovered);
}

bool in_lost_range(const RepairReport& r, NodeId nid) {
    return std::any_of(r.lost_node_ranges.begin(), r.lost_node_ranges.end(),
                       [nid](const LostNodeRange& l) { return nid >= l.first && nid <= l.last; });
}

// Every message and folder of the store the damage was made from is still in
// the damaged file's node map, or named by the report as missing, or inside a
// range of NIDs the report says was lost; so the report's message counts and
// the messages lost without a listing add up to the store's. A range whose
// entry count is known counts the store's nodes in it (`same_nodes`: the
// damage left the node list as the store had it).
void every_lost_item_is_named(const RepairStore& s, const std::vector<uint8_t>& damaged, const RepairReport& r,
                              bool same_nodes) {
    auto opened = open_lenient(damaged);
    ASSERT_NE(opened, nullptr);
    const NodeMap& held = opened->file.node_map;
    std::set<NodeId> listed, named_folders;
    for (const MissingMessage& m : r.missing_messages) listed.insert(m.nid);
    for (const MissingFolder& f : r.missing_folders) named_folders.insert(f.nid);
    uint64_t unlisted = 0;
    for (NodeId nid : s.message_order) {
        if (held.find(nid) || listed.contains(nid)) continue;
        EXPECT_TRUE(in_lost_range(r, nid)) << fmt::format("message 0x{:X} is lost and not named", nid);
        ++unlisted;
    }
    EXPECT_EQ(r.counts.messages_recoverable + r.counts.messages_unrecoverable + r.counts.messages_missing + unlisted,
              s.message_order.size());
    for (const auto& [name, nid] : s.folders) {
        if (held.find(nid) || named_folders.contains(nid)) continue;
        EXPECT_TRUE(in_lost_range(r, nid)) << "folder " << name << " is lost and not named";
    }
    if (!same_nodes) return;
    auto reference = open_lenient(s.image);
    ASSERT_NE(reference, nullptr);
    for (const LostNodeRange& l : r.lost_node_ranges) {
        if (!l.entries) continue;
        const auto in_range = std::count_if(reference->file.node_map.begin(), reference->file.node_map.end(),
                                            [&](const NodeEntry& n) { return n.nid >= l.first && n.nid <= l.last; });
        EXPECT_EQ(*l.entries, static_cast<uint64_t>(in_range))
            << fmt::format("range 0x{:X} to 0x{:X}", l.first, l.last);
    }
}

// A damage of the table applied and repaired into a file of its own.
struct CaseRun {
    std::string damaged;
    std::string output;
    RepairOutcome outcome;
};

CaseRun run_case(const RepairStore& store, TempDir& dir, size_t index) {
    CaseRun run;
    run.damaged = dir.file("damaged-" + std::to_string(index) + ".pst");
    put_file(run.damaged, damaged_image(store, damages().at(index)));
    run.output = dir.file("recovered-" + std::to_string(index) + ".pst");
    run.outcome = repair_pst_file(run.damaged, run.output, standard_reader_limits());
    return run;
}

// The damages whose repair writes a recovered file.
std::vector<size_t> recovering_cases() {
    std::vector<size_t> cases;
    for (size_t i = 0; i < damages().size(); ++i)
        if (!damages()[i].error && damages()[i].expected.status != RepairStatus::no_damage) cases.push_back(i);
    return cases;
}

class RepairStoreDamageCase : public RepairStoreDamage, public ::testing::WithParamInterface<size_t> {};
class RepairStoreDamageReaders : public RepairStoreDamage, public ::testing::WithParamInterface<size_t> {};

TEST_P(RepairStoreDamageCase, IsCountedAndRecovered) {
    const ReaderLimits limits = standard_reader_limits();
    const Damage& d = damages().at(GetParam());
    const CaseRun run = run_case(*store_, *dir_, GetParam());
    const RepairOutcome& outcome = run.outcome;
    const std::string& output = run.output;
    const Envelope envelope = build_repair_envelope(run.damaged, output, limits, outcome);
    if (d.error) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().to_string(), d.error);
        EXPECT_EQ(report_status_exit_code(envelope.status), 1);
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(fs::exists(output + ".partial"));
        return;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    const RepairReport& r = *outcome;
    const Expected& e = d.expected;
    EXPECT_EQ(r.counts.messages_recoverable, e.recoverable);
    EXPECT_EQ(r.counts.messages_unrecoverable, e.unrecoverable);
    EXPECT_EQ(r.counts.messages_missing, e.missing);
    EXPECT_EQ(r.counts.folders_recoverable, e.folders_recoverable);
    EXPECT_EQ(r.counts.folders_unreadable, e.folders_unreadable);
    EXPECT_EQ(codes_of(r.structural), e.structural);
    EXPECT_EQ(r.placement.detached_folders.size(), e.detached);
    EXPECT_EQ(r.placement.orphaned_messages.size(), e.orphaned);
    EXPECT_EQ(r.placement.special_folders.size(), e.special);
    EXPECT_EQ(r.counts.folders_missing, e.folders_missing);
    EXPECT_EQ(r.missing_folders.size(), e.folders_missing);
    EXPECT_EQ(r.lost_node_ranges.size(), e.lost_ranges);
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(report_status_exit_code(envelope.status), e.exit_code);
    every_lost_item_is_named(*store_, damaged_image(*store_, d), r, !d.edit);
    if (e.status == RepairStatus::no_damage) {
        EXPECT_EQ(r.counts.messages_recovered, 0u);
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(fs::exists(output + ".partial"));
        return;
    }
    EXPECT_EQ(r.counts.messages_recovered, e.recoverable);
    EXPECT_FALSE(fs::exists(output + ".partial"));
    EXPECT_TRUE(fs::exists(output));
}

TEST_P(RepairStoreDamageReaders, RecoveredFileReadsAsTheScanSays) {
    KV_REQUIRE_PSTCHECK();
    KV_REQUIRE_READERS();
    if (!have_pypff() && in_ci()) FAIL() << "python3-pypff missing";
    const Damage& d = damages().at(GetParam());
    const CaseRun run = run_case(*store_, *dir_, GetParam());
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().to_string();
    const std::string& output = run.output;
    ASSERT_TRUE(fs::exists(output));
    EXPECT_EQ(pstcheck_findings(output), std::vector<std::string>{});
    EXPECT_TRUE(pffinfo_opens(output));
    EXPECT_TRUE(pffexport_view(output, "Top of Outlook data file").ran);
    CaseResult c;
    c.name = d.name;
    c.damaged = run.damaged;
    const ReaderView view = readpst_view(output);
    ASSERT_TRUE(view.ran);
    for (const auto& [folder, item] : view.items)
        if (item.rfind("message ", 0) == 0) c.recovered.insert(item.substr(8));
    EXPECT_EQ(c.recovered.size(), d.expected.recoverable);
    c.output = output;
    c.report = *run.outcome;
    salvage_is_covered(c);
    if (!have_pypff()) GTEST_SKIP() << "python3-pypff missing";
    recovered_messages_equal_their_sources(dir_->file("reference.pst"), c);
}

// The same damaged file repaired twice gives the same bytes: a missing
// message, an unreadable folder and a folder cut off the tree at once.
TEST_F(RepairStoreDamage, SameDamagedFileGivesByteIdenticalStores) {
    std::vector<OutputNode> nodes = store_->nodes;
    remove_node(nodes, message_at(*store_, 120));
    set_parent(nodes, store_->folders.at("Alpha"), 0x7FFE2);
    std::vector<uint8_t> image = write_repair_nodes(std::move(nodes), store_->crypt_method);
    flip_data_block(image, store_->folders.at("Notes"));
    const std::string source = dir_->file("twice.pst");
    put_file(source, image);
    std::vector<std::string> outputs = {dir_->file("twice-1.pst"), dir_->file("twice-2.pst")};
    for (const std::string& out : outputs) {
        const RepairOutcome outcome = repair_pst_file(source, out, standard_reader_limits());
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
        EXPECT_EQ(outcome->counts.messages_recovered, 199u);
        EXPECT_EQ(outcome->placement.orphaned_messages.size(), 20u);
    }
    const std::string first = slurp(outputs[0]);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == slurp(outputs[1]));
}

std::string case_name(const ::testing::TestParamInfo<size_t>& info) {
    std::string name;
    for (char ch : std::string(damages().at(info.param).name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Damages, RepairStoreDamageCase, ::testing::Range(size_t{0}, damages().size()), case_name);
INSTANTIATE_TEST_SUITE_P(Damages, RepairStoreDamageReaders, ::testing::ValuesIn(recovering_cases()), case_name);

}  // namespace
}  // namespace kelvane
