/*
 * Turns a message into one byte stream that does not depend on how its store laid it out, and
 * hashes that stream with SHA-256. The message's node is written first, then its subnodes, depth
 * first; properties, columns and rows are sorted, and named properties are keyed by GUID and name
 * instead of the store's own number. Data goes from the node's blocks through a recursive walk
 * into a sink, which may be the buffering hash sink or one the caller supplies. A failure ends the
 * walk at once, leaving the sink with part of the stream.
 */
#include "kelvane/pst-merge/digest.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/logical/derived_properties.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"

namespace kelvane {
namespace {

// The first byte of a key tells its kind, so that a resolved and an unresolved property cannot
// share a key. It also leads the sort order: standard, numeric, string, unresolved. Changing a
// value changes the digests.
constexpr uint8_t kKeyStandard = 0x00;
constexpr uint8_t kKeyNumeric = 0x01;
constexpr uint8_t kKeyString = 0x02;
constexpr uint8_t kKeyUnresolved = 0x03;

// A node's stream opens with one of these as an item, so that nodes of different forms start
// differently.
constexpr std::string_view kTagProperties = "pc";
constexpr std::string_view kTagTable = "tc";
constexpr std::string_view kTagRaw = "raw";
// An absent table cell: 0xFF and the letters "none".
constexpr std::array<uint8_t, 5> kAbsentCell = {0xFF, 'n', 'o', 'n', 'e'};

std::span<const uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A type of 0x001F becomes ten bytes: 02 00 00 00 00 00 00 00 for the length, then 1F 00.
void write_u16_item(DigestSink& sink, uint16_t v) {
    std::array<uint8_t, 2> bytes;
    store_u16_le(bytes.data(), v);
    hash_len_prefixed(sink, bytes);
}

void write_u32_item(DigestSink& sink, uint32_t v) {
    std::array<uint8_t, 4> bytes;
    store_u32_le(bytes.data(), v);
    hash_len_prefixed(sink, bytes);
}

// The length has no prefix of its own: it is a fixed eight bytes, little-endian on any host.
void write_length(DigestSink& sink, uint64_t length) {
    std::array<uint8_t, 8> bytes;
    store_u64_le(bytes.data(), length);
    sink.write(bytes);
}

// A key as one item: its length, then its bytes.
void write_key(DigestSink& sink, const DigestKey& key) {
    // Gives the same bytes as hash_len_prefixed over key.bytes(), without joining head and tail in
    // a new vector.
    write_length(sink, key.size());
    sink.write(key.head());
    if (!key.tail().empty()) sink.write(key.tail());
}

// The stream's many small items are gathered and hashed a buffer at a time
// (the digest is that of the bytes, however they are cut), through the
// thread's one SHA-256 context: digest_message never runs inside itself.
class Sha256Sink final : public DigestSink {
public:
    // The context is started anew here because a walk that failed leaves the previous sink without
    // its call to end().
    Sha256Sink() : sha_(thread_sha256()) { sha_.begin(); }
    void write(std::span<const uint8_t> bytes) override {
        // used_ stays at or below kBuffered, so the subtraction cannot wrap. With 4000 bytes held,
        // 100 more exceed the 96 left: the buffer is flushed and the 100 start a new one. A piece
        // of 4096 or more goes straight to the hash, after the flush so that the order of bytes is
        // kept.
        if (bytes.size() > kBuffered - used_) {
            flush();
            if (bytes.size() >= kBuffered) {
                sha_.update(bytes);
                return;
            }
        }
        std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ += bytes.size();
    }
    // The bytes still in the buffer must go in before the hash is closed. Call it once, after the
    // last write.
    MessageDigest finish() {
        flush();
        return sha_.end();
    }

private:
    static constexpr size_t kBuffered = 4096;
    static Sha256& thread_sha256() {
        thread_local Sha256 sha;
        return sha;
    }
    void flush() {
        sha_.update(std::span<const uint8_t>(buffer_.data(), used_));
        used_ = 0;
    }
    // Belongs to the thread that constructed the sink, so the sink has to be used and finished on
    // that thread.
    Sha256& sha_;
    // Left uninitialised: the first used_ bytes are the ones that hold data.
    std::array<uint8_t, kBuffered> buffer_;
    size_t used_ = 0;
};

// The walk of one message: the node, then its subnodes at every depth. It
// keeps the subnode trees of the levels above the node being written, so
// that a tree leading back into one of them ends the walk.
class DigestWalk {
public:
    DigestWalk(const PstFile& file, const NamedPropertyIndex& names, const ReaderLimits& limits, DigestSink& sink)
        : file_(file), names_(names), limits_(limits), sink_(sink) {}

    // `tree` is the BID of `subnodes`' own tree (0 when not known or empty),
    // `level` the nesting of that tree below the message (1 for its own).
    WriterStatus node(std::vector<std::vector<uint8_t>> blocks, const SubnodeMap& subnodes, BlockId tree,
                      uint32_t level) {
        // trees_ holds the path down to this node, not every tree seen, so two sibling subnodes
        // may share a tree without being taken for a loop.
        if (tree != 0) trees_.push_back(block_key(tree));
        // The result is held until the tree is popped, so that the path is also restored when the
        // walk below fails.
        auto done = node_stream(std::move(blocks), subnodes, level);
        if (tree != 0) trees_.pop_back();
        return done;
    }

private:
    // The third byte of a heap's first block is the signature 0xEC, after a two-byte offset. An
    // empty node or a first block under three bytes counts as raw.
    static bool is_heap_on_node(const std::vector<std::vector<uint8_t>>& blocks) {
        return !blocks.empty() && blocks.front().size() > 2 && blocks.front()[2] == 0xEC;
    }

    WriterStatus node_stream(std::vector<std::vector<uint8_t>> blocks, const SubnodeMap& subnodes, uint32_t level) {
        if (!is_heap_on_node(blocks)) {
            hash_len_prefixed(sink_, text_bytes(kTagRaw));
            // The blocks are summed first because the length precedes the data. They form one
            // item, so where the data was cut does not show: blocks of 8176 and 100 bytes give the
            // same stream as any other split of those 8276 bytes.
            uint64_t total = 0;
            for (const auto& b : blocks) total += b.size();
            write_length(sink_, total);
            for (const auto& b : blocks) sink_.write(b);
            // Frees this node's data before the descent, so that the levels above do not all stay
            // in memory.
            blocks.clear();
            return subnode_walk(subnodes, level);
        }
        // From here on the walk uses read.remaining, not the subnodes passed in; a subnode the
        // read does not return there gets no item of its own.
        KV_TRY_ASSIGN(LogicalNodeRead read,
                      read_logical_node_to_copy(ReadContext(file_, limits_), std::move(blocks), subnodes));
        std::vector<NodeId> objects;
        if (LogicalNode::Properties* properties = read.node.properties()) {
            // Must come before the properties are written, since it zeroes the NIDs inside their
            // values.
            objects = take_object_references(*properties, read.remaining);
            write_properties(*properties);
        } else {
            write_table(*read.node.table());
        }
        // Releases the node's values before the subnodes are read. `objects` holds plain NIDs and
        // read.remaining is separate, so both stay usable.
        read.node = LogicalNode{};
        return subnode_walk(read.remaining, level, objects);
    }

    // The subnodes that PT_OBJECT values of the list name (an attachment's
    // attached message: its NID, then a size), in the order of their
    // properties' entries, each once; their NIDs in the values become 0.
    // The NID a store gives such a subnode is layout, like a block ID: a
    // copy may give the attached message another one.
    std::vector<NodeId> take_object_references(LogicalNode::Properties& properties, const SubnodeMap& remaining) {
        // `value` points into the property itself, so the property list must not change while
        // these exist.
        struct Object {
            DigestKey key;
            std::span<const uint8_t> value;
            NodeId nid;
        };
        std::vector<Object> found;
        for (LogicalProperty& p : properties) {
            if (p.prop_type != kPtObject || p.value.size() < 4) continue;
            const NodeId nid = read_u32_le(p.value, 0);
            // An NID that names none of the remaining subnodes stays in the value and is hashed as
            // it is.
            if (remaining.find(nid) == nullptr) continue;
            // Zeroed before the sort, so that the comparison of values below cannot order two
            // objects by their NIDs.
            store_u32_le(p.value.data(), 0);
            found.push_back(Object{DigestKey::of(names_, p.prop_id), p.value, nid});
        }
        std::stable_sort(found.begin(), found.end(), [](const Object& a, const Object& b) {
            if (a.key != b.key) return a.key < b.key;
            return std::lexicographical_compare(a.value.begin(), a.value.end(), b.value.begin(), b.value.end());
        });
        std::vector<NodeId> out;
        // A subnode named by two properties takes the place of the first and is written once.
        for (const Object& o : found)
            if (std::find(out.begin(), out.end(), o.nid) == out.end()) out.push_back(o.nid);
        return out;
    }

    void write_properties(LogicalNode::Properties& properties) {
        hash_len_prefixed(sink_, text_bytes(kTagProperties));
        // Runs before the entries are collected, so that whatever it adds or changes is sorted and
        // hashed with the rest.
        add_derived_properties(properties);
        std::vector<DigestProperty> entries = collect_digest_properties(properties, names_);
        // Type and value break ties, so that even repeated keys come out in an order that does not
        // depend on the store's.
        std::stable_sort(entries.begin(), entries.end(), [](const DigestProperty& a, const DigestProperty& b) {
            if (a.key != b.key) return a.key < b.key;
            if (a.prop_type != b.prop_type) return a.prop_type < b.prop_type;
            return std::lexicographical_compare(a.value.begin(), a.value.end(), b.value.begin(), b.value.end());
        });
        for (const DigestProperty& e : entries) {
            write_key(sink_, e.key);
            write_u16_item(sink_, e.prop_type);
            hash_len_prefixed(sink_, e.value);
        }
    }

    void write_table(const LogicalTable& table) {
        hash_len_prefixed(sink_, text_bytes(kTagTable));
        // Each column keeps its position in the table, since the sort below moves the columns but
        // not the cells of the rows.
        std::vector<DigestColumn> columns = collect_property_keys(table.columns, names_);
        std::stable_sort(columns.begin(), columns.end(), [](const DigestColumn& a, const DigestColumn& b) {
            if (a.key != b.key) return a.key < b.key;
            if (a.prop_type != b.prop_type) return a.prop_type < b.prop_type;
            return a.position < b.position;
        });
        for (const DigestColumn& c : columns) {
            write_key(sink_, c.key);
            write_u16_item(sink_, c.prop_type);
        }
        // Row indices are sorted in place of the rows, which are const here. Rows with the same ID
        // keep their table order.
        std::vector<size_t> order(table.rows.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return table.rows[a].row_id < table.rows[b].row_id; });
        for (size_t r : order) {
            const LogicalRow& row = table.rows[r];
            write_u32_item(sink_, row.row_id);
            for (const DigestColumn& c : columns) {
                // An empty cell and an absent one differ in the stream: the first is a length of
                // 0, the second a length of 5 and the marker.
                if (auto cell = row.cell(c.position)) {
                    hash_len_prefixed(sink_, *cell);
                } else {
                    hash_len_prefixed(sink_, kAbsentCell);
                }
            }
        }
    }

    // The subnodes in ascending NID order, each after the item of its NID;
    // those of `objects` left out of that order and written after the
    // others, in their order, each after the item of NID 0.
    WriterStatus subnode_walk(const SubnodeMap& subnodes, uint32_t level, std::span<const NodeId> objects = {}) {
        for (const SubnodeEntry& e : subnodes) {
            if (std::find(objects.begin(), objects.end(), e.nid) != objects.end()) continue;
            write_u32_item(sink_, e.nid);
            KV_TRY(subnode_stream(e, level));
        }
        for (NodeId nid : objects) {
            write_u32_item(sink_, 0);
            // find() cannot return null here: take_object_references kept just the NIDs it had
            // found in this same map.
            KV_TRY(subnode_stream(*subnodes.find(nid), level));
        }
        return {};
    }

    WriterStatus subnode_stream(const SubnodeEntry& e, uint32_t level) {
        std::vector<std::vector<uint8_t>> blocks;
        // Without data the blocks stay empty, and the subnode is written as a raw node of length
        // 0.
        if (e.bid_data != 0) {
            KV_TRY_ASSIGN(blocks, read_data_tree_blocks(file_, e.bid_data));
        }
        SubnodeMap children;
        if (e.bid_sub != 0) {
            // `level` is that of the tree holding this entry, so its own tree is one deeper. With
            // a limit of 32, a tree at level 32 is still read, but an entry in it that has a tree
            // of its own gives 33 and fails.
            if (level + 1 > kDigestSubnodeDepthLimit) {
                return std::unexpected(WriterError(FormatError::bad_subnode_block(
                    e.bid_sub, "subnode tree nested more than 32 levels below the message")));
            }
            // Checked before the tree is read, so a loop ends with an error at its first return
            // and not at the depth limit.
            if (std::find(trees_.begin(), trees_.end(), block_key(e.bid_sub)) != trees_.end()) {
                return std::unexpected(WriterError(FormatError::bad_subnode_block(
                    e.bid_sub, "subnode tree reached again while it is being read")));
            }
            KV_TRY_ASSIGN(children, read_subnode_tree(file_, e.bid_sub));
        }
        return node(std::move(blocks), children, e.bid_sub, level + 1);
    }

    const PstFile& file_;
    const NamedPropertyIndex& names_;
    const ReaderLimits& limits_;
    DigestSink& sink_;
    // Keys of the subnode trees from the message down to the node being written, outermost first.
    std::vector<BlockId> trees_;
};

}  // namespace

// The length keeps neighbouring items apart: "ab" then "c" gives another stream than "a" then
// "bc".
void hash_len_prefixed(DigestSink& sink, std::span<const uint8_t> bytes) {
    write_length(sink, bytes.size());
    sink.write(bytes);
}

// The tail of a string-named key points at the name's text in `names` and is not a copy, so the
// index must outlive the key.
DigestKey DigestKey::of(const NamedPropertyIndex& names, uint16_t prop_id) {
    DigestKey key;
    // Appends without a bounds check. The longest head is a numeric name's: 1 byte of kind, 16 of
    // GUID and 4 of number, 21 in all.
    const auto put = [&key](std::span<const uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), key.head_.begin() + key.head_size_);
        key.head_size_ = static_cast<uint8_t>(key.head_size_ + bytes.size());
    };
    const auto put_u16 = [&put](uint16_t v) {
        std::array<uint8_t, 2> bytes;
        store_u16_le(bytes.data(), v);
        put(bytes);
    };
    // IDs below 0x8000 mean the same in every store. They are stored low byte first, so keys do
    // not sort by number: 0x0E07 (07 0E) comes before 0x0037 (37 00).
    if (prop_id < 0x8000) {
        put(std::array<uint8_t, 1>{kKeyStandard});
        put_u16(prop_id);
        return key;
    }
    const auto match = names.find(prop_id);
    // With no name to go by, the store's own number is the key, so the same property under another
    // number gets another key.
    if (!match) {
        put(std::array<uint8_t, 1>{kKeyUnresolved});
        put_u16(prop_id);
        return key;
    }
    if (const uint32_t* lid = std::get_if<uint32_t>(&match->entry->name)) {
        put(std::array<uint8_t, 1>{kKeyNumeric});
        put(match->guid);
        std::array<uint8_t, 4> bytes;
        store_u32_le(bytes.data(), *lid);
        put(bytes);
    } else {
        put(std::array<uint8_t, 1>{kKeyString});
        put(match->guid);
        key.tail_ = text_bytes(std::get<std::string>(match->entry->name));
    }
    return key;
}

std::vector<uint8_t> DigestKey::bytes() const {
    std::vector<uint8_t> out;
    out.reserve(size());
    out.insert(out.end(), head().begin(), head().end());
    out.insert(out.end(), tail_.begin(), tail_.end());
    return out;
}

namespace {

// The key's byte at `i` (below its size).
uint8_t key_byte(const DigestKey& key, size_t i) {
    // Reads head and tail as one run of bytes; the caller keeps `i` in range.
    return i < key.head().size() ? key.head()[i] : key.tail()[i - key.head().size()];
}

}  // namespace

bool operator==(const DigestKey& a, const DigestKey& b) {
    return a.size() == b.size() && std::ranges::equal(a.head(), b.head()) && std::ranges::equal(a.tail(), b.tail());
}

bool operator<(const DigestKey& a, const DigestKey& b) {
    // Heads of one length (keys of one kind) compare as a whole, then the
    // tails; heads of two lengths belong to two kinds, told apart by their
    // first byte.
    if (a.head().size() == b.head().size()) {
        if (!std::ranges::equal(a.head(), b.head())) return std::ranges::lexicographical_compare(a.head(), b.head());
        return std::ranges::lexicographical_compare(a.tail(), b.tail());
    }
    // A standard key (3 bytes of head) against a numeric one (21) is settled at the first byte,
    // 0x00 against 0x01.
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const uint8_t x = key_byte(a, i);
        const uint8_t y = key_byte(b, i);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

std::vector<uint8_t> property_key_bytes(const NamedPropertyIndex& names, uint16_t prop_id) {
    return DigestKey::of(names, prop_id).bytes();
}

std::vector<DigestProperty> collect_digest_properties(std::span<const LogicalProperty> properties,
                                                      const NamedPropertyIndex& names) {
    std::vector<DigestProperty> out;
    out.reserve(properties.size());
    for (const LogicalProperty& p : properties) {
        // The message size stays out of the digest: two messages that differ in nothing else get
        // the same one.
        if (p.prop_id == kPidTagMessageSize) continue;
        out.push_back(DigestProperty{DigestKey::of(names, p.prop_id), p.prop_type, p.value});
    }
    return out;
}

std::vector<DigestColumn> collect_property_keys(std::span<const uint32_t> column_tags,
                                                const NamedPropertyIndex& names) {
    std::vector<DigestColumn> out;
    out.reserve(column_tags.size());
    for (size_t i = 0; i < column_tags.size(); ++i) {
        out.push_back(DigestColumn{DigestKey::of(names, property_tag_id(column_tags[i])),
                                   property_tag_type(column_tags[i]), i});
    }
    return out;
}

// The top tree's BID is not known here and 0 is passed, so a loop back to that tree is noticed one
// round later, when it is met a second time.
WriterStatus write_node_digest(const ReadContext& ctx, std::vector<std::vector<uint8_t>> blocks,
                               const SubnodeMap& subnodes, const NamedPropertyIndex& names, DigestSink& sink) {
    return DigestWalk(ctx.file, names, ctx.limits, sink).node(std::move(blocks), subnodes, 0, 1);
}

WriterStatus write_message_digest(const ReadContext& ctx, NodeId nid, const NamedPropertyIndex& names,
                                  DigestSink& sink) {
    const NodeEntry* entry = find_node(ctx.file, nid);
    if (!entry) return std::unexpected(WriterError(FormatError::node_not_found(nid, node_label::kMessage)));
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts(ctx.file, entry->bid_data, entry->bid_sub));
    return DigestWalk(ctx.file, names, ctx.limits, sink)
        .node(std::move(parts.blocks), parts.subnodes, entry->bid_sub, 1);
}

// For a caller that has read the node already: `parts` must be those of `nid`. The entry is looked
// up for its subnode BID alone, which starts the loop check.
WriterStatus write_message_digest(const ReadContext& ctx, NodeId nid, NodeParts parts, const NamedPropertyIndex& names,
                                  DigestSink& sink) {
    const NodeEntry* entry = find_node(ctx.file, nid);
    if (!entry) return std::unexpected(WriterError(FormatError::node_not_found(nid, node_label::kMessage)));
    return DigestWalk(ctx.file, names, ctx.limits, sink)
        .node(std::move(parts.blocks), parts.subnodes, entry->bid_sub, 1);
}

// Builds an index at every call; a caller with many messages does better to build one and pass it.
WriterStatus write_message_digest(const ReadContext& ctx, NodeId nid, const NameToIdMap& names, DigestSink& sink) {
    return write_message_digest(ctx, nid, NamedPropertyIndex(names), sink);
}

// On failure the sink is dropped unfinished, so no digest of a partial stream gets out.
WriterResult<MessageDigest> digest_message(const ReadContext& ctx, NodeId nid, const NamedPropertyIndex& names) {
    Sha256Sink sink;
    KV_TRY(write_message_digest(ctx, nid, names, sink));
    return sink.finish();
}

WriterResult<MessageDigest> digest_message(const ReadContext& ctx, NodeId nid, const NameToIdMap& names) {
    return digest_message(ctx, nid, NamedPropertyIndex(names));
}

}  // namespace kelvane
