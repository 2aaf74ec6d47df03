#pragma once
// Stores for the viewer's and the exported functions' tests: written by the
// store builder from a plan, optionally with message nodes replaced by hand
// made property lists or removed (a contents table row whose message is
// missing), then kept in a temporary file that is deleted with its holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/output_node.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "store_nodes.hpp"
#include "temp_dir.hpp"

namespace kelvane::testing {

// Property values in their stored form.
inline LogicalProperty unicode_property(uint16_t id, std::string_view utf8) {
    auto bytes = encode_utf16le(utf8);
    if (!bytes) throw std::invalid_argument("text is not UTF-8");
    return LogicalProperty{std::move(*bytes), id, 0x001F};
}
// UTF-16LE bytes exactly as given (unpaired surrogates, NUL units, odd length).
inline LogicalProperty raw_unicode_property(uint16_t id, std::vector<uint8_t> bytes) {
    return LogicalProperty{std::move(bytes), id, 0x001F};
}
inline LogicalProperty string8_property(uint16_t id, std::string_view bytes) {
    return LogicalProperty{std::vector<uint8_t>(bytes.begin(), bytes.end()), id, 0x001E};
}
inline LogicalProperty long_property(uint16_t id, uint32_t value) {
    return LogicalProperty{{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}, id, 0x0003};
}
inline LogicalProperty systime_property(uint16_t id, uint64_t filetime) {
    std::vector<uint8_t> v(8);
    for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(filetime >> (8 * i));
    return LogicalProperty{std::move(v), id, 0x0040};
}
// The FILETIME of a Unix time in seconds.
inline uint64_t filetime_of_unix(int64_t seconds) {
    return static_cast<uint64_t>(seconds + 11'644'473'600) * 10'000'000;
}

// The NIDs of the normal messages among `nodes`, ascending: the store builder
// numbers messages in plan order, so in a plan of one folder the k-th is the
// folder's k-th message.
inline std::vector<NodeId> message_nids(const std::vector<OutputNode>& nodes) {
    std::vector<NodeId> nids;
    for (const OutputNode& n : nodes)
        if ((n.nid & 0x1F) == 0x04) nids.push_back(n.nid);
    std::sort(nids.begin(), nids.end());
    return nids;
}

// Replaces the node `nid` by a property context of `properties` (no subnodes).
inline void replace_message(std::vector<OutputNode>& nodes, NodeId nid, const std::vector<LogicalProperty>& properties) {
    for (OutputNode& n : nodes) {
        if (n.nid != nid) continue;
        auto encoded = encode_property_node(nid, n.parent_nid, properties, {});
        if (!encoded) throw std::runtime_error(encoded.error().to_string());
        n = std::move(*encoded);
        return;
    }
    throw std::invalid_argument("no such node");
}

inline void remove_node(std::vector<OutputNode>& nodes, NodeId nid) {
    std::erase_if(nodes, [nid](const OutputNode& n) { return n.nid == nid; });
}

// The NID the store builder gives the plan's first top folder (folders are
// numbered in pre-order from the first user folder index).
inline constexpr NodeId kFirstTopFolderNid = (kFirstUserFolderIndex << 5) | 0x02;

// Makes `folder` the store's IPM subtree: the NID of the store's
// PidTagIpmSubTreeEntryId (in node 0x21, after the four flag bytes and the
// 16-byte record key `record_key`) becomes `folder`'s. Its own messages are
// then those of the top folder, filed there as mail clients file them, and
// its subfolders the top level of the tree; the store's standard IPM subtree
// lies outside it.
inline void make_ipm_subtree(std::vector<OutputNode>& nodes, const std::array<uint8_t, 16>& record_key,
                             NodeId folder) {
    std::vector<uint8_t> entry_id(4, 0);
    entry_id.insert(entry_id.end(), record_key.begin(), record_key.end());
    for (int i = 0; i < 4; ++i) entry_id.push_back(static_cast<uint8_t>(0x8022u >> (8 * i)));
    for (OutputNode& n : nodes) {
        if (n.nid != 0x21) continue;
        for (std::vector<uint8_t>& chunk : n.data) {
            const auto at = std::search(chunk.begin(), chunk.end(), entry_id.begin(), entry_id.end());
            if (at == chunk.end()) continue;
            for (int i = 0; i < 4; ++i) at[20 + i] = static_cast<uint8_t>(folder >> (8 * i));
            n.stream_digests.clear();
            return;
        }
    }
    throw std::invalid_argument("no IPM subtree entry ID in the store node");
}

using NodeEdit = std::function<void(std::vector<OutputNode>&)>;

// The image of the plan's store, with `edit` applied to its nodes first.
inline std::vector<uint8_t> build_store(const StorePlan& plan, const NodeEdit& edit = {}) {
    auto built = store_node_list(plan);
    if (!built) throw std::runtime_error(built.error().to_string());
    if (edit) edit(built->nodes);
    NodeListSource<WriterError> source(std::move(built->nodes));
    auto image = write_pst_file<WriterError>(source, built->crypt_method, InMemoryImage{},
                                             [](NdbWriteError e) { return WriterError(std::move(e)); });
    if (!image) throw std::runtime_error(image.error().to_string());
    return std::move(*image);
}

// A file in a fresh temporary directory, removed with it when the holder goes.
class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes, std::string_view suffix = ".pst")
        : path_(dir_.path() / ("store" + std::string(suffix))) {
        write(bytes);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Replaces the content in place (the same inode: an open reader sees it).
    void write(const std::vector<uint8_t>& bytes) const {
        std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
        if (!out) out.open(path_, std::ios::binary | std::ios::out);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write the test file");
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

// A plan of one store whose folders are given; record key and encoding fixed.
inline StorePlan viewer_plan(std::vector<PlanFolder> folders, std::string name = "Viewer store") {
    StorePlan plan;
    plan.name = std::move(name);
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(0x40 + i);
    plan.crypt_method = 1;
    plan.top_folders = std::move(folders);
    return plan;
}

inline PlanMessage plan_message(std::string subject, std::string sender = "Sender", bool read = false) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.sender_name = std::move(sender);
    m.sender_address = "sender@example.com";
    m.read = read;
    return m;
}

// A store whose top folder (the IPM subtree folder, "Top of Personal
// Folders") holds two messages of its own, the second unread, beside its
// subfolders Inbox (one message) and Archive with 2024 (one message).
inline std::vector<uint8_t> top_folder_store() {
    PlanFolder top{"Top of Personal Folders", "IPF.Note",
                   {plan_message("Filed at the top", "Alice", true), plan_message("Also at the top", "Bob")}, {}};
    top.children.push_back(PlanFolder{"Inbox", "IPF.Note", {plan_message("In the inbox", "Carol", true)}, {}});
    PlanFolder archive{"Archive", "IPF.Note", {}, {}};
    archive.children.push_back(PlanFolder{"2024", "IPF.Note", {plan_message("Archived", "Dave", true)}, {}});
    top.children.push_back(std::move(archive));
    const StorePlan plan = viewer_plan({std::move(top)}, "Top store");
    return build_store(plan, [&](std::vector<OutputNode>& nodes) {
        make_ipm_subtree(nodes, plan.record_key, kFirstTopFolderNid);
    });
}

}  // namespace kelvane::testing
