#pragma once
// The content digest of a message: SHA-256 over a canonical stream that
// describes the message node, its property context or table and everything
// below it in its subnode tree, so that the same content gives the same
// digest in any store however that store lays it out.
//
// Left out of the stream: the message's own NID, every block ID, the cut of
// data into blocks, heap layout, whether a value lives in the heap or in a
// subnode, the store's numbering of named properties (as far as its
// name-to-ID map resolves them) and the stored order of properties, columns
// and rows, and the NID of a subnode that a PT_OBJECT value of its property
// context names (an attached message): the value's NID bytes and the
// subnode's NID item read 0, and such subnodes follow the context's other
// subnodes in the order of the properties naming them. In it: every other
// property value (PidTagMessageSize aside), every table cell, and the NID of
// every other subnode that no value occupies.
//
// The stream is a sequence of items, each a u64 little-endian length and
// that many bytes. It goes into the sink piece by piece and is never held
// whole.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

using MessageDigest = std::array<uint8_t, 32>;

// The receiver of a digest stream.
class DigestSink {
public:
    virtual ~DigestSink() = default;
    virtual void write(std::span<const uint8_t> bytes) = 0;
};

// A sink that appends to a byte buffer (the unhashed stream as a key).
class BufferDigestSink final : public DigestSink {
public:
    std::vector<uint8_t> bytes;
    void write(std::span<const uint8_t> b) override { bytes.insert(bytes.end(), b.begin(), b.end()); }
};

// The deepest subnode level the walk follows below the message node (the
// depth the subnode-tree reader proves); deeper nesting, or a subnode tree
// reached again while it is being walked, ends the digest with PST-N017.
inline constexpr uint32_t kDigestSubnodeDepthLimit = 32;

// The name of a property ID independent of the store's numbering:
// 00 id(le16) below 0x8000; 01 GUID lid(le32) for a numeric name; 02 GUID
// name(UTF-8) for a string name; 03 id(le16) for a named ID the map does
// not resolve. Held without allocating: the bytes up to the name inline, a
// string name as a view of the map's own text (valid while `names` is).
class DigestKey {
public:
    [[nodiscard]] static DigestKey of(const NamedPropertyIndex& names, uint16_t prop_id);

    // The key's bytes: the head, then the tail (a string name, else empty).
    std::span<const uint8_t> head() const { return {head_.data(), head_size_}; }
    std::span<const uint8_t> tail() const { return tail_; }
    size_t size() const { return head_size_ + tail_.size(); }
    [[nodiscard]] std::vector<uint8_t> bytes() const;

    // Byte-wise, as the keys' bytes compare.
    friend bool operator==(const DigestKey& a, const DigestKey& b);
    friend bool operator<(const DigestKey& a, const DigestKey& b);

private:
    std::array<uint8_t, 21> head_{};
    uint8_t head_size_ = 0;
    std::span<const uint8_t> tail_;
};

// One property of a property list, as the stream names it.
struct DigestProperty {
    DigestKey key;
    uint16_t prop_type = 0;
    std::span<const uint8_t> value;  // into the property list
};

// One column of a table, as the stream names it.
struct DigestColumn {
    DigestKey key;
    uint16_t prop_type = 0;
    size_t position = 0;
};

// The bytes of DigestKey::of(names, prop_id).
[[nodiscard]] std::vector<uint8_t> property_key_bytes(const NamedPropertyIndex& names, uint16_t prop_id);

// The entries of a property list in list order, without PidTagMessageSize.
[[nodiscard]] std::vector<DigestProperty> collect_digest_properties(std::span<const LogicalProperty> properties,
                                                                    const NamedPropertyIndex& names);
// The keys of a table's columns in column order, positions from 0.
[[nodiscard]] std::vector<DigestColumn> collect_property_keys(std::span<const uint32_t> column_tags,
                                                              const NamedPropertyIndex& names);

// One item: the length as u64 little-endian, then the bytes (two writes).
void hash_len_prefixed(DigestSink& sink, std::span<const uint8_t> bytes);

// The stream of one node given by its data blocks and subnode map, with its
// subnodes, into the sink. `names` must be the map of the store that holds
// the node. On failure the sink holds what was written before it.
[[nodiscard]] WriterStatus write_node_digest(const ReadContext& ctx, std::vector<std::vector<uint8_t>> blocks,
                                             const SubnodeMap& subnodes, const NamedPropertyIndex& names,
                                             DigestSink& sink);

// The stream of the message `nid` into the sink. A NID not in the node
// B-tree is PST-M001 "message node 0x{:X} not found".
[[nodiscard]] WriterStatus write_message_digest(const ReadContext& ctx, NodeId nid, const NamedPropertyIndex& names,
                                                DigestSink& sink);
[[nodiscard]] WriterStatus write_message_digest(const ReadContext& ctx, NodeId nid, const NameToIdMap& names,
                                                DigestSink& sink);
// The same over the message's parts as read_node_parts reads them, for a
// caller that has read them already.
[[nodiscard]] WriterStatus write_message_digest(const ReadContext& ctx, NodeId nid, NodeParts parts,
                                                const NamedPropertyIndex& names, DigestSink& sink);

// The SHA-256 of the message's stream. Callers digesting many messages of one
// store build the NamedPropertyIndex once.
[[nodiscard]] WriterResult<MessageDigest> digest_message(const ReadContext& ctx, NodeId nid,
                                                         const NamedPropertyIndex& names);
[[nodiscard]] WriterResult<MessageDigest> digest_message(const ReadContext& ctx, NodeId nid, const NameToIdMap& names);

}  // namespace kelvane
