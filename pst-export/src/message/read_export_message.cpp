#include "kelvane/pst-export/message/read_export_message.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvane/pst-export/lzfu/lzfu.hpp"
#include "kelvane/pst-export/message/export_address.hpp"
#include "kelvane/pst-export/message/export_properties.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/white_space.hpp"
#include "kelvane/pst-format/ltp/heap.hpp"
#include "kelvane/pst-format/ltp/node_values.hpp"
#include "kelvane/pst-format/ltp/subnode_data.hpp"
#include "kelvane/pst-format/ltp/table_context.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-import/msg_conversion.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"
#include "message/export_node_values.hpp"

namespace kelvane {
namespace {

constexpr uint8_t kPropertyContextSignature = 0xBC;
constexpr uint8_t kTableContextSignature = 0x7C;

constexpr uint32_t kTagRecipientType = (static_cast<uint32_t>(kPidTagRecipientType) << 16) | kPtLong;
constexpr uint32_t kCodepageUtf8 = 65001;

// PidTagAttachMethod values besides by value ([MS-OXCMSG] 2.2.2.9).
constexpr int32_t kAttachByReference = 2, kAttachByRefResolve = 3, kAttachByRefOnly = 4, kAttachOle = 6;

// True for the classes whose fields Internet mail carries: IPM.Note and
// IPM.Post and their subclasses, in any ASCII case.
bool is_mail_class(std::string_view message_class) {
    if (message_class.size() < 8) return false;
    std::string head(message_class.substr(0, 8));
    for (char& c : head)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return head == "IPM.NOTE" || head == "IPM.POST";
}

const char* attach_method_reason(int32_t method) {
    switch (method) {
        case kAttachByReference:
        case kAttachByRefResolve:
        case kAttachByRefOnly:
            return "stored by reference (a link to a file elsewhere)";
        case static_cast<int32_t>(kAttachMethodEmbeddedMessage):
            return "an attached message (the EML and MBOX formats do not carry attached messages; the .msg format "
                   "does)";
        case kAttachOle:
            return "an OLE object";
        default:
            return "unknown attachment method";
    }
}

void convert_properties(ExportNodeValues& p, ExportMessage& out, const ReaderLimits& limits) {
    if (auto message_class = p.find_string(kPidTagMessageClass)) out.message_class = std::move(*message_class);
    out.subject = strip_subject_marker(p.find_string(kPidTagSubject).value_or(std::string()));
    for (const uint16_t id : {kPidTagClientSubmitTime, kPidTagMessageDeliveryTime, kPidTagCreationTime}) {
        if (auto time = p.find_time(id)) {
            out.date = time;
            break;
        }
    }
    out.delivery_time = p.find_time(kPidTagMessageDeliveryTime);
    out.message_id = p.find_string(kPidTagInternetMessageId);
    out.in_reply_to = p.find_string(kPidTagInReplyToId);
    out.references = p.find_string(kPidTagInternetReferences);
    out.importance = p.find_long(kPidTagImportance);
    out.body = p.find_string(kPidTagBody);

    if (!is_mail_class(out.message_class)) {
        out.notes.push_back({kNoteNotAMailItem,
                             fmt::format("{} item exported as a plain message (its specific fields are not converted)",
                                         out.message_class)});
    }

    std::optional<std::string> sender_name = p.find_string(kPidTagSenderName);
    if (!sender_name) sender_name = p.find_string(kPidTagSentRepresentingName);
    std::optional<std::string> address = choose_internet_address(p.find_string(kPidTagSenderAddressType),
                                                                 p.find_string(kPidTagSenderEmailAddress),
                                                                 p.find_string(kPidTagSenderSmtpAddress));
    if (!address) {
        address = choose_internet_address(p.find_string(kPidTagSentRepresentingAddressType),
                                          p.find_string(kPidTagSentRepresentingEmailAddress),
                                          p.find_string(kPidTagSentRepresentingSmtpAddress));
    }
    // A plain address is kept as it is, and raises no note.
    std::optional<std::string> email =
        address && is_plain_address(*address) ? std::move(address) : validate_export_address(address, "sender", out.notes);
    if (sender_name || email) {
        if (!email) {
            out.notes.push_back(
                {kNoteNameOnly, "sender has no Internet address (Exchange only); exported with the name only"});
        }
        out.sender = ExportAddress{sender_name.value_or(std::string()), std::move(email)};
    }

    if (auto html = p.take_binary(kPidTagHtml)) {
        out.html = ExportHtmlBody{std::move(*html), p.find_long(kPidTagInternetCodepage).value_or(kCodepageUtf8)};
    }
    // Clients that keep the message as RTF (often HTML wrapped in RTF) may
    // store a plain body of only blanks and line ends beside it: that holds
    // no text, so the RTF body travels as well.
    const bool has_text = out.body && !trim_white_space(*out.body).empty();
    if (!has_text && !out.html) {
        const ExportNodeValues::Value* compressed = p.find(kPidTagRtfCompressed);
        if (compressed != nullptr && compressed->prop_type == kPtBinary) {
            if (auto rtf = decompress_lzfu(p.bytes(*compressed), limits.max_node_bytes)) {
                out.rtf = std::move(*rtf);
                out.notes.push_back({kNoteRtfOnly, fmt::format("the message has only an RTF body; exported as the "
                                                               "attachment {}",
                                                               kRtfBodyFileName)});
            }
        }
    }
}

// Block buffers kept on this thread between nodes: a node's data blocks are
// handed back once the node is converted (nothing keeps a view into them
// then), and a later node's block is read into one of them, without an
// allocation and a clearing of its bytes. A few buffers of one block each.
constexpr size_t kSpareBlocks = 4;
constexpr size_t kSpareBlockBytes = 64 * 1024;

std::vector<std::vector<uint8_t>>& spare_blocks() {
    thread_local std::vector<std::vector<uint8_t>> spare;
    return spare;
}

void keep_blocks(std::vector<std::vector<uint8_t>> blocks) {
    std::vector<std::vector<uint8_t>>& spare = spare_blocks();
    for (std::vector<uint8_t>& block : blocks) {
        if (spare.size() >= kSpareBlocks) break;
        if (block.capacity() <= kSpareBlockBytes) spare.push_back(std::move(block));
    }
}

// The data blocks and the subnode map of a node, read as read_node_as_logical
// reads them (0: no data, no subnodes), and its data opened as a heap. A data
// tree of one block is that block read as read_data_tree_blocks reads it.
WriterResult<HeapOnNode> open_node_parts(const PstFile& file, BlockId bid_data, BlockId bid_sub, SubnodeMap& subnodes) {
    read_node_blocks_ahead(file, bid_data, bid_sub);
    std::vector<std::vector<uint8_t>> blocks;
    if (bid_data != 0 && !is_internal_bid(bid_data)) {
        std::vector<std::vector<uint8_t>>& spare = spare_blocks();
        std::vector<uint8_t> block;
        if (!spare.empty()) {
            block = std::move(spare.back());
            spare.pop_back();
        }
        if (auto read = read_block_into(file, bid_data, block); !read) {
            return std::unexpected(WriterError(std::move(read).error()));
        }
        blocks.push_back(std::move(block));
    } else if (bid_data != 0) {
        auto read = read_data_tree_blocks(file, bid_data);
        if (!read) return std::unexpected(WriterError(std::move(read).error()));
        blocks = std::move(*read);
    }
    if (bid_sub != 0) {
        auto read = read_subnode_tree(file, bid_sub);
        if (!read) return std::unexpected(WriterError(std::move(read).error()));
        subnodes = std::move(*read);
    }
    auto heap = open_heap(std::move(blocks), file.geometry());
    if (!heap) return std::unexpected(WriterError(std::move(heap).error()));
    return std::move(*heap);
}

// A heap that is not of the kind the reader looks for: read whole, as
// read_logical_node reads it, for its outcome (an error, or content that is
// then passed over).
WriterResult<LogicalNode> read_other_node(const PstFile& file, HeapOnNode heap, const SubnodeMap& subnodes,
                                          const ReaderLimits& limits) {
    auto node = read_logical_node_to_copy(file, std::move(heap).release_blocks(), subnodes, limits);
    if (!node) return std::unexpected(std::move(node).error());
    return std::move(node->node);
}

// The first column with exactly `tag`, or the column count.
size_t first_column(std::span<const TableColumn> columns, uint32_t tag) {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].tag == tag) return i;
    return columns.size();
}

struct TextColumns {
    size_t unicode = 0;
    size_t string8 = 0;
};

TextColumns text_columns(std::span<const TableColumn> columns, uint16_t prop_id) {
    const uint32_t id = static_cast<uint32_t>(prop_id) << 16;
    return {first_column(columns, id | kPtUnicode), first_column(columns, id | kPtString8)};
}

// The columns a recipient row is read from.
struct RecipientColumns {
    explicit RecipientColumns(std::span<const TableColumn> columns)
        : type(columns.size()),
          name(text_columns(columns, kPidTagDisplayName)),
          address_type(text_columns(columns, kPidTagAddressType)),
          address(text_columns(columns, kPidTagEmailAddress)),
          smtp(text_columns(columns, kPidTagSmtpAddress)) {
        // The last column with the type's tag, as a scan that keeps the last match finds it.
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i].tag == kTagRecipientType) type = i;
    }
    size_t type;
    TextColumns name, address_type, address, smtp;
};

// One row's cells (one per column) into a recipient of `out`.
void convert_recipient(const RecipientColumns& columns, std::span<const CellValue> cells, ExportMessage& out) {
    auto text = [&](const TextColumns& c) { return table_string_cell(cells, c.unicode, c.string8); };
    uint32_t type = 1;
    if (columns.type < cells.size()) {
        if (const CellValue& cell = cells[columns.type]; cell && cell->size() >= 4) type = load_u32_le(cell->data());
    }
    std::string name = text(columns.name).value_or(std::string());
    std::optional<std::string> address =
        choose_internet_address(text(columns.address_type), text(columns.address), text(columns.smtp));
    // A plain address has no white space to trim and raises no note: it is
    // kept as it is, without the label the notes would need.
    std::optional<std::string> email = address && is_plain_address(*address)
                                           ? std::move(address)
                                           : validate_export_address(address, fmt::format("recipient {}", name), out.notes);
    if (!email) {
        out.notes.push_back({kNoteNameOnly, fmt::format("recipient {} has no Internet address (Exchange only); "
                                                        "exported with the name only",
                                                        name)});
    }
    ExportAddress recipient{std::move(name), std::move(email)};
    if (type == 2) {
        out.cc.push_back(std::move(recipient));
    } else if (type == 3) {
        out.bcc.push_back(std::move(recipient));
    } else {
        out.to.push_back(std::move(recipient));
    }
}

WriterStatus read_recipients(const PstFile& file, const SubnodeMap& subnodes, ExportMessage& out,
                             const ReaderLimits& limits) {
    const SubnodeEntry* entry = subnodes.find(nid::kRecipientTableSubnode);
    if (entry == nullptr) return {};
    SubnodeMap own;
    auto heap = open_node_parts(file, entry->bid_data, entry->bid_sub, own);
    if (!heap) return std::unexpected(std::move(heap).error());
    if (heap->client_signature() != kTableContextSignature) {
        // A property list (no recipients) or a failure.
        auto node = read_other_node(file, std::move(*heap), own, limits);
        if (!node) return std::unexpected(std::move(node).error());
        return {};
    }
    auto table = open_table_context(*heap, limits.max_table_rows, bind_subnode_block_reader(own, file));
    if (!table) return std::unexpected(WriterError(std::move(table).error()));

    // Every cell that references a value is resolved and counted, row by
    // row and column by column, as read_table_values resolves them (so the
    // first failure is the same); each row is converted once its cells are
    // read. A failure later on fails the message, and what was converted is
    // dropped with it.
    NodeValueContext context(*heap, bind_subnode_reader(own, file), limits);
    const std::span<const TableColumn> columns = table->columns();
    const RecipientColumns recipient_columns(columns);
    std::vector<CellValue> cells;
    cells.reserve(columns.size());
    std::vector<std::vector<uint8_t>> held;  // the row's cells kept in subnodes
    std::vector<uint8_t> scratch;
    for (size_t r = 0; r < table->row_count(); ++r) {
        const TableRow row = table->row(r);
        cells.clear();
        held.clear();
        for (const TableColumn& column : columns) {
            // The cell existence bit, the fixed-width value in the row, or
            // the HNID there ([MS-PST] 2.3.4.4); the opened table proved
            // that every column lies inside its row.
            const bool present =
                (row.bytes[table->ceb_offset() + column.i_bit / 8] & (0x80u >> (column.i_bit % 8))) != 0;
            if (!present) {
                cells.emplace_back(std::nullopt);
            } else if (is_fixed_width_type(property_tag_type(column.tag))) {
                cells.emplace_back(row.bytes.subspan(column.ib_data, column.cb_data));
            } else {
                const uint32_t hnid = read_u32_le(row.bytes, column.ib_data);
                auto bytes = resolve_counted_view(context, hnid, scratch);
                if (!bytes) return std::unexpected(WriterError(std::move(bytes).error()));
                if (hnid != 0 && hnid_is_subnode(hnid)) {
                    held.push_back(std::move(scratch));
                    scratch = {};
                    cells.emplace_back(std::span<const uint8_t>(held.back()));
                } else {
                    cells.emplace_back(*bytes);
                }
            }
        }
        convert_recipient(recipient_columns, cells, out);
    }
    cells.clear();
    keep_blocks(std::move(*heap).release_blocks());
    return {};
}

// One attachment object converted as the message's list holds it, the
// attachment `position` of that list (the fallback name counts from it);
// nothing when it is passed over: a table, or an attachment not stored by
// value (with its note in `notes`).
WriterResult<std::optional<ExportAttachment>> convert_attachment(const PstFile& file, const SubnodeEntry& entry,
                                                                 size_t position, std::vector<ExportNote>& notes,
                                                                 const ReaderLimits& limits) {
    SubnodeMap own;
    auto heap = open_node_parts(file, entry.bid_data, entry.bid_sub, own);
    if (!heap) return std::unexpected(std::move(heap).error());
    if (heap->client_signature() != kPropertyContextSignature) {
        // A table (passed over) or a failure.
        auto node = read_other_node(file, std::move(*heap), own, limits);
        if (!node) return std::unexpected(std::move(node).error());
        return std::nullopt;
    }
    auto read = ExportNodeValues::read(std::move(*heap), file, own, limits);
    if (!read) return std::unexpected(std::move(read).error());
    ExportNodeValues& a = *read;

    // A name of only white space names no file (and would not travel:
    // mail readers trim it away and make up a name of their own).
    const auto name = [&](uint16_t id) {
        std::optional<std::string> text = a.find_string(id);
        if (text && trim_white_space(*text).empty()) text.reset();
        return text;
    };
    std::optional<std::string> filename = name(kPidTagAttachLongFilename);
    if (!filename) filename = name(kPidTagAttachFilename);
    if (!filename) filename = name(kPidTagDisplayName);
    if (!filename) filename = fmt::format("attachment-{}", position + 1);

    std::optional<ExportAttachment> attachment;
    const std::optional<uint32_t> method = a.find_long(kPidTagAttachMethod);
    if (method && *method != kAttachMethodByValue) {
        notes.push_back({kNoteAttachmentLeftOut, fmt::format("attachment {} not exported: {}", *filename,
                                                             attach_method_reason(static_cast<int32_t>(*method)))});
    } else {
        attachment.emplace();
        attachment->filename = std::move(*filename);
        attachment->mime = a.find_string(kPidTagAttachMimeTag);
        attachment->content_id = a.find_string(kPidTagAttachContentId);
        attachment->data = a.take_binary(kPidTagAttachDataBinary).value_or(std::vector<uint8_t>());
    }
    keep_blocks(std::move(a).release_blocks());
    return attachment;
}

WriterStatus read_attachments(const PstFile& file, const SubnodeMap& subnodes, ExportMessage& out,
                              const ReaderLimits& limits, std::vector<SubnodeEntry>* attachment_nodes) {
    for (const SubnodeEntry& entry : subnodes) {
        if (nid::type_of(entry.nid) != nid::kTypeAttachment) continue;
        auto attachment = convert_attachment(file, entry, out.attachments.size(), out.notes, limits);
        if (!attachment) return std::unexpected(std::move(attachment).error());
        if (!*attachment) continue;
        out.attachments.push_back(std::move(**attachment));
        if (attachment_nodes != nullptr) attachment_nodes->push_back(entry);
    }
    return {};
}

}  // namespace

WriterResult<ExportMessage> read_export_message(const PstFile& file, uint32_t nid, const ReaderLimits& limits,
                                                std::vector<SubnodeEntry>* attachment_nodes) {
    const NodeEntry* entry = find_node(file, nid);
    if (entry == nullptr) return std::unexpected(WriterError(FormatError::node_not_found(nid, node_label::kMessage)));

    // The node read as read_node_as_logical reads it, keeping its subnode
    // map for the recipient table and the attachments (the same map a second
    // read of the tree would give).
    SubnodeMap subnodes;
    auto heap = open_node_parts(file, entry->bid_data, entry->bid_sub, subnodes);
    if (!heap) return std::unexpected(std::move(heap).error());
    const auto not_a_property_context = [nid] {
        return std::unexpected(WriterError::copy(fmt::format("message 0x{:X} is not a property context", nid)));
    };

    ExportMessage out;
    if (heap->client_signature() != kPropertyContextSignature) {
        // A table (which fails the message once read) or a failure.
        auto node = read_other_node(file, std::move(*heap), subnodes, limits);
        if (!node) return std::unexpected(std::move(node).error());
        return not_a_property_context();
    }
    {
        auto properties = ExportNodeValues::read(std::move(*heap), file, subnodes, limits);
        if (!properties) return std::unexpected(std::move(properties).error());
        convert_properties(*properties, out, limits);
        keep_blocks(std::move(*properties).release_blocks());
    }

    if (auto status = read_recipients(file, subnodes, out, limits); !status) return std::unexpected(std::move(status).error());
    if (attachment_nodes != nullptr) attachment_nodes->clear();
    if (auto status = read_attachments(file, subnodes, out, limits, attachment_nodes); !status) {
        return std::unexpected(std::move(status).error());
    }
    return out;
}

WriterResult<ExportAttachment> read_export_attachment(const PstFile& file, const SubnodeEntry& attachment,
                                                      size_t position, const ReaderLimits& limits) {
    std::vector<ExportNote> notes;
    auto converted = convert_attachment(file, attachment, position, notes, limits);
    if (!converted) return std::unexpected(std::move(converted).error());
    if (!*converted) {
        return std::unexpected(
            WriterError::copy(fmt::format("attachment 0x{:X} is not an attachment stored by value", attachment.nid)));
    }
    return std::move(**converted);
}

}  // namespace kelvane
