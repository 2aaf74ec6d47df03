// Inspection of the sample files, of stores the store builder writes, and of
// one table of damaged copies of a built store.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include "kelvane/pst-reader/report/inspect.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "../storage/fault_injection.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/read_tally.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "pst_image.hpp"
#include "report_fixtures.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

using testing::ScratchDir;

uint64_t filetime(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL; }

PlanMessage plan_message(std::string subject, size_t body_bytes = 40, size_t attachment_bytes = 0) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.sender_name = "Ann Lee";
    m.sender_address = "ann@example.com";
    m.sent_time = filetime(1700000000);
    m.text_body = std::string(body_bytes, 'b');
    m.recipients = {PlanRecipient{"Bo", "bo@example.com", 1}};
    if (attachment_bytes) {
        m.attachments = {PlanAttachment{"data.bin", std::vector<uint8_t>(attachment_bytes, 0x5A), std::nullopt,
                                        std::nullopt, false}};
    }
    return m;
}

// Inbox with three messages (one with a long body held in a data tree, one
// with an attachment) and a subfolder with one; a second top folder, empty.
StorePlan small_plan(uint8_t crypt) {
    StorePlan plan;
    plan.name = "Inspected";
    plan.crypt_method = crypt;
    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    inbox.messages = {plan_message("short"), plan_message("long body", 30000), plan_message("attached", 40, 5000)};
    PlanFolder sub{"Sub \xc3\xa9", "IPF.Note", {plan_message("in sub")}, {}};
    inbox.children = PlanFolderList(std::vector<PlanFolder>{std::move(sub)});
    plan.top_folders = {std::move(inbox), PlanFolder{"Archive", "IPF.Note", {}, {}}};
    return plan;
}

std::vector<uint8_t> build(const StorePlan& plan) {
    auto image = build_store_image(plan);
    if (!image) throw std::runtime_error("store build failed");
    return std::move(*image);
}

// A built image with what the damage cases need to find in it.
struct Image {
    std::vector<uint8_t> bytes;
    PstFile file;  // over a copy of the undamaged bytes

    explicit Image(std::vector<uint8_t> b) : bytes(std::move(b)), file(open(bytes)) {}
    static PstFile open(const std::vector<uint8_t>& bytes) {
        auto f = open_pst(std::vector<uint8_t>(bytes), standard_reader_limits());
        if (!f) throw std::runtime_error("built store does not open: " + f.error().to_string());
        return std::move(*f);
    }
    const FormatGeometry& g() const { return file.geometry(); }
    const BlockEntry& block(BlockId bid) const { return *find_block(file, bid); }
    uint64_t trailer(BlockId bid) const {
        const BlockEntry& b = block(bid);
        return b.ib + block_slot_size(b.cb, g()) - g().block_trailer_size;
    }
    void reseal_block(BlockId bid) {
        const BlockEntry& b = block(bid);
        testing::put_u32(bytes, trailer(bid) + 4, update_crc32(0, std::span(bytes).subspan(b.ib, b.cb)));
    }
    void reseal_header() { testing::reseal_header(std::span(bytes).first(kPstHeaderSize)); }
    void reseal_page(uint64_t ib) { testing::reseal_page(std::span(bytes).subspan(ib, g().page_size), g()); }
    // The message nodes (NID type 4), ascending NID.
    std::vector<NodeEntry> messages() const {
        std::vector<NodeEntry> out;
        for (const NodeEntry& n : file.node_map) {
            if ((n.nid & 0x1F) == 4) out.push_back(n);
        }
        return out;
    }
    // The first XBLOCK of the file and the node whose data or subnode holds it.
    BlockId first_xblock() const {
        for (const BlockEntry& b : file.block_map) {
            if (!(b.bid & 2)) continue;
            auto data = read_block(file, b.bid);
            if (data && !data->empty() && (*data)[0] == 0x01) return block_key(b.bid);
        }
        throw std::runtime_error("no XBLOCK");
    }
    // The offset of the node B-tree leaf entry of `nid` (512-byte pages:
    // cEnt at 488, cLevel at 491, ptype at 496; 32-byte leaf entries).
    uint64_t nbt_leaf_entry(NodeId nid) const {
        for (uint64_t ib : file.btree_page_offsets) {
            if (bytes[ib + 496] != 0x81 || bytes[ib + 491] != 0) continue;
            for (uint32_t i = 0; i < bytes[ib + 488]; ++i) {
                if (read_u32(ib + 32 * i) == nid) return ib + 32 * i;
            }
        }
        throw std::runtime_error("no leaf entry");
    }
    uint32_t read_u32(uint64_t off) const {
        return bytes[off] | (bytes[off + 1] << 8) | (bytes[off + 2] << 16) | (uint32_t{bytes[off + 3]} << 24);
    }
};

std::string write_temp(const ScratchDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The report's findings as "code|message" lines.
std::vector<std::string> lines(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const Finding& f : findings) out.push_back(f.code + "|" + f.message);
    return out;
}
std::string line(const FormatError& e) { return std::string(format_error_code(e)) + "|" + e.to_string(); }
std::string node_line(NodeId nid, FormatError e) { return line(FormatError::in_node(nid, std::move(e))); }

TEST(Inspect, BuiltStoresPass) {
    ScratchDir dir;
    for (uint8_t crypt : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(crypt));
        const auto bytes = build(small_plan(crypt));
        const std::string path = write_temp(dir, fmt::format("built{}.pst", crypt), bytes);
        const InspectReport r = inspect_pst(path, standard_reader_limits());
        EXPECT_EQ(r.status, InspectStatus::passed) << write_inspect_text(r);
        ASSERT_TRUE(r.input && r.format && r.store);
        EXPECT_EQ(r.input->path, path);
        EXPECT_EQ(r.input->size_bytes, bytes.size());
        EXPECT_EQ(r.format->version, 23);
        EXPECT_EQ(r.format->crypt, (std::array<const char*, 3>{"none", "permute", "cyclic"}[crypt]));
        EXPECT_EQ(r.format->trailing_bytes, 0u);
        EXPECT_EQ(r.store->name, "Inspected");
        // Inbox, its subfolder, Archive, and the builder's Deleted Items.
        EXPECT_EQ(r.store->folder_count, 4u);
        EXPECT_EQ(r.store->item_count, 4u);
        ASSERT_EQ(r.store->folders.size(), 3u);
        EXPECT_EQ(r.store->folders[0].name, "Archive");
        EXPECT_EQ(r.store->folders[2].name, "Inbox");
        EXPECT_EQ(r.store->folders[2].items, 3u);
        EXPECT_EQ(r.store->folders[2].unread, 3u);
        EXPECT_EQ(r.store->folders[2].nid, "0x80A2");  // the first user folder
        ASSERT_EQ(r.store->folders[2].folders.size(), 1u);
        EXPECT_EQ(r.store->folders[2].folders[0].name, "Sub \xc3\xa9");
        // The builder's IPM subtree holds no messages of its own.
        EXPECT_EQ(r.store->top_folder.nid, "0x8022");
        EXPECT_EQ(r.store->top_folder.items, 0u);
        EXPECT_TRUE(r.store->top_folder.folders.empty());
        EXPECT_TRUE(r.integrity.blocks.ran && r.integrity.nodes.ran && r.integrity.allocation_maps.ran);
        EXPECT_EQ(r.integrity.blocks.total, Image::open(bytes).block_map.size());
        EXPECT_EQ(r.integrity.nodes.total, Image::open(bytes).node_map.size());
        EXPECT_EQ(r.integrity.blocks.failed + r.integrity.nodes.failed + r.integrity.allocation_maps.failed, 0u);
        // The open-input form gives the same report for the same path text.
        auto input = open_input_file(path);
        ASSERT_TRUE(input);
        const InspectReport same = inspect_pst(path, *input, standard_reader_limits());
        EXPECT_EQ(write_inspect_json(same), write_inspect_json(r));
        EXPECT_GE(input->fd(), 0);
        // So do the forms over a memory image and over a byte source.
        EXPECT_EQ(write_inspect_json(inspect_pst(path, std::span<const uint8_t>(bytes), standard_reader_limits())),
                  write_inspect_json(r));
        EXPECT_EQ(write_inspect_json(inspect_pst(path, ReadSource::memory(bytes), standard_reader_limits())),
                  write_inspect_json(r));
    }
}

// The bytes of every block's slot (data and trailer): what the block check
// reads.
uint64_t block_slot_bytes(const std::vector<uint8_t>& bytes) {
    const PstFile file = Image::open(bytes);
    uint64_t n = 0;
    for (const BlockEntry& e : file.block_map) n += block_slot_size(e.cb, file.geometry());
    return n;
}

// With the digest the caller took of the same open file, the inspection
// gives the same report as the path form and reads the file exactly one pass
// less. The open-input forms give it too, their block check taking its
// bytes from the hash's reads instead of reading the file again: the file is
// read once, and beside it only what the checks read that is not a block
// (the B-trees, the pages the node check reads, the folders' tables).
TEST(Inspect, HashedFormReadsOnePassLess) {
    ScratchDir dir;
    for (uint8_t crypt : {0, 2}) {
        SCOPED_TRACE(static_cast<int>(crypt));
        const auto bytes = build(small_plan(crypt));
        const std::string path = write_temp(dir, fmt::format("hashed{}.pst", crypt), bytes);
        auto input = open_input_file(path);
        ASSERT_TRUE(input);
        auto digest = hash_file_sha256(*input);
        ASSERT_TRUE(digest);
        ReadTally tally;
        const InspectReport whole = inspect_pst(path, standard_reader_limits());
        const uint64_t whole_bytes = tally.bytes_of(path);
        tally.reset();
        const InspectReport hashed = inspect_pst_hashed(path, *input, *digest, standard_reader_limits());
        const uint64_t hashed_bytes = tally.bytes_of(path);
        EXPECT_EQ(write_inspect_json(hashed), write_inspect_json(whole));
        EXPECT_EQ(whole_bytes - hashed_bytes, bytes.size());
        // The checks read every block once, and what the node check reads
        // again (data and subnode trees) comes from the windows.
        EXPECT_LE(hashed_bytes, bytes.size() + bytes.size() / 2) << hashed_bytes << " of " << bytes.size();
        tally.reset();
        const HashedInspection handed = inspect_pst_with_digest(path, *input, standard_reader_limits());
        const uint64_t handed_bytes = tally.bytes_of(path);
        EXPECT_EQ(write_inspect_json(handed.report), write_inspect_json(whole));
        ASSERT_TRUE(handed.digest);
        EXPECT_EQ(*handed.digest, *digest);
        EXPECT_GE(handed_bytes, bytes.size());
        EXPECT_LE(handed_bytes + block_slot_bytes(bytes), bytes.size() + hashed_bytes) << handed_bytes;
        EXPECT_FALSE(handed.maps);  // kept only when asked for
        // Asked for, the maps of the checks' open: a file over them is the
        // one open_pst gives, and reading them reads nothing.
        HashedInspection kept = inspect_pst_with_digest(path, *input, standard_reader_limits(), true);
        EXPECT_EQ(write_inspect_json(kept.report), write_inspect_json(whole));
        ASSERT_TRUE(kept.maps);
        tally.reset();
        const PstFile reopened = open_inspected_pst(std::move(*kept.maps), PstSource(static_cast<const ReadAt&>(*input)),
                                                    standard_reader_limits());
        EXPECT_EQ(tally.bytes_of(path), 0u);
        auto fresh = open_pst(PstSource(static_cast<const ReadAt&>(*input)), standard_reader_limits());
        ASSERT_TRUE(fresh);
        EXPECT_EQ(reopened.header, fresh->header);
        EXPECT_EQ(std::vector<NodeEntry>(reopened.node_map.begin(), reopened.node_map.end()),
                  std::vector<NodeEntry>(fresh->node_map.begin(), fresh->node_map.end()));
        EXPECT_EQ(std::vector<BlockEntry>(reopened.block_map.begin(), reopened.block_map.end()),
                  std::vector<BlockEntry>(fresh->block_map.begin(), fresh->block_map.end()));
        EXPECT_EQ(reopened.btree_page_offsets, fresh->btree_page_offsets);
        tally.reset();
        EXPECT_EQ(write_inspect_json(inspect_pst(path, *input, standard_reader_limits())), write_inspect_json(whole));
        EXPECT_LE(tally.bytes_of(path) + block_slot_bytes(bytes), bytes.size() + hashed_bytes);
    }
}

struct DamageCase {
    const char* name;
    std::function<std::vector<std::string>(Image&)> damage;  // patches the image, returns the expected errors
    InspectStatus status;
    std::vector<std::string> warning_prefixes;  // each warning message must start with its entry
};

TEST(Inspect, DamagedCopies) {
    const Image clean(build(small_plan(0)));
    const std::vector<NodeEntry> msgs = clean.messages();
    ASSERT_EQ(msgs.size(), 4u);
    const NodeEntry first = msgs[0];
    const NodeEntry attached = *std::find_if(msgs.begin(), msgs.end(), [](const NodeEntry& n) { return n.bid_sub; });

    const DamageCase cases[] = {
        {"header CRC", [](Image& im) {
             im.bytes[100] ^= 0xFF;
             auto parsed = parse_pst_header_strict(std::span(im.bytes).first(kPstHeaderSize), im.bytes.size());
             return std::vector<std::string>{line(parsed.error())};
         }, InspectStatus::failed, {}},
        {"node B-tree page", [](Image& im) {
             const uint64_t root = im.file.header.node_btree_root.ib;
             im.bytes[root + 10] ^= 0xFF;
             return std::vector<std::string>{line(FormatError::page_crc_mismatch(root))};
         }, InspectStatus::failed, {}},
        {"block trailer", [&](Image& im) {
             const BlockId bid = block_key(first.bid_data);
             im.bytes[im.trailer(bid) + 8] ^= 0x40;
             auto e = read_block(Image::open(im.bytes), bid).error();
             return std::vector<std::string>{line(e), node_line(first.nid, e)};
         }, InspectStatus::failed, {}},
        {"block CRC", [&](Image& im) {
             const BlockId bid = block_key(first.bid_data);
             im.bytes[im.block(bid).ib + 5] ^= 0x01;
             return std::vector<std::string>{line(FormatError::block_crc_mismatch(bid)),
                                             node_line(first.nid, FormatError::block_crc_mismatch(bid))};
         }, InspectStatus::failed, {}},
        {"data tree total", [&](Image& im) {
             const BlockId x = im.first_xblock();
             const uint64_t at = im.block(x).ib + 4;
             testing::put_u32(im.bytes, at, im.read_u32(at) + 1);
             im.reseal_block(x);
             // The long body's message: the node whose data or subnodes use the XBLOCK.
             const PstFile f = Image::open(im.bytes);
             for (const NodeEntry& n : f.node_map) {
                 auto checked = n.bid_data ? check_data_tree(f, n.bid_data) : FormatStatus{};
                 if (!checked) return std::vector<std::string>{node_line(n.nid, checked.error())};
                 if (!n.bid_sub) continue;
                 const auto subnodes = read_subnode_tree(f, n.bid_sub);
                 for (const SubnodeEntry& s : *subnodes) {
                     if (!s.bid_data) continue;
                     auto sub = check_data_tree(f, s.bid_data);
                     if (!sub) return std::vector<std::string>{node_line(n.nid, sub.error())};
                 }
             }
             return std::vector<std::string>{"no node uses the XBLOCK"};
         }, InspectStatus::failed, {}},
        {"subnode tree", [&](Image& im) {
             const BlockId sl = block_key(attached.bid_sub);
             testing::put_u16(im.bytes, im.block(sl).ib + 2, 0);
             im.reseal_block(sl);
             auto e = read_subnode_tree(Image::open(im.bytes), sl).error();
             // The builder keeps identical blocks once: every node using it fails.
             std::vector<std::string> out;
             for (const NodeEntry& n : im.file.node_map) {
                 if (n.bid_sub && block_key(n.bid_sub) == sl) out.push_back(node_line(n.nid, e));
             }
             return out;
         }, InspectStatus::failed, {}},
        {"allocation map", [](Image& im) {
             const uint64_t amap = 0x4400;
             im.bytes[amap] = 0x00;
             im.reseal_page(amap);
             return std::vector<std::string>{};
         }, InspectStatus::passed_with_warnings, {"PST-W003: PST-N019: "}},
        {"fAMapValid 0", [](Image& im) {
             im.bytes[testing::kHdrAMapValid] = 0;
             im.reseal_header();
             return std::vector<std::string>{};
         }, InspectStatus::passed_with_warnings,
         {"PST-W003: header marks allocation maps invalid; not checked (Outlook rebuilds them)"}},
        {"message store heap", [](Image& im) {
             const BlockId bid = block_key(find_node(im.file, 0x21)->bid_data);
             im.bytes[im.block(bid).ib + 2] = 0x00;  // heap signature 0xEC
             im.reseal_block(bid);
             return std::vector<std::string>{"*folder tree could not be built: PST-L"};
         }, InspectStatus::failed, {}},
        {"folder parent link", [](Image& im) {
             const uint64_t entry = im.nbt_leaf_entry(0x80A2);
             testing::put_u32(im.bytes, entry + 24, 0x8042);
             im.reseal_page(entry - (entry % im.g().page_size));
             return std::vector<std::string>{};
         }, InspectStatus::passed_with_warnings, {"PST-W002: node 0x80A2: parent link Some(32834) differs from containing folder 0x8022"}},
        {"trailing bytes", [](Image& im) {
             im.bytes.resize(im.bytes.size() + 512);
             return std::vector<std::string>{};
         }, InspectStatus::passed_with_warnings, {"PST-W001: 512 bytes after the declared end of file"}},
        {"every warning at once, in order", [](Image& im) {
             im.bytes[testing::kHdrAMapValid] = 0;
             im.reseal_header();
             const uint64_t entry = im.nbt_leaf_entry(0x80A2);
             testing::put_u32(im.bytes, entry + 24, 0x8042);
             im.reseal_page(entry - (entry % im.g().page_size));
             im.bytes.resize(im.bytes.size() + 512);
             return std::vector<std::string>{};
         }, InspectStatus::passed_with_warnings,
         {"PST-W001: ", "PST-W003: header marks", "PST-W002: node 0x80A2: parent link Some(32834) differs from containing folder 0x8022"}},
    };
    ScratchDir dir;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image im(clean.bytes);
        const std::vector<std::string> expected = c.damage(im);
        const std::string path = write_temp(dir, "damaged.pst", im.bytes);
        const InspectReport r = inspect_pst(path, standard_reader_limits());
        EXPECT_EQ(r.status, c.status) << write_inspect_text(r);
        const std::vector<std::string> got = lines(r.errors);
        if (expected.size() == 1 && expected[0].starts_with("*")) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(got[0].find(expected[0].substr(1)), std::string::npos) << got[0];
            EXPECT_FALSE(r.store.has_value());
        } else {
            EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(r.errors_total, r.errors.size());
        ASSERT_EQ(r.warnings.size(), c.warning_prefixes.size()) << write_inspect_text(r);
        for (size_t i = 0; i < r.warnings.size(); ++i) {
            EXPECT_TRUE(r.warnings[i].message.starts_with(c.warning_prefixes[i])) << r.warnings[i].message;
            EXPECT_TRUE(r.warnings[i].message.starts_with(r.warnings[i].code + ": ")) << r.warnings[i].message;
        }
        for (const Finding& f : r.errors) EXPECT_EQ(f.code.size(), 8u);
        // Damage found by a check shows in its counts; the structure errors
        // of the open stop before any check runs.
        if (r.format) {
            EXPECT_EQ(r.integrity.blocks.failed, uint64_t(std::count_if(got.begin(), got.end(), [](const std::string& s) {
                          return s.find("(in node") == std::string::npos && s.find("folder tree") == std::string::npos;
                      })));
        } else {
            EXPECT_FALSE(r.integrity.blocks.ran || r.integrity.nodes.ran || r.integrity.allocation_maps.ran);
            EXPECT_TRUE(r.input.has_value());
        }
        // The maps of the checks' open are kept, when asked for, only for a
        // file the inspection did not fail.
        auto input = open_input_file(path);
        ASSERT_TRUE(input);
        const HashedInspection kept = inspect_pst_with_digest(path, *input, standard_reader_limits(), true);
        EXPECT_EQ(kept.report.status, r.status);
        EXPECT_EQ(kept.maps.has_value(), r.status != InspectStatus::failed);
    }
}

TEST(Inspect, KeepsTheFirstHundredErrorsAndCountsTheRest) {
    StorePlan plan;
    plan.name = "Many";
    plan.crypt_method = 0;
    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    for (int i = 0; i < 150; ++i) inbox.messages.push_back(plan_message(fmt::format("m{}", i)));
    plan.top_folders = {std::move(inbox)};
    Image im(build(plan));
    std::vector<std::pair<BlockId, NodeId>> damaged;
    for (const NodeEntry& n : im.messages()) {
        const BlockId bid = block_key(n.bid_data);
        im.bytes[im.block(bid).ib + 7] ^= 0x10;
        damaged.emplace_back(bid, n.nid);
    }
    ASSERT_EQ(damaged.size(), 150u);
    std::sort(damaged.begin(), damaged.end());
    ScratchDir dir;
    const InspectReport r = inspect_pst(write_temp(dir, "many.pst", im.bytes), standard_reader_limits());
    EXPECT_EQ(r.status, InspectStatus::failed);
    EXPECT_EQ(r.integrity.blocks.failed, 150u);
    EXPECT_EQ(r.integrity.nodes.failed, 150u);
    EXPECT_EQ(r.errors_total, 300u);
    ASSERT_EQ(r.errors.size(), 100u);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(r.errors[i].message, FormatError::block_crc_mismatch(damaged[i].first).to_string());
    EXPECT_TRUE(write_inspect_text(r).ends_with("            ... 200 more errors\n"));
    ASSERT_TRUE(r.store.has_value());
    EXPECT_EQ(r.store->item_count, 150u);
}

TEST(Inspect, UnreadableInputs) {
    ScratchDir dir;
    const InspectReport missing = inspect_pst((dir / "missing.pst").string(), standard_reader_limits());
    EXPECT_EQ(missing.status, InspectStatus::failed);
    EXPECT_FALSE(missing.input || missing.format || missing.store);
    ASSERT_EQ(missing.errors.size(), 1u);
    EXPECT_EQ(missing.errors[0].code, "PST-I001");
    EXPECT_EQ(missing.errors[0].message, "PST-I001: cannot read input: No such file or directory (os error 2)");
    EXPECT_EQ(missing.errors_total, 1u);

    const InspectReport empty = inspect_pst(write_temp(dir, "empty.pst", {}), standard_reader_limits());
    ASSERT_TRUE(empty.input.has_value());
    EXPECT_EQ(empty.input->size_bytes, 0u);
    EXPECT_EQ(empty.input->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_EQ(empty.errors.size(), 1u);
    EXPECT_EQ(empty.errors[0].code.substr(0, 5), "PST-H");
    EXPECT_FALSE(empty.format.has_value());

    // A file shortened after it was opened fails at hashing; the caller's file stays open.
    const std::string path = write_temp(dir, "shrinks.pst", build(small_plan(1)));
    auto input = open_input_file(path);
    ASSERT_TRUE(input);
    std::filesystem::resize_file(path, 1000);
    const InspectReport shrunk = inspect_pst("shown name", *input, standard_reader_limits());
    EXPECT_FALSE(shrunk.input.has_value());
    ASSERT_EQ(shrunk.errors.size(), 1u);
    EXPECT_EQ(shrunk.errors[0].message,
              fmt::format("PST-I001: cannot read input: {}",
                          FormatError::read_out_of_range(0, std::min<uint64_t>(input->size(), 0x100000), input->size())
                              .to_string()));
    EXPECT_GE(input->fd(), 0);

    // A path that is not UTF-8 is reported with U+FFFD in its place.
    const InspectReport odd = inspect_pst((dir / "bad\xff.pst").string(), standard_reader_limits());
    EXPECT_EQ(odd.errors_total, 1u);
}

// A memory image behind ReadAt that does not allow concurrent reads: the
// inspection hashes it first, on the caller's thread, as one step after the
// other.
class SerialImage final : public ReadAt {
public:
    explicit SerialImage(std::vector<uint8_t> image) : image_(std::move(image)) {}
    uint64_t len() const override { return image_.size(); }
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(image_, offset, destination);
    }

private:
    std::vector<uint8_t> image_;
};

// The hash runs beside the checks where the source allows it: the report is
// byte for byte the one of the steps run one after the other, and every
// progress report, the hash's included, reaches the caller's sink on the
// caller's thread, each stage in its own order. A folder of 400 messages has
// a contents table of several blocks, which the folder check reads on a pool
// where the source allows it.
TEST(Inspect, HashBesideTheChecks) {
    ScratchDir dir;
    StorePlan plan = small_plan(1);
    plan.top_folders[1].messages = {plan_message("big", 40, 3'500'000)};  // four hashing chunks
    PlanFolder many{"Many", "IPF.Note", {}, {}};
    for (int i = 0; i < 400; ++i) many.messages.push_back(plan_message(fmt::format("message {}", i)));
    plan.top_folders.push_back(std::move(many));
    const std::vector<uint8_t> bytes = build(plan);
    const std::string path = write_temp(dir, "beside.pst", bytes);

    const InspectReport serial =
        inspect_pst("shown", ReadSource::object(std::make_unique<SerialImage>(bytes)), standard_reader_limits());
    ASSERT_EQ(serial.status, InspectStatus::passed) << write_inspect_text(serial);

    const std::thread::id caller = std::this_thread::get_id();
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> seen;
    bool elsewhere = false;
    set_thread_progress_sink([&](const ProgressReport& r) {
        if (std::this_thread::get_id() != caller) elsewhere = true;
        seen[std::string(r.label)].emplace_back(r.done, r.total);
    });
    auto input = open_input_file(path);
    ASSERT_TRUE(input);
    const InspectReport beside = inspect_pst("shown", *input, standard_reader_limits());
    set_thread_progress_sink({});
    EXPECT_EQ(write_inspect_json(beside), write_inspect_json(serial));
    EXPECT_EQ(write_inspect_text(beside), write_inspect_text(serial));
    EXPECT_EQ(write_inspect_json(inspect_pst("shown", std::span<const uint8_t>(bytes), standard_reader_limits())),
              write_inspect_json(serial));
    EXPECT_FALSE(elsewhere);
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    for (uint64_t done = 0; done < bytes.size();) {
        done = std::min<uint64_t>(done + 0x100000, bytes.size());
        chunks.emplace_back(done, bytes.size());
    }
    EXPECT_EQ(seen["hash"], chunks);
    ASSERT_FALSE(seen["check blocks"].empty());
    for (std::size_t i = 0; i < seen["check blocks"].size(); ++i) EXPECT_EQ(seen["check blocks"][i].first, i + 1);
    EXPECT_EQ(seen["check nodes"].size(), Image::open(bytes).node_map.size());
}

// A file of many more hashing chunks than the hash lends at once, damaged in
// blocks throughout, one of them across the line between two chunks: the
// inspection that takes the block check's bytes from its hash's reads gives
// byte for byte the report of the steps one after the other (the hash alone
// first, then checks that read every block themselves), and reads the file
// about once; the path form gives the same findings, its checks reading
// for themselves beside the hash. A file that shrinks after it was opened ends the hash part way
// through: the checks read for themselves and the report is the hash's
// failure, as before.
TEST(Inspect, BlockCheckTakesTheHashReads) {
    ScratchDir dir;
    StorePlan plan = small_plan(1);
    uint32_t x = 12345;
    for (int i = 0; i < 24; ++i) {
        PlanMessage m = plan_message(fmt::format("big {}", i), 40, 700'000);
        for (uint8_t& b : m.attachments[0].data) {  // bytes of its own: not stored once for all
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        plan.top_folders[1].messages.push_back(std::move(m));
    }
    Image im(build(plan));
    ASSERT_GT(im.bytes.size(), 12u << 20);
    const uint64_t mib = 0x100000;
    std::vector<BlockId> damaged;
    uint64_t across_lines = 0;
    for (const BlockEntry& e : im.file.block_map) {
        const uint64_t end = e.ib + block_slot_size(e.cb, im.g());
        const bool across = e.ib / mib != (end - 1) / mib;
        across_lines += across ? 1 : 0;
        if (across || (damaged.size() < 6 && e.ib > 3 * mib * damaged.size())) {
            im.bytes[e.ib + e.cb / 2] ^= 0x08;
            damaged.push_back(block_key(e.bid));
        }
    }
    ASSERT_GE(damaged.size(), 3u);
    ASSERT_GE(across_lines, 1u);
    const std::string path = write_temp(dir, "chunks.pst", im.bytes);
    const InspectReport serial =
        inspect_pst("shown", ReadSource::object(std::make_unique<SerialImage>(im.bytes)), standard_reader_limits());
    ASSERT_EQ(serial.status, InspectStatus::failed);
    EXPECT_EQ(serial.integrity.blocks.failed, damaged.size());
    auto input = open_input_file(path);
    ASSERT_TRUE(input);
    ReadTally tally;
    const HashedInspection shared = inspect_pst_with_digest("shown", *input, standard_reader_limits());
    EXPECT_EQ(write_inspect_json(shared.report), write_inspect_json(serial));
    EXPECT_LE(tally.bytes_of(path), im.bytes.size() + im.bytes.size() / 8) << tally.bytes_of(path);
    tally.reset();
    EXPECT_EQ(write_inspect_json(inspect_pst("shown", *input, standard_reader_limits())), write_inspect_json(serial));
    EXPECT_LE(tally.bytes_of(path), im.bytes.size() + im.bytes.size() / 8) << tally.bytes_of(path);
    // Checks slow to reach the block check (a busy machine, say: here the
    // open's first read takes its time) find the hash waiting for them, not
    // gone on ahead out of the chunks it lends.
    tally.reset();
    {
        const std::thread::id checks = std::this_thread::get_id();
        std::atomic<bool> paused = false;
        testing::FaultPlan plan;
        plan.pread = [&](int fd, void* buf, std::size_t count, off_t offset) {
            if (std::this_thread::get_id() == checks && !paused.exchange(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return testing::real_pread(fd, buf, count, offset);
        };
        const testing::Faults faults(std::move(plan));
        const HashedInspection slow = inspect_pst_with_digest("shown", *input, standard_reader_limits());
        EXPECT_TRUE(paused);
        EXPECT_EQ(write_inspect_json(slow.report), write_inspect_json(serial));
        EXPECT_LE(tally.bytes_of(path), im.bytes.size() + im.bytes.size() / 8) << tally.bytes_of(path);
    }
    // The path form, an inspection alone, reads for itself beside its hash.
    tally.reset();
    InspectReport alone = inspect_pst(path, standard_reader_limits());
    ASSERT_TRUE(alone.input.has_value());
    alone.input->path = "shown";
    EXPECT_EQ(write_inspect_json(alone), write_inspect_json(serial));
    EXPECT_GT(tally.bytes_of(path), im.bytes.size() + im.bytes.size() / 2) << tally.bytes_of(path);

    const std::string shrinking = write_temp(dir, "shrinks.pst", im.bytes);
    auto opened = open_input_file(shrinking);
    ASSERT_TRUE(opened);
    std::filesystem::resize_file(shrinking, 9 * mib + 100);
    const InspectReport cut = inspect_pst_with_digest("shown", *opened, standard_reader_limits()).report;
    ASSERT_EQ(cut.errors.size(), 1u);
    EXPECT_EQ(cut.errors[0].message,
              fmt::format("PST-I001: cannot read input: {}",
                          FormatError::read_out_of_range(9 * mib, mib, opened->size()).to_string()));
}

// The samples, against what the Parts say and, for the folder tree, against
// Messages filed in the top folder (the IPM subtree folder itself) beside its
// subfolders: counted among the items, shown as the top folder in both
// renderings.
TEST(Inspect, MessagesFiledInTheTopFolder) {
    ScratchDir dir;
    const std::string path = write_temp(dir, "top.pst", testing::top_folder_store());
    const InspectReport r = inspect_pst(path, standard_reader_limits());
    EXPECT_EQ(r.status, InspectStatus::passed) << write_inspect_text(r);
    ASSERT_TRUE(r.store.has_value());
    EXPECT_EQ(r.store->folder_count, 3u);
    EXPECT_EQ(r.store->item_count, 4u);  // two at the top, one in Inbox, one in Archive/2024
    EXPECT_EQ(r.store->top_folder.nid, "0x80A2");
    EXPECT_EQ(r.store->top_folder.name, "Top of Personal Folders");
    EXPECT_EQ(r.store->top_folder.items, 2u);
    EXPECT_EQ(r.store->top_folder.unread, 1u);

    const std::string text = write_inspect_text(r);
    EXPECT_NE(text.find("Store:      \"Top store\": 3 folders, 4 items\n"
                        "Top folder: Top of Personal Folders (2 items)\n"
                        "            - Archive (0 items)\n"
                        "              - 2024 (1 items)\n"
                        "            - Inbox (1 items)\n"),
              std::string::npos)
        << text;
    const std::string json = write_inspect_json(r);
    EXPECT_NE(json.find("    \"item_count\": 4,\n"), std::string::npos) << json;
    EXPECT_NE(json.find("    ],\n"
                        "    \"top_folder\": {\n"
                        "      \"nid\": \"0x80A2\",\n"
                        "      \"name\": \"Top of Personal Folders\",\n"
                        "      \"items\": 2,\n"
                        "      \"unread\": 1\n"
                        "    }\n"
                        "  },\n"
                        "  \"integrity\": {\n"),
              std::string::npos)
        << json;
}

// pypff as an independent reader.
TEST(Inspect, Samples) {
    KV_REQUIRE_SAMPLES();
    struct Case {
        const char* file;
        InspectStatus status;
        const char* error_code;  // the only error, or nullptr
        const char* store_name;
    };
    const Case cases[] = {
        {"sample1.pst", InspectStatus::passed, nullptr, "sample1"},
        {"dist-list.pst", InspectStatus::passed, nullptr, "Personal Folders"},
        {"attachAndInline.pst", InspectStatus::passed, nullptr, "attachAndInline"},
        {"passworded.pst", InspectStatus::failed, "PST-M008", nullptr},
        {"test_unicode.pst", InspectStatus::failed, "PST-M008", nullptr},
        {"test_ansi.pst", InspectStatus::failed, "PST-H004", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = testing::sample_pst(c.file).string();
        const InspectReport r = inspect_pst(path, standard_reader_limits());
        EXPECT_EQ(r.status, c.status) << write_inspect_text(r);
        ASSERT_TRUE(r.input.has_value());
        const std::string sum = testing::command_output("sha256sum '" + path + "'");
        EXPECT_EQ(r.input->sha256, sum.substr(0, 64));
        if (c.error_code) {
            ASSERT_EQ(r.errors.size(), 1u);
            EXPECT_EQ(r.errors[0].code, c.error_code);
            EXPECT_EQ(r.errors_total, 1u);
            EXPECT_FALSE(r.store.has_value());
            if (std::string(c.error_code) == "PST-M008") {
                EXPECT_TRUE(r.errors[0].message.starts_with("folder tree could not be built: PST-M008: "));
                EXPECT_TRUE(r.integrity.blocks.ran && r.integrity.nodes.ran);
            } else {
                EXPECT_FALSE(r.format.has_value());
                EXPECT_FALSE(r.integrity.blocks.ran);
            }
            continue;
        }
        EXPECT_TRUE(r.errors.empty());
        ASSERT_TRUE(r.store.has_value());
        EXPECT_EQ(r.store->name, c.store_name);

        if (!testing::have_system_python()) continue;
        // pypff's folders below the root: the IPM subtree is the one whose
        // subfolders are ours. Compared as (name, items) sets at each level.
        const std::string script = (std::filesystem::path(__FILE__).parent_path() / "pypff_tree.py").string();
        const std::string out = testing::command_output("/usr/bin/python3 '" + script + "' '" + path + "' 2>/dev/null");
        if (out.empty()) {
            if (testing::in_ci()) ADD_FAILURE() << "pypff missing";
            continue;
        }
        const auto tree = nlohmann::json::parse(out);
        std::function<std::multiset<std::string>(const std::vector<InspectFolder>&)> ours =
            [&](const std::vector<InspectFolder>& fs) {
                std::multiset<std::string> s;
                for (const auto& f : fs) {
                    std::string sub;
                    for (const auto& x : ours(f.folders)) sub += x + ";";
                    s.insert(fmt::format("{}({})[{}]", f.name, f.items, sub));
                }
                return s;
            };
        std::function<std::multiset<std::string>(const nlohmann::json&)> theirs = [&](const nlohmann::json& fs) {
            std::multiset<std::string> s;
            for (const auto& f : fs) {
                std::string sub;
                for (const auto& x : theirs(f["folders"])) sub += x + ";";
                s.insert(fmt::format("{}({})[{}]", f["name"].get<std::string>(), f["items"].get<uint64_t>(), sub));
            }
            return s;
        };
        // The top folder is that IPM subtree itself, with the messages filed
        // in it, which the items count too.
        bool found = false;
        for (const auto& top : tree) {
            if (theirs(top["folders"]) != ours(r.store->folders)) continue;
            found = true;
            EXPECT_EQ(top["name"].get<std::string>(), r.store->top_folder.name);
            EXPECT_EQ(top["items"].get<uint64_t>(), r.store->top_folder.items);
            std::function<uint64_t(const nlohmann::json&)> items = [&](const nlohmann::json& f) {
                uint64_t n = f["items"].get<uint64_t>();
                for (const auto& c : f["folders"]) n += items(c);
                return n;
            };
            EXPECT_EQ(items(top), r.store->item_count);
        }
        EXPECT_TRUE(found) << out;
    }
}

}  // namespace
}  // namespace kelvane
