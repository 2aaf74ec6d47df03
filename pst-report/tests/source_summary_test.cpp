// Source summaries of missing, foreign, built, damaged and sample files.
#include "kelvane/pst-report/source_summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "pst_image.hpp"
#include "report_fixtures.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

using testing::ScratchDir;

// Builds a message with one attachment for each size given, named after the size and filled with a
// byte that goes up by one: {10, 20000} gives a10.bin filled with 1 and a20000.bin filled with 2.
PlanMessage message(std::string subject, std::vector<size_t> attachment_sizes = {}) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.text_body = "body";
    m.recipients = {PlanRecipient{"Bo", "bo@example.com", 1}};
    uint8_t fill = 1;
    for (size_t n : attachment_sizes) {
        m.attachments.push_back(PlanAttachment{fmt::format("a{}.bin", n), std::vector<uint8_t>(n, fill++),
                                               std::nullopt, std::nullopt, false});
    }
    return m;
}

std::string write_store(const ScratchDir& dir, const std::string& name, const StorePlan& plan) {
    auto image = build_store_image(plan);
    // Throws because a fatal gtest assertion cannot be used in a function that returns a value;
    // the exception still fails the test that called it.
    if (!image) throw std::runtime_error("store build failed");
    const std::string path = (dir / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image->data()),
                                                static_cast<std::streamsize>(image->size()));
    return path;
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Opening for output truncates the file, so a damaged image fully replaces the one written to
    // the same path before.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Four messages with four attachments between them: 1000 bytes on "first", none on "second", 10
// and 20000 on "third" and an empty one on "in b". The tests below rely on these sizes and on the
// order of the messages.
StorePlan two_top_folders() {
    StorePlan plan;
    plan.name = "Summarized";
    plan.crypt_method = 0;
    PlanFolder a{"A", "IPF.Note", {message("first", {1000}), message("second"), message("third", {10, 20000})}, {}};
    std::vector<PlanFolder> subs;
    for (const char* n : {"x", "y", "z"}) subs.push_back(PlanFolder{n, "IPF.Note", {}, {}});
    a.children = PlanFolderList(std::move(subs));
    // The attachment of 0 bytes has to raise the attachment count without adding to the bytes.
    plan.top_folders = {std::move(a), PlanFolder{"B", "IPF.Note", {message("in b", {0})}, {}}};
    return plan;
}

TEST(SourceSummary, UnreadableAndForeignFiles) {
    ScratchDir dir;
    const SourceSummary missing = summarize_source((dir / "no.pst").string(), standard_reader_limits());
    EXPECT_EQ(missing.path, (dir / "no.pst").string());
    EXPECT_FALSE(missing.readable);
    // The open fails before the size and the hash are taken, so both keep their empty values.
    EXPECT_EQ(missing.size_bytes, 0u);
    EXPECT_EQ(missing.sha256, "");
    EXPECT_FALSE(missing.store_name.has_value());
    EXPECT_TRUE(missing.folders.empty());
    EXPECT_FALSE(missing.top_folder.has_value());
    // The values are unsigned, so one comparison of the sum with 0 covers all four.
    EXPECT_EQ(missing.message_count + missing.attachment_count + missing.attachment_bytes + missing.folder_count, 0u);
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(missing.error->code, "PST-I001");
    EXPECT_EQ(missing.error->message, "cannot read: No such file or directory (os error 2)");
    EXPECT_FALSE(missing.error->item.has_value());

    const std::string foreign = (dir / "foreign.pst").string();
    // Eleven characters that are no PST. The file opens and hashes well and fails at the store
    // format, so this summary has a size and a hash beside its error.
    testing::put_text(foreign, "not a store");
    const SourceSummary f = summarize_source(foreign, standard_reader_limits());
    EXPECT_FALSE(f.readable);
    EXPECT_EQ(f.size_bytes, 11u);
    // sha256sum prints the 64 hex digits first and the file name after them.
    EXPECT_EQ(f.sha256, testing::command_output("sha256sum '" + foreign + "'").substr(0, 64));
    ASSERT_TRUE(f.error.has_value());
    // Only the start of the code is pinned, so the test does not depend on which check of the
    // header rejects the file.
    EXPECT_EQ(f.error->code.substr(0, 5), "PST-H");
    EXPECT_TRUE(f.error->message.starts_with(f.error->code + ": "));
    EXPECT_FALSE(f.store_name.has_value());

    // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF
    // BD. The file need not exist, since the path is recorded before the open is tried.
    const SourceSummary odd = summarize_source((dir / "bad\xff name.pst").string(), standard_reader_limits());
    EXPECT_EQ(odd.path, (dir / "bad\xef\xbf\xbd name.pst").string());
}

TEST(SourceSummary, BuiltStores) {
    ScratchDir dir;
    StorePlan empty;
    empty.name = "Empty";
    const SourceSummary e = summarize_source(write_store(dir, "empty.pst", empty), standard_reader_limits());
    EXPECT_TRUE(e.readable);
    EXPECT_FALSE(e.error.has_value());
    EXPECT_EQ(e.store_name, "Empty");
    // The builder's only folder of an empty plan.
    ASSERT_EQ(e.folders.size(), 1u);
    EXPECT_EQ(e.folders[0].name, "Deleted Items");
    EXPECT_EQ(e.folder_count, 1u);
    EXPECT_EQ(e.message_count + e.attachment_count + e.attachment_bytes, 0u);
    // A top folder without messages is still present, with 0 items; no value is left for stores
    // that did not open.
    ASSERT_TRUE(e.top_folder.has_value());
    EXPECT_EQ(e.top_folder->items, 0u);
    EXPECT_TRUE(e.top_folder->folders.empty());

    const std::string path = write_store(dir, "full.pst", two_top_folders());
    const SourceSummary s = summarize_source(path, standard_reader_limits());
    EXPECT_TRUE(s.readable) << (s.error ? s.error->message : "");
    EXPECT_EQ(s.size_bytes, std::filesystem::file_size(path));
    // A with its three subfolders, B, Deleted Items.
    EXPECT_EQ(s.folder_count, 6u);
    EXPECT_EQ(count_folder_summaries(s.folders), 6u);
    ASSERT_EQ(s.folders.size(), 3u);
    EXPECT_EQ(s.folders[0].name, "A");
    // Items are the folder's own messages, those of its subfolders not included.
    EXPECT_EQ(s.folders[0].items, 3u);
    EXPECT_EQ(s.folders[0].unread, 3u);
    EXPECT_EQ(s.folders[0].folders.size(), 3u);
    EXPECT_EQ(s.message_count, 4u);
    EXPECT_EQ(s.attachment_count, 4u);
    // One term for each attachment, with the empty one written out as 0.
    EXPECT_EQ(s.attachment_bytes, 1000u + 10u + 20000u + 0u);

    // The same counts as pypff reads them.
    if (!testing::have_system_python()) {
        // A missing interpreter fails the test on CI and ends it quietly elsewhere. The checks
        // above have run by then and keep their result.
        if (testing::in_ci()) ADD_FAILURE() << "/usr/bin/python3 missing";
        return;
    }
    // Walks from the root folder and prints messages, attachments and bytes as one JSON array, in
    // the order read back below. The second argument is the directory from which the helper module
    // is imported.
    const std::string script =
        "import sys, json\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "import independent_readers as readers\n"
        "f = readers.open_pypff(sys.argv[1])\n"
        "n = a = b = 0\n"
        "def walk(folder):\n"
        "    global n, a, b\n"
        "    for i in range(folder.number_of_sub_messages):\n"
        "        m = folder.get_sub_message(i); n += 1\n"
        "        for j in range(m.number_of_attachments):\n"
        "            a += 1; b += m.get_attachment(j).get_size()\n"
        "    for i in range(folder.number_of_sub_folders): walk(folder.get_sub_folder(i))\n"
        "walk(f.get_root_folder())\n"
        "print(json.dumps([n, a, b]))\n";
    testing::put_text(dir / "count.py", script);
    // The helper directory is found relative to this source file. Error output is thrown away, so
    // a script that fails for lack of a module shows up as empty output.
    const std::string out =
        testing::command_output("/usr/bin/python3 '" + (dir / "count.py").string() + "' '" + path + "' '" +
                                (std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "testing").string() +
                                "' 2>/dev/null");
    if (out.empty()) {
        if (testing::in_ci()) ADD_FAILURE() << "pypff missing";
        return;
    }
    // An array in the order of the script's print: messages, attachments, bytes.
    const auto counts = nlohmann::json::parse(out);
    EXPECT_EQ(counts[0].get<uint64_t>(), s.message_count);
    EXPECT_EQ(counts[1].get<uint64_t>(), s.attachment_count);
    EXPECT_EQ(counts[2].get<uint64_t>(), s.attachment_bytes);
}

// A PstFile over a copy, to find the blocks to damage.
PstFile open_copy(const std::vector<uint8_t>& bytes) {
    // Opens a copy, so the caller can go on changing its own bytes while offsets are looked up in
    // the undamaged image.
    auto f = open_pst(std::vector<uint8_t>(bytes), standard_reader_limits());
    if (!f) throw std::runtime_error(f.error().to_string());
    return std::move(*f);
}

// Recomputes the checksum of a changed block, so that the reader gets past the CRC and meets the
// damage itself. The checksum covers the cb data bytes and not the padding. The block must exist,
// as the lookup result is dereferenced unchecked.
void reseal_block(std::vector<uint8_t>& bytes, const PstFile& f, BlockId bid) {
    const BlockEntry& b = *find_block(f, bid);
    // The trailer fills the end of the slot, after data and padding. With 64-byte slots and a
    // 16-byte trailer, a block of 100 bytes takes 128, and its trailer starts at ib + 112.
    const uint64_t trailer = b.ib + block_slot_size(b.cb, f.geometry()) - f.geometry().block_trailer_size;
    testing::put_u32(bytes, trailer + 4, update_crc32(0, std::span(bytes).subspan(b.ib, b.cb)));
}

std::vector<NodeEntry> message_nodes(const PstFile& f) {
    std::vector<NodeEntry> out;
    for (const NodeEntry& n : f.node_map) {
        // The low five bits of a NID hold its type, and 4 is a normal message: 0x200024 & 0x1F is
        // 4. Nodes come out in the order of the node map, which ascends by NID.
        if ((n.nid & 0x1F) == 4) out.push_back(n);
    }
    return out;
}

// The four-message store of two_top_folders written to a scratch file, with
// its message nodes in NID order.
struct WrittenStore {
    // The order of these members matters, because each initializer uses the ones before it: path
    // needs dir, clean needs the file at path, f needs clean and msgs needs f. Standing first, dir
    // is also destroyed last.
    ScratchDir dir;
    std::string path = write_store(dir, "store.pst", two_top_folders());
    // The undamaged image. Each case changes its own copy, so damage does not carry over from one
    // case to the next.
    std::vector<uint8_t> clean = read_all(path);
    PstFile f = open_copy(clean);
    std::vector<NodeEntry> msgs = message_nodes(f);
};

// `bytes` with the subnode tree of `message` claiming no entries, resealed.
std::vector<uint8_t> empty_subnode_tree(std::vector<uint8_t> bytes, const PstFile& f, const NodeEntry& message) {
    const BlockId sl = block_key(message.bid_sub);
    // The number of entries is a 16-bit field at offset 2 of the block. Only this field changes,
    // and the entries behind it stay in place.
    testing::put_u16(bytes, find_block(f, sl)->ib + 2, 0);
    reseal_block(bytes, f, sl);
    return bytes;
}

// Pins how far the counts get when a message in the middle of the walk fails, first through its
// subnode tree and then through one of its attachments.
TEST(SourceSummary, DamagedMessagesEndTheSummary) {
    const WrittenStore store;
    const std::string& path = store.path;
    const std::vector<uint8_t>& clean = store.clean;
    const PstFile& f = store.f;
    const std::vector<NodeEntry>& msgs = store.msgs;
    ASSERT_EQ(msgs.size(), 4u);
    // In NID order: A's "first" (one attachment of 1000 bytes), "second"
    // (none), "third" (two), then B's "in b" (one of 0 bytes).
    const NodeEntry second = msgs[1];
    const NodeEntry third = msgs[2];
    // If the two messages shared one subnode block, damage meant for the third would stop the walk
    // at the second, and the counts below would not hold.
    ASSERT_NE(block_key(second.bid_sub), block_key(third.bid_sub));

    {  // The subnode tree of the second message in NID order.
        const std::vector<uint8_t> bytes = empty_subnode_tree(clean, f, second);
        const BlockId sl = block_key(second.bid_sub);
        write_all(path, bytes);
        const SourceSummary s = summarize_source(path, standard_reader_limits());
        EXPECT_FALSE(s.readable);
        // The first message is complete and the second counts as a message before its tree is
        // read. The third and fourth are not reached, which leaves the 1 attachment and 1000 bytes
        // of the first.
        EXPECT_EQ(s.message_count, 2u);
        EXPECT_EQ(s.attachment_count, 1u);
        EXPECT_EQ(s.attachment_bytes, 1000u);
        // Name and folders are filled in before the walk over the messages, so they survive a
        // failure there.
        EXPECT_TRUE(s.store_name.has_value());
        EXPECT_EQ(s.folder_count, 6u);
        ASSERT_TRUE(s.error.has_value());
        // Reads the damaged tree directly to learn the expected error, so the test fixes how the
        // summary passes it on and not the wording of the reader.
        const auto err = read_subnode_tree(open_copy(bytes), sl).error();
        EXPECT_EQ(s.error->code, format_error_code(err));
        EXPECT_EQ(s.error->message, fmt::format("message 0x{:X}: {}", second.nid, err.to_string()));
    }
    {  // An attachment whose node holds a table: the first attachment entry
       // of "third" pointed at its recipient table's data.
        std::vector<uint8_t> bytes = clean;
        const BlockId sl = block_key(third.bid_sub);
        const BlockEntry& block = *find_block(f, sl);
        // An 8-byte header comes first, then entries of 24 bytes each: the NID at offset 0 and the
        // data block ID at offset 8. Entry 2 therefore starts at 8 + 48 = 56 within the block.
        const uint64_t entries = block.ib + 8;
        const uint16_t count = bytes[block.ib + 2] | (bytes[block.ib + 3] << 8);
        uint64_t recipient_data = 0;
        uint64_t attachment_entry = 0;
        uint32_t attachment_nid = 0;
        for (uint16_t i = 0; i < count; ++i) {
            const uint64_t at = entries + 24 * uint64_t{i};
            // Little-endian. The top byte is widened to unsigned before the shift by 24, where an
            // int could overflow into its sign bit.
            const uint32_t nid = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (uint32_t{bytes[at + 3]} << 24);
            uint64_t data = 0;
            // Runs from the highest byte down to the lowest, so the eight little-endian bytes are
            // put together in the right order.
            for (int k = 7; k >= 0; --k) data = (data << 8) | bytes[at + 8 + k];
            if (nid == 0x692) recipient_data = data;
            // Type 5 in the low five bits is an attachment. Testing attachment_entry for 0 keeps
            // the first match, and 0 can stand for "none yet" because entries lie behind the block
            // header.
            if ((nid & 0x1F) == 5 && !attachment_entry) attachment_entry = at, attachment_nid = nid;
        }
        // Both have to be found before anything is patched; with an entry offset of 0 the write
        // would land near the start of the file.
        ASSERT_NE(recipient_data, 0u);
        ASSERT_NE(attachment_entry, 0u);
        // Only the data block ID is swapped. The attachment then leads to data that reads well but
        // is a table, so the failure is about the kind of node and not about a broken block.
        testing::put_u64(bytes, attachment_entry + 8, recipient_data);
        reseal_block(bytes, f, sl);
        write_all(path, bytes);
        const SourceSummary s = summarize_source(path, standard_reader_limits());
        EXPECT_FALSE(s.readable);
        ASSERT_TRUE(s.error.has_value());
        EXPECT_EQ(s.error->code, "PST-X008");
        EXPECT_EQ(s.error->message, fmt::format("attachment 0x{:X} of message 0x{:X} is a table, not a property context",
                                                attachment_nid, third.nid));
        EXPECT_EQ(s.message_count, 3u);
        // One from "first" and the failing one of "third", which is counted before its data is
        // read. Its bytes are missing from the sum, which stays at the 1000 of "first".
        EXPECT_EQ(s.attachment_count, 2u);
        EXPECT_EQ(s.attachment_bytes, 1000u);
    }
}

// The summary over a run's opened file and loaded store, with the counts a
// run kept of some messages, is the summary of the file itself: on a sound
// store and on each damage, the same counts, the same first failure in node
// order, whichever messages the run counted (none, every other one, every
// one that passes the step).
TEST(SourceSummary, OpenedFormIsTheFileForm) {
    const WrittenStore store;
    const std::string& path = store.path;
    const PstFile& f = store.f;
    const std::vector<NodeEntry>& msgs = store.msgs;
    ASSERT_EQ(msgs.size(), 4u);
    // Each case is a name and a full file image. The name "sound" is compared further down to
    // decide whether the summary should be readable.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cases{{"sound", store.clean}};
    // the subnode tree of the second message in NID order
    cases.emplace_back("subnode tree", empty_subnode_tree(store.clean, f, msgs[1]));
    {  // the data of the third message's larger attachment, its CRC left wrong
        std::vector<uint8_t> bytes = store.clean;
        auto subnodes = read_subnode_tree(f, msgs[2].bid_sub);
        ASSERT_TRUE(subnodes.has_value());
        BlockId largest = 0;
        uint32_t largest_size = 0;
        for (const SubnodeEntry& sub : *subnodes) {
            // Type 5 in the low five bits again; the recipient table and other subnodes are passed
            // over.
            if ((sub.nid & 0x1F) != 5) continue;
            const BlockEntry* b = find_block(f, block_key(sub.bid_data));
            // Compares the size of the block that bid_data names, and the strict comparison keeps
            // the earlier one on a tie. A block that is not found is skipped.
            if (b && b->cb > largest_size) largest = block_key(sub.bid_data), largest_size = b->cb;
        }
        ASSERT_NE(largest, BlockId{0});
        // XOR with a value other than 0 is certain to change the byte. The block is not resealed,
        // so the stored checksum no longer fits its data.
        bytes[find_block(f, largest)->ib + 3] ^= 0x5A;
        cases.emplace_back("attachment data", std::move(bytes));
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_all(path, bytes);
        // The summary made from the path is the reference for all three rounds below.
        const SourceSummary by_file = summarize_source(path, standard_reader_limits());
        EXPECT_EQ(by_file.readable, name == "sound");
        // 0 records no message, 1 those at even positions (the first and third of the four), 2
        // each one that can be counted.
        for (int counted : {0, 1, 2}) {
            SCOPED_TRACE(counted);
            auto input = open_input_file(path);
            ASSERT_TRUE(input.has_value());
            // The input is passed by reference and not moved in, as it is needed again below for
            // its size.
            auto opened = open_pst(PstSource(static_cast<const ReadAt&>(*input)), standard_reader_limits());
            ASSERT_TRUE(opened.has_value());
            auto opened_store = open_message_store(*opened);
            ASSERT_TRUE(opened_store.has_value());
            const ReadContext ctx(*opened, standard_reader_limits());
            MessageAttachmentRecords records;
            for (size_t i = 0; i < msgs.size(); ++i) {
                if (counted == 0 || (counted == 1 && i % 2 == 1)) continue;
                // A message that fails gives no value and is not recorded. summarize_opened_source
                // then has to read it itself, which is how the error gets into its summary.
                if (auto count = count_message_attachments(ctx, msgs[i].nid)) records.keep(*count);
            }
            const SourceSummary by_run =
                summarize_opened_source(path, input->size(), by_file.sha256, ctx, *opened_store, std::move(records));
            // Compares the two summaries as a whole: counts, folders, readable flag and error
            // together.
            EXPECT_EQ(by_run, by_file);
        }
    }
}

// The messages filed in the top folder (the IPM subtree folder itself):
// counted as its items, so the items of the top folder and the tree add up
// to the messages.
TEST(SourceSummary, MessagesFiledInTheTopFolder) {
    // The store comes from a shared builder; two of its four messages lie directly in the top
    // folder.
    ScratchDir dir;
    const std::string path = (dir / "top.pst").string();
    write_all(path, testing::top_folder_store());
    const SourceSummary s = summarize_source(path, standard_reader_limits());
    EXPECT_TRUE(s.readable) << (s.error ? s.error->message : "");
    ASSERT_TRUE(s.top_folder.has_value());
    EXPECT_EQ(s.top_folder->name, "Top of Personal Folders");
    EXPECT_EQ(s.top_folder->items, 2u);
    EXPECT_EQ(s.top_folder->unread, 1u);
    EXPECT_EQ(s.folder_count, 3u);
    EXPECT_EQ(s.message_count, 4u);
    // A std::function, because the lambda calls itself by name for the folders below. It adds up
    // the items of a whole tree.
    std::function<uint64_t(const std::vector<FolderSummary>&)> items = [&](const std::vector<FolderSummary>& fs) {
        uint64_t n = 0;
        for (const FolderSummary& f : fs) n += f.items + items(f.folders);
        return n;
    };
    // The top folder is not among s.folders, so its 2 items are added by hand; the other 2 of the
    // 4 messages come from the tree.
    EXPECT_EQ(s.top_folder->items + items(s.folders), s.message_count);
}

// Runs over real files, both loadable ones and ones that are rejected. For a rejected file the
// table expects an error code, zero counts and no top folder.
TEST(SourceSummary, Samples) {
    KV_REQUIRE_SAMPLES();
    struct Case {
        const char* file;
        bool readable;
        const char* code;
        uint64_t messages, attachments, attachment_bytes;  // as pypff counts them, but for attached messages
        std::optional<uint64_t> top_items;  // the messages filed in the IPM subtree folder (the listing's)
    };
    const Case cases[] = {
        {"sample1.pst", true, nullptr, 1, 1, 93142, 0},
        // Two attached messages (PidTagAttachDataBinary of type object): no
        // bytes of binary data, where pypff counts 1828.
        {"dist-list.pst", true, nullptr, 4, 2, 0, 0},
        {"attachAndInline.pst", true, nullptr, 1, 2, 2367, 1},
        {"passworded.pst", false, "PST-M008", 0, 0, 0, std::nullopt},
        {"test_unicode.pst", false, "PST-M008", 0, 0, 0, std::nullopt},
        {"test_ansi.pst", false, "PST-H004", 0, 0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = testing::sample_pst(c.file).string();
        const SourceSummary s = summarize_source(path, standard_reader_limits());
        EXPECT_EQ(s.readable, c.readable) << (s.error ? s.error->message : "");
        // Checked for rejected files as well, since size and hash are taken before the store is
        // opened.
        EXPECT_EQ(s.sha256, testing::command_output("sha256sum '" + path + "'").substr(0, 64));
        EXPECT_EQ(s.size_bytes, std::filesystem::file_size(path));
        // A null code marks a readable file, for which there is no error to compare.
        if (c.code) {
            ASSERT_TRUE(s.error.has_value());
            EXPECT_EQ(s.error->code, c.code);
        }
        EXPECT_EQ(s.folder_count, count_folder_summaries(s.folders));
        EXPECT_EQ(s.message_count, c.messages);
        EXPECT_EQ(s.attachment_count, c.attachments);
        EXPECT_EQ(s.attachment_bytes, c.attachment_bytes);
        // The optional keeps "no top folder" apart from "a top folder with 0 items"; sample1.pst
        // expects the latter.
        EXPECT_EQ(s.top_folder ? std::optional<uint64_t>(s.top_folder->items) : std::nullopt, c.top_items);
    }
}

// What pffexport (Debian pff-tools) writes for a store, counted: the folders
// below the IPM subtree, the items of the root folder's whole tree (inside
// the IPM subtree or not), their attachments and the bytes of the attachment
// files. It runs in its debug mode, which also exports the folders outside
// the IPM subtree; the root folder is the exported folder that holds the
// IPM subtree under its name. An attachment that holds a message is a
// directory there and adds no bytes.
struct PffCounts {
    // Tells an export that failed from a store that really counts 0, since the numbers alone would
    // look the same.
    bool ran = false;
    uint64_t folders = 0;
    uint64_t messages = 0;
    uint64_t attachments = 0;
    uint64_t attachment_bytes = 0;
};

// pffexport names an item's directory after its kind and a five-digit number.
bool is_pff_item(const std::string& name) {
    // Six characters is the least that leaves one letter before the five digits: "Message00001"
    // qualifies and "00001" does not. Directories whose names start with "Attachment" are ruled
    // out by name, as they could fit the pattern too.
    if (name.size() < 6 || name.starts_with("Attachment")) return false;
    const std::string digits = name.substr(name.size() - 5);
    // The cast matters for names with bytes above 0x7F, because std::isalpha is undefined for
    // negative values.
    return std::isalpha(static_cast<unsigned char>(name[0])) &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Descends into folder directories but not into items, so a message attached to another message
// does not count as one of its own. The directory given at the start is not counted as a folder,
// only those below it.
void count_pff_tree(const std::filesystem::path& dir, PffCounts& counts, bool count_folders) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_directory()) continue;
        if (!is_pff_item(e.path().filename().string())) {
            if (count_folders) ++counts.folders;
            count_pff_tree(e.path(), counts, count_folders);
            continue;
        }
        ++counts.messages;
        const auto attachments = e.path() / "Attachments";
        // An item without this directory has no attachments, and iterating over a missing
        // directory would throw.
        if (!std::filesystem::is_directory(attachments)) continue;
        for (const auto& a : std::filesystem::directory_iterator(attachments)) {
            ++counts.attachments;
            // Attached messages are directories, so they raise the count of attachments and leave
            // the bytes alone.
            if (a.is_regular_file()) counts.attachment_bytes += a.file_size();
        }
    }
}

PffCounts pffexport_counts(const std::string& path, const std::string& ipm_name) {
    PffCounts counts;
    // Holds the export while it is counted and is cleaned up when the function returns, so the
    // paths below are not valid outside it.
    ScratchDir work;
    const auto target = work / "x";
    const std::string command =
        "pffexport -q -m debug -t '" + target.string() + "' '" + path + "' >/dev/null 2>&1";
    // A failed command leaves ran false, which the caller checks before it compares any number.
    if (std::system(command.c_str()) != 0) return counts;
    // The tool appends ".export" to the target name it is given.
    for (const auto& e : std::filesystem::directory_iterator(target.string() + ".export")) {
        // The root folder is recognized by what it holds, not by its own name: it is the exported
        // directory with the IPM subtree directly inside.
        if (!e.is_directory() || !std::filesystem::is_directory(e.path() / ipm_name)) continue;
        counts.ran = true;
        PffCounts items;
        // Two walks, because the numbers cover different ranges. This one takes the items of the
        // whole root folder and counts no folders; the one further down starts inside the IPM
        // subtree and keeps only its folder count, which leaves out the subtree folder itself.
        count_pff_tree(e.path(), items, false);
        counts.messages = items.messages;
        counts.attachments = items.attachments;
        counts.attachment_bytes = items.attachment_bytes;
        PffCounts ipm;
        count_pff_tree(e.path() / ipm_name, ipm, true);
        counts.folders = ipm.folders;
        break;
    }
    return counts;
}

// Every loadable sample and a few built stores: the summary's folder,
// message, attachment and attachment-byte counts are pffexport's.
TEST(SourceSummary, CountsAgreeWithPffexport) {
    // The shell answers with a status other than 0 when the tool is not installed. The test is
    // then skipped, but on CI it fails, so the comparison cannot drop out unnoticed.
    if (std::system("command -v pffexport >/dev/null 2>&1") != 0) {
        if (testing::in_ci()) FAIL() << "pffexport missing";
        GTEST_SKIP() << "pffexport missing";
    }
    ScratchDir dir;
    StorePlan empty;
    empty.name = "Empty";
    StorePlan nested;
    nested.name = "Nested";
    {
        // Built from the inside out, as each folder is moved into the list of its parent. The
        // result is top > middle > deep with an empty folder beside middle: 3 messages and
        // attachments of 1, 7 and 70000 bytes, 70008 in all.
        PlanFolder deep{"deep", "IPF.Note", {message("at the bottom", {7, 70000})}, {}};
        PlanFolder middle{"middle", "IPF.Note", {message("in the middle")}, {}};
        std::vector<PlanFolder> below_middle;
        below_middle.push_back(std::move(deep));
        middle.children = PlanFolderList(std::move(below_middle));
        PlanFolder top{"top", "IPF.Note", {message("at the top", {1})}, {}};
        std::vector<PlanFolder> below_top;
        below_top.push_back(std::move(middle));
        below_top.push_back(PlanFolder{"empty", "IPF.Note", {}, {}});
        top.children = PlanFolderList(std::move(below_top));
        nested.top_folders = {std::move(top)};
    }
    struct Case {
        std::string path;
        // Has to match the name in the store exactly, since it is looked up as a directory name in
        // the export.
        std::string ipm_name;  // the IPM subtree's folder name
    };
    std::vector<Case> cases = {
        {write_store(dir, "empty.pst", empty), "Top of Outlook data file"},
        {write_store(dir, "two.pst", two_top_folders()), "Top of Outlook data file"},
        {write_store(dir, "nested.pst", nested), "Top of Outlook data file"},
    };
    if (testing::have_samples()) {
        cases.push_back({testing::sample_pst("sample1.pst").string(), "Top of Outlook data file"});
        cases.push_back({testing::sample_pst("dist-list.pst").string(), "Top of Personal Folders"});
        cases.push_back({testing::sample_pst("attachAndInline.pst").string(),
                         "Outlook \xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf \xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4"
                         "\xe3\x83\xab\xe3\x81\xae\xe3\x83\x88\xe3\x83\x83\xe3\x83\x97"});
    } else if (testing::in_ci()) {
        // Recorded without ending the test, so the built stores are still compared.
        ADD_FAILURE() << "samples missing: " << testing::samples_dir();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const SourceSummary s = summarize_source(c.path, standard_reader_limits());
        // Fatal on purpose: the counts of a summary that stopped early are partial and would only
        // add misleading differences.
        ASSERT_TRUE(s.readable) << (s.error ? s.error->message : "");
        const PffCounts pff = pffexport_counts(c.path, c.ipm_name);
        // Also fails when the export worked but no directory in it holds ipm_name, so a wrong name
        // in the table shows up here and not as counts of 0.
        ASSERT_TRUE(pff.ran) << "pffexport wrote no folder holding " << c.ipm_name;
        EXPECT_EQ(s.folder_count, pff.folders);
        EXPECT_EQ(s.message_count, pff.messages);
        EXPECT_EQ(s.attachment_count, pff.attachments);
        EXPECT_EQ(s.attachment_bytes, pff.attachment_bytes);
    }
}

}  // namespace
}  // namespace kelvane
