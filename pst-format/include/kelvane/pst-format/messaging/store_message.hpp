#pragma once
// One message of an opened store read as a whole, on demand: its properties
// by tag with typed getters, its recipient and attachment tables, and its
// attachments and their embedded messages, each opened only when asked for.
//
// The message node is opened once, as a property context; a getter reads
// only the value it returns. Getters that decode a value by a fixed type
// are strict (a property stored under another type is PST-M003); the text
// and binary getters go by the stored type and give nothing for any other.
// Reading the whole property list applies the node's value budget
// (max_node_bytes) as read_logical_node does.
//
// Readers that take a message whole (the export and the viewer's message
// view, duplicate keys) read it through read_whole instead: the node read as
// read_logical_node's callers read it, every value resolved at once
// (read_values), the recipient table row by row and each attachment whole
// (WholeAttachment), with the errors of reading those nodes whole, unwrapped
// and in the same order, and the refusals of content that is no message.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/content_error.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/property_values.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"

namespace kelvane {

class StoreAttachment;

// One row of a table read whole: the table's columns and the row's cells, one
// per column (absent, or the bytes: inline cells and heap items as views,
// subnode data held by the reader), valid for the call only.
using TableRowVisitor = std::function<void(std::span<const TableColumn> columns, std::span<const CellValue> cells)>;

class StoreMessage {
public:
    // Message `nid` of the node map: PST-M001 "message node 0x{} not found"
    // when the map lacks it; every failure is wrapped with the NID.
    [[nodiscard]] static FormatResult<StoreMessage> open(const ReadContext& ctx, NodeId nid);
    // A message node given by its data and subnode BIDs (an embedded message,
    // which lives in its attachment's subnodes); failures are wrapped with
    // `nid`.
    [[nodiscard]] static FormatResult<StoreMessage> open_parts(const ReadContext& ctx, NodeId nid, BlockId bid_data,
                                                               BlockId bid_sub);
    // Over a message node already opened as a property context.
    StoreMessage(NodePropertyContext node, const ReaderLimits& limits) : node_(std::move(node)), limits_(limits) {}

    [[nodiscard]] NodeId nid() const { return node_.nid; }
    [[nodiscard]] const PstFile& file() const { return *node_.file; }
    [[nodiscard]] const ReaderLimits& limits() const { return limits_; }
    [[nodiscard]] const NodePropertyContext& node() const { return node_; }
    [[nodiscard]] const SubnodeMap& subnodes() const { return node_.subnodes; }

    // --- Properties by tag.

    // The stored type of property `prop_id`, or nothing when it is absent.
    [[nodiscard]] std::optional<uint16_t> stored_type(uint16_t prop_id) const;
    // The value bytes of property `prop_id` stored as `prop_type`: nothing
    // when absent, PST-M003 when stored under another type.
    [[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> value(uint16_t prop_id, uint16_t prop_type) const;
    // A PT_LONG of exactly 4 bytes (nothing for any other length); strict.
    [[nodiscard]] FormatResult<std::optional<uint32_t>> long_value(uint16_t prop_id) const;
    // A PT_SYSTIME of exactly 8 bytes and not zero, as a FILETIME; strict.
    [[nodiscard]] FormatResult<std::optional<uint64_t>> time_value(uint16_t prop_id) const;
    // A text: PT_UNICODE decoded from UTF-16LE, PT_STRING8 as UTF-8, both
    // lossily; trailing U+0000 removed; nothing when absent, empty then, or
    // of any other type.
    [[nodiscard]] FormatResult<std::optional<std::string>> text(uint16_t prop_id) const;
    // A PT_BINARY as stored (possibly empty); nothing when absent or of any
    // other type.
    [[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> binary(uint16_t prop_id) const;
    // Every property in ascending property ID with its value, under the
    // node's value budget (PST-N018 "values of one node"), with the first
    // error in that order, as read_logical_node gives it (not wrapped).
    [[nodiscard]] FormatResult<LogicalNode::Properties> read_properties() const;

    // --- The message's fields.

    // PidTagSubject as PT_UNICODE (strict), lossily decoded, its prefix
    // marker stripped; empty when absent.
    [[nodiscard]] FormatResult<std::string> subject() const;
    // The first of delivery, submit and creation time (time_value) that is
    // present; each later one is read only when the earlier ones gave none.
    [[nodiscard]] FormatResult<std::optional<uint64_t>> first_message_time() const;
    // PidTagMessageSize when it is above 0 as a signed 32-bit value, else 0.
    [[nodiscard]] FormatResult<uint64_t> message_size() const;
    // PidTagMessageFlags (long_value).
    [[nodiscard]] FormatResult<std::optional<uint32_t>> message_flags() const;
    // MSGFLAG_READ of PidTagMessageFlags; false when the flags are absent.
    [[nodiscard]] FormatResult<bool> is_read() const;
    // Sender fields (text).
    [[nodiscard]] FormatResult<std::optional<std::string>> sender_name() const;
    [[nodiscard]] FormatResult<std::optional<std::string>> sender_address_type() const;
    [[nodiscard]] FormatResult<std::optional<std::string>> sender_email_address() const;
    [[nodiscard]] FormatResult<std::optional<std::string>> sender_smtp_address() const;
    [[nodiscard]] FormatResult<std::optional<std::string>> sent_representing_name() const;
    // The three bodies: plain text (text), HTML and compressed RTF (binary,
    // as stored).
    [[nodiscard]] FormatResult<std::optional<std::string>> body() const;
    [[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> html_body() const;
    [[nodiscard]] FormatResult<std::optional<std::vector<uint8_t>>> rtf_compressed() const;

    // --- Tables and attachments.

    // The message's subnode `subnode_nid` read as a logical node, or nothing
    // when the message has no such subnode; errors as read_logical_node
    // gives them.
    [[nodiscard]] FormatResult<std::optional<LogicalNodeRead>> read_subnode(NodeId subnode_nid) const;
    // The recipient table (subnode 0x692) and the attachment table (0x671),
    // or nothing when the message has none; a subnode that holds no table is
    // PST-M005 "node 0x{}: not a table context".
    [[nodiscard]] FormatResult<std::optional<LogicalTable>> recipient_table() const;
    [[nodiscard]] FormatResult<std::optional<LogicalTable>> attachment_table() const;
    // The NIDs of the attachment subnodes (NID type 5), ascending.
    [[nodiscard]] std::vector<NodeId> attachment_nids() const;
    // One attachment, read when asked for: PST-M001 "attachment node 0x{}
    // not found" when the message has no such subnode, otherwise the errors
    // of read_logical_node. A failure concerns this attachment only.
    [[nodiscard]] FormatResult<StoreAttachment> open_attachment(NodeId attachment_nid) const;

    // --- Read whole.

    // Message `nid` of the node map (PST-M001 "message node 0x{} not found",
    // unwrapped), its parts read with read_node_parts_reusing, then opened as
    // the overload below opens them.
    [[nodiscard]] static ContentResult<std::optional<StoreMessage>> read_whole(const ReadContext& ctx, NodeId nid);
    // A message node from its parts (an attached message, whose reader reads
    // them first): the heap opened and, when it holds a property context,
    // the context, failures unwrapped. A heap that holds a table context is
    // read whole (read_logical_heap, whose failure comes first) and gives
    // nothing, for the caller to refuse in its own words; a heap of neither
    // kind is refused (refuse_heap_kind).
    [[nodiscard]] static ContentResult<std::optional<StoreMessage>> read_whole(const ReadContext& ctx, NodeId nid,
                                                                               NodeParts parts);
    // Every value of the message (PropertyValues over its heap, valid while
    // the message lives), with the first failure read_logical_node gives.
    [[nodiscard]] FormatResult<PropertyValues> read_values() const;
    // The recipient table (subnode 0x692) row by row: nothing is visited
    // when the message has no such subnode; a subnode that holds a property
    // list is read whole (its failure) and has no rows; a heap of neither
    // kind is refused. The cells of each row are resolved and counted as
    // read_table_values resolves them, row by row and column by column (so
    // the first failure is the same), and the row is visited before the next
    // is read. A failure after some rows were visited fails the table.
    [[nodiscard]] ContentStatus visit_recipient_rows(const TableRowVisitor& visit) const;
    // Hands the message's data blocks back for the next node read whole on
    // this thread (keep_node_blocks).
    void keep_blocks() &&;

private:
    FormatResult<std::optional<LogicalTable>> read_table_subnode(NodeId subnode_nid) const;
    // The message's file under the limits it was opened with.
    ReadContext context() const { return ReadContext(*node_.file, limits_); }

    NodePropertyContext node_;
    ReaderLimits limits_;
};

// One attachment of a message, read whole: its property list (or, in a
// damaged store, a table) and the subnodes no value came from (an embedded
// message among them). Refers to its file, which must outlive it.
class StoreAttachment {
public:
    StoreAttachment(const ReadContext& ctx, NodeId nid, LogicalNodeRead read)
        : file_(&ctx.file), nid_(nid), read_(std::move(read)), limits_(ctx.limits) {}

    [[nodiscard]] NodeId nid() const { return nid_; }
    [[nodiscard]] const LogicalNode& node() const { return read_.node; }
    // The property list, or null when the attachment node holds a table.
    [[nodiscard]] const LogicalNode::Properties* properties() const { return read_.node.properties(); }
    [[nodiscard]] const SubnodeMap& remaining_subnodes() const { return read_.remaining; }

    // The first property with the ID in stored order, whatever its type (null
    // when absent or when the attachment is a table).
    [[nodiscard]] const LogicalProperty* find(uint16_t prop_id) const;
    // The first property with the ID and the type.
    [[nodiscard]] const LogicalProperty* find(uint16_t prop_id, uint16_t prop_type) const;
    // PidTagAttachMethod as PT_LONG of at least 4 bytes.
    [[nodiscard]] std::optional<uint32_t> method() const;
    // PidTagAttachDataBinary as PT_BINARY.
    [[nodiscard]] const LogicalProperty* data() const;

    // The embedded message: PidTagAttachDataObject (PT_OBJECT) names, in its
    // first 4 bytes, a subnode of the attachment, opened as a message.
    // Nothing when the attachment holds no object; PST-L006 "value
    // reference 0x{}: no such subnode" when the named subnode is missing.
    [[nodiscard]] FormatResult<std::optional<StoreMessage>> open_embedded_message() const;

private:
    const PstFile* file_;
    NodeId nid_;
    LogicalNodeRead read_;
    ReaderLimits limits_;
};

// One attachment of a message read whole, for the readers that take a
// message whole: opened as a property context, every value resolved at once
// (views into its heap, which it owns), beside its whole subnode map.
class WholeAttachment {
public:
    // Attachment subnode `entry` (of a message's subnode map): its parts read
    // with read_node_parts_reusing, its heap opened; failures unwrapped. A
    // heap that holds a table context is read whole (its failure first) and
    // gives nothing; a heap of neither kind is refused (refuse_heap_kind).
    [[nodiscard]] static ContentResult<std::optional<WholeAttachment>> read(const ReadContext& ctx,
                                                                            const SubnodeEntry& entry);

    [[nodiscard]] NodeId nid() const { return nid_; }
    // The attachment's whole subnode map (an attached message among them).
    [[nodiscard]] const SubnodeMap& subnodes() const { return subnodes_; }
    [[nodiscard]] const PropertyValues& values() const { return values_; }
    [[nodiscard]] PropertyValues& values() { return values_; }
    // Hands the data blocks back (keep_node_blocks); the values end with it.
    void keep_blocks() &&;

private:
    WholeAttachment(NodeId nid, HeapOnNode heap, SubnodeMap subnodes, PropertyValues values)
        : nid_(nid), heap_(std::move(heap)), subnodes_(std::move(subnodes)), values_(std::move(values)) {}

    NodeId nid_;
    HeapOnNode heap_;  // the values' views point into its blocks, which keep their place when it moves
    SubnodeMap subnodes_;
    PropertyValues values_;
};

}  // namespace kelvane
