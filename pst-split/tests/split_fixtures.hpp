#pragma once
// Stores for split's tests, built with the project's store builder from the
// split plans of plan_fixtures.hpp (a small one with nested folders, read and
// unread messages, attachments and dates over three years; a generated one of
// a few thousand messages), and the same small store with a search folder
// whose search contents table lists messages of two folders.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../pst-writer/tests/store_check/built_store_edit.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "plan_fixtures.hpp"

namespace kelvane::testing {

inline std::vector<uint8_t> build_image(const StorePlan& plan) {
    auto image = build_store_image(plan);
    if (!image) throw std::runtime_error("store build failed: " + image.error().to_string());
    return std::move(*image);
}

struct LoadedStore {
    PstFile file;
    Mailbox mailbox;
};

// Opens an image (owned by the file) and loads its mailbox.
inline LoadedStore load_image(std::vector<uint8_t> image) {
    auto file = open_pst(std::move(image), standard_reader_limits());
    if (!file) throw std::runtime_error("open failed: " + file.error().to_string());
    auto mailbox = load_mailbox(*file);
    if (!mailbox) throw std::runtime_error("load failed: " + mailbox.error().to_string());
    return LoadedStore{std::move(*file), std::move(*mailbox)};
}

inline const MailboxFolder& find_folder_named(const MailboxFolder& folder, const std::string& name) {
    if (folder.name == name) return folder;
    for (const MailboxFolder& c : folder.children) {
        try {
            return find_folder_named(c, name);
        } catch (const std::logic_error&) {
        }
    }
    throw std::logic_error("no folder " + name);
}

// The folder NIDs the store builder gives a plan's folders, by name.
inline uint32_t folder_nid_of(const StorePlan& plan, const std::string& name) {
    const LoadedStore loaded = load_image(build_image(plan));
    return find_folder_named(loaded.mailbox.root_folder, name).nid;
}

inline constexpr uint32_t kSearchFolderNid = 0x100003;  // index 0x8000, type 3

// A heap of one allocation, an empty BTH, under no table or property
// context: the kind of node the mail client keeps under the search contents
// NID of some of its own search folders.
inline std::vector<uint8_t> empty_bth_heap() {
    return {20, 0, 0xEC, 0xB5, 0x20, 0, 0, 0, 0, 0, 0, 0,  // HNHDR: page map at 20, client BTH, root HID 0x20
            0xB5, 2, 2, 0, 0, 0, 0, 0,                     // BTHHEADER: 2-byte keys and data, no root
            1, 0, 0, 0, 12, 0, 20, 0};                     // HNPAGEMAP: one allocation, 12..20
}

// The small store with the search folder "Found" below "Search Root": its
// search contents table lists Inbox's messages and Projects' first message,
// its counts match (rows, unread rows). With `other_heap` that table's node
// holds an empty BTH heap instead.
inline std::vector<uint8_t> search_folder_image(uint8_t crypt_method = 1, bool other_heap = false) {
    const StorePlan plan = small_split_plan();
    const uint32_t inbox = folder_nid_of(plan, "Inbox");
    const uint32_t projects = folder_nid_of(plan, "Projects");
    BuiltStore store(plan);
    EditableTable rows = store.table(nid::contents_table(inbox));
    const EditableTable more = store.table(nid::contents_table(projects));
    rows.rows.push_back(more.rows.at(0));
    uint32_t unread = 0;
    const size_t flags = rows.column(make_property_tag(kPidTagMessageFlags, kPtLong));
    for (const LogicalRow& r : rows.rows) {
        const auto cell = r.cell(flags);
        if (cell && ((*cell)[0] & 1) == 0) ++unread;
    }
    store.copy(nid::contents_table(inbox), nid::search_contents_table(kSearchFolderNid), 0);
    store.set_table(nid::search_contents_table(kSearchFolderNid), rows);

    store.copy(nid::kSearchRoot, kSearchFolderNid, nid::kSearchRoot);
    store.set_property(kSearchFolderNid, kPidTagDisplayName, kPtUnicode, utf16_bytes("Found"));
    store.set_property(kSearchFolderNid, kPidTagContentCount, kPtLong, u32_bytes(static_cast<uint32_t>(rows.rows.size())));
    store.set_property(kSearchFolderNid, kPidTagContentUnreadCount, kPtLong, u32_bytes(unread));
    store.set_property(nid::kSearchRoot, kPidTagSubfolders, kPtBoolean, std::vector<uint8_t>{1});

    // Search Root lists it in its hierarchy table, a copy of the root's row
    // for Search Root with the NID, name and counts of the search folder.
    EditableTable root_rows = store.table(nid::hierarchy_table(nid::kRootFolder));
    EditableTable hierarchy = store.table(nid::hierarchy_table(nid::kSearchRoot));
    LogicalRow row = root_rows.with_row_id(root_rows.row_of(nid::kSearchRoot), kSearchFolderNid);
    EditableTable one{root_rows.columns, {row}};
    row = one.with_cell(0, make_property_tag(kPidTagDisplayName, kPtUnicode), utf16_bytes("Found"));
    one.rows[0] = row;
    row = one.with_cell(0, make_property_tag(kPidTagContentCount, kPtLong), u32_bytes(static_cast<uint32_t>(rows.rows.size())));
    one.rows[0] = row;
    row = one.with_cell(0, make_property_tag(kPidTagContentUnreadCount, kPtLong), u32_bytes(unread));
    hierarchy.rows.push_back(std::move(row));
    store.set_table(nid::hierarchy_table(nid::kSearchRoot), hierarchy);
    if (other_heap) {
        OutputNode& contents = store.node(nid::search_contents_table(kSearchFolderNid));
        contents.data = DataChunks{empty_bth_heap()};
        contents.subnodes.clear();
    }
    return store.image(crypt_method);
}

// Writes a node source into memory.
inline std::vector<uint8_t> write_image(NodeSource<SplitError>& source, uint8_t crypt_method) {
    auto image = write_pst_file<SplitError>(source, crypt_method, InMemoryImage{});
    if (!image) throw std::runtime_error("part write failed: " + image.error().to_string());
    return std::move(*image);
}

// A memory image that, like an input file, may be read from several threads;
// `as_file`: read as a file is too, large reads preferred, so that the
// readers' reads ahead take effect.
class SharedImage final : public ReadAt {
public:
    explicit SharedImage(std::vector<uint8_t> bytes, bool as_file = false) : bytes_(std::move(bytes)), as_file_(as_file) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(bytes_, offset, destination);
    }
    bool concurrent_reads() const override { return true; }
    bool read_ahead() const override { return as_file_; }

private:
    std::vector<uint8_t> bytes_;
    bool as_file_ = false;
};

// A file holding one node 0x200024 with the given data and subnodes, written raw.
inline std::vector<uint8_t> one_node_image(DataChunks data, std::vector<SubnodeSpec> subnodes, uint8_t crypt = 1) {
    std::vector<OutputNode> nodes(1);
    nodes[0].nid = 0x200024;
    nodes[0].data = std::move(data);
    nodes[0].subnodes = std::move(subnodes);
    NodeListSource<SplitError> source(std::move(nodes));
    return write_image(source, crypt);
}

// The image with a byte flipped in the middle of the data block of every
// `step`th attachment from the `first`th (ascending message NID, then
// subnode NID): the copy of its message fails its CRC, while the mailbox,
// which reads no attachment, still loads.
inline std::vector<uint8_t> with_damaged_attachments(std::vector<uint8_t> image, size_t first, size_t step) {
    std::vector<uint64_t> at;
    {
        auto file = open_pst(std::span<const uint8_t>(image), standard_reader_limits());
        if (!file) throw std::runtime_error("open failed: " + file.error().to_string());
        size_t seen = 0;
        for (const NodeEntry& entry : file->node_map) {
            if (nid::type_of(entry.nid) != nid::kTypeNormalMessage || entry.bid_sub == 0) continue;
            auto subnodes = read_subnode_tree(*file, entry.bid_sub);
            if (!subnodes) throw std::runtime_error("subnodes: " + subnodes.error().to_string());
            for (const SubnodeEntry& s : *subnodes) {
                if (nid::type_of(s.nid) != nid::kTypeAttachment || s.bid_data == 0) continue;
                const size_t k = seen++;
                if (k < first || (k - first) % step != 0) continue;
                const BlockEntry* block = find_block(*file, s.bid_data);
                if (!block) throw std::runtime_error("attachment block missing");
                at.push_back(block->ib + block->cb / 2);
            }
        }
    }
    if (at.empty()) throw std::runtime_error("no attachment to damage");
    for (const uint64_t offset : at) image[offset] ^= 0x5A;
    return image;
}

inline std::set<NodeId> nid_set(const std::vector<NodeId>& nids) { return std::set<NodeId>(nids.begin(), nids.end()); }

}  // namespace kelvane::testing
