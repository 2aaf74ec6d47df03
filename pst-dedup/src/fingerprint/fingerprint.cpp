/*
 * Builds the byte key by which two messages are judged duplicates. In exact mode the key is the
 * message digest's own stream. In content mode the message class decides: mail, posts and reports
 * on them are keyed by a fixed sequence of fields, then sorted recipients and sorted attachments,
 * while other classes get a marker followed by the exact stream. Attached messages are
 * fingerprinted by the same routine, which recurses with a depth and a path of the subnode trees
 * now open, so that nesting is bounded and loops are refused. A failure at any level ends the
 * whole key.
 */
#include "kelvane/pst-dedup/fingerprint/fingerprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "kelvane/pst-format/catalog/guids.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/line_breaks.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-split/split_verify.hpp"

namespace kelvane {
namespace {

// Written in place of a cell's length when the cell is absent. An empty cell has length 0, so
// absent and empty stay distinct in the key.
constexpr uint64_t kAbsentCell = ~uint64_t{0};
// Opens a content-mode key that falls back to the exact stream. A content fingerprint opens with
// the field "message" instead, so the first length is 5 in one and 7 in the other, and the two
// kinds of key cannot be equal.
constexpr std::string_view kExactMarker = "exact";

// The key buffer as a digest sink, so that the exact stream goes straight
// into the key.
class KeySink final : public DigestSink {
public:
    // Keeps a reference and appends to what the key already holds, so the key must outlive the
    // sink and a marker written earlier stays in front.
    explicit KeySink(DuplicateKey& key) : key_(key) {}
    void write(std::span<const uint8_t> bytes) override { append_key_bytes(key_, bytes); }

private:
    DuplicateKey& key_;
};

void append_u64(DuplicateKey& key, uint64_t v) { append_u64_le(key, v); }

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A field's name and its presence byte; a present value's length of
// `value_size` bytes follows.
bool write_field_head(DuplicateKey& key, std::string_view name, bool present, uint64_t value_size) {
    // The name's length goes first, so that neighbouring fields cannot run together. A present
    // "body" of 3 bytes gets a head of 8 + 4 + 1 + 8 = 21 bytes, and the caller appends the 3
    // bytes; an absent one ends after the presence byte, at 13.
    append_u64(key, name.size());
    append_key_bytes(key, as_bytes(name));
    key.push_back(present ? 0x01 : 0x00);
    if (present) append_u64(key, value_size);
    return present;
}

// A property field: absent without a type, else the type and the value.
void write_fingerprint_property_bytes(DuplicateKey& key, std::string_view name, std::optional<uint16_t> prop_type,
                                      std::span<const uint8_t> value) {
    // The two bytes of the type count towards the value's length. With the type in the key, equal
    // bytes stored under different types give different fields.
    if (!write_field_head(key, name, prop_type.has_value(), 2 + value.size())) return;
    append_u16_le(key, *prop_type);
    append_key_bytes(key, value);
}

// A text value as UTF-8 with normalised line ends.
std::string normalized_text(uint16_t prop_type, std::span<const uint8_t> bytes) {
    // Only the Unicode type is read as UTF-16; whatever other type arrives here is read as UTF-8.
    if (prop_type == kPtUnicode) return normalize_line_breaks(decode_utf16le_lossy(bytes));
    return normalize_line_breaks(decode_utf8_lossy(bytes));
}

void sort_records(std::vector<DuplicateKey>& records) {
    // Byte-wise, the shorter first on a common prefix: the order of
    // std::vector<uint8_t>'s comparison.
    std::sort(records.begin(), records.end());
}

void write_record_list(DuplicateKey& key, std::string_view list_name, std::string_view item_name,
                       std::vector<DuplicateKey>& records) {
    // Sorting makes the key independent of the order in which the rows or subnodes were stored.
    // The caller's vector is reordered in place, and equal records are all kept, so a recipient
    // listed twice differs from one listed once.
    sort_records(records);
    std::array<uint8_t, 8> count{};
    store_u64_le(count.data(), records.size());
    // The count is the value of the list's own field, followed by one field per record. An empty
    // list is still written as present, with count 0.
    write_fingerprint_text(key, list_name, std::span<const uint8_t>(count));
    for (const DuplicateKey& r : records) write_fingerprint_text(key, item_name, std::span<const uint8_t>(r));
}

ContentStatus write_recipients(const StoreMessage& message, DuplicateKey& key) {
    // The order of these columns is the order of the cells in a record. The other columns of the
    // table do not enter the key.
    static constexpr uint16_t kColumns[] = {kPidTagRecipientType, kPidTagDisplayName, kPidTagEmailAddress,
                                            kPidTagSmtpAddress};
    std::vector<DuplicateKey> records;
    // Worked out at the first row and reused for the later ones; a table without rows never fills
    // it.
    std::optional<std::array<std::optional<size_t>, 4>> positions;
    KV_TRY(message.visit_recipient_rows([&](std::span<const TableColumn> columns, std::span<const CellValue> cells) {
        if (!positions) {
            // The first column with each property ID, whatever its type.
            positions.emplace();
            for (size_t k = 0; k < std::size(kColumns); ++k) {
                for (size_t i = 0; i < columns.size(); ++i) {
                    // A column tag holds the property ID in its upper 16 bits and the type in the
                    // lower: 0x3001001F >> 16 gives 0x3001.
                    if ((columns[i].tag >> 16) == kColumns[k]) {
                        (*positions)[k] = i;
                        break;
                    }
                }
            }
        }
        DuplicateKey record;
        for (const std::optional<size_t>& position : *positions) {
            CellValue cell;
            // A column the table lacks, or one beyond the end of this row, leaves the cell empty,
            // and it is then recorded as absent.
            if (position && *position < cells.size()) cell = cells[*position];
            if (!cell) {
                append_u64(record, kAbsentCell);
                continue;
            }
            // The length before the bytes keeps cell borders visible: "ab", "c" and "a", "bc" give
            // different records.
            append_u64(record, cell->size());
            append_key_bytes(record, *cell);
        }
        records.push_back(std::move(record));
    }));
    write_record_list(key, "recipients", "recipient", records);
    return {};
}

// True only for a 4-byte integer value naming the embedded message method. A missing or oddly
// typed method counts as not embedded, so an object is then keyed by the hash of its subnode.
bool is_embedded_message_method(const PropertyValues& values) {
    const PropertyValues::Value* method = values.find(kPidTagAttachMethod);
    if (method == nullptr || method->prop_type != kPtLong) return false;
    const std::span<const uint8_t> bytes = values.bytes(*method);
    return bytes.size() == 4 && load_u32_le(bytes.data()) == kAttachMethodEmbeddedMessage;
}

// Declared ahead because the calls form a ring: an attachment leads to an embedded message, whose
// content fingerprint writes attachments again.
ContentStatus write_embedded_message(const FingerprintContext& c, NodeId nid, const SubnodeEntry& entry,
                                     DuplicateKey& record, uint32_t depth, std::vector<BlockId>& path);

ContentStatus write_attachment(const FingerprintContext& c, const SubnodeEntry& entry, DuplicateKey& record,
                               uint32_t depth, std::vector<BlockId>& path) {
    // An attachment that cannot be read as a property context fails the key of the message that
    // holds it, rather than being left out of the comparison.
    KV_TRY_ASSIGN(std::optional<WholeAttachment> attachment, WholeAttachment::read(c.ctx, entry));
    if (!attachment) {
        return std::unexpected(
            ContentError::refused(fmt::format("attachment 0x{:x} is not a property context", entry.nid)));
    }
    const PropertyValues& values = attachment->values();
    write_fingerprint_property(record, "long filename", values, values.find(kPidTagAttachLongFilename));
    write_fingerprint_property(record, "filename", values, values.find(kPidTagAttachFilename));
    write_fingerprint_property(record, "mime type", values, values.find(kPidTagAttachMimeTag));
    write_fingerprint_property(record, "method", values, values.find(kPidTagAttachMethod));
    write_fingerprint_property(record, "content id", values, values.find(kPidTagAttachContentId));

    const PropertyValues::Value* object = values.find(kPidTagAttachDataBinary);
    // Data that is missing, is not an object or is too short to hold a subnode's NID is keyed by
    // its own value; a null pointer is written as an absent field.
    if (object == nullptr || object->prop_type != kPtObject || values.bytes(*object).size() < 4) {
        write_fingerprint_property(record, "data", values, object);
        return {};
    }
    // The first four bytes of an object value are the little-endian NID of a subnode of this
    // attachment: 25 80 00 00 names 0x8025.
    const NodeId object_nid = load_u32_le(values.bytes(*object).data());
    const SubnodeEntry* object_entry = attachment->subnodes().find(object_nid);
    if (!is_embedded_message_method(values)) {
        // An object that is no attached message (an OLE object, say): its
        // value only names the subnode that holds it, so the subnode's
        // content stands in for it.
        if (object_entry == nullptr) {
            // With no subnode to hash, the value itself is all there is to compare.
            write_fingerprint_property(record, "data", values, object);
            return {};
        }
        // Hashing the data together with its subnode tree adds 32 bytes to the key however large
        // the object is.
        Sha256 state;
        state.begin();
        KV_TRY(hash_raw_node(c.ctx.file, state, object_entry->bid_data, object_entry->bid_sub));
        const Sha256Digest digest = state.end();
        // Keeps the object type, so the field's value is 2 + 32 = 34 bytes long.
        const LogicalProperty stand_in{std::vector<uint8_t>(digest.begin(), digest.end()), kPidTagAttachDataBinary,
                                       kPtObject};
        write_fingerprint_property(record, "data", &stand_in);
        return {};
    }
    if (object_entry == nullptr) {
        // Unlike a plain object, a missing embedded message has no fallback: the error leaves the
        // whole message without a key.
        return std::unexpected(FormatError::bad_value_reference(object_nid, "embedded message subnode missing"));
    }
    // The entry is copied because the pointer leads into the attachment's subnodes, and the
    // attachment is given up on the next line. Neither `values` nor `object_entry` may be used
    // after that.
    const SubnodeEntry embedded = *object_entry;
    std::move(*attachment).keep_blocks();
    return write_embedded_message(c, object_nid, embedded, record, depth + 1, path);
}

// The attached message in subnode `entry`, one nesting level below its host.
ContentStatus write_embedded_message(const FingerprintContext& c, NodeId nid, const SubnodeEntry& entry,
                                     DuplicateKey& record, uint32_t depth, std::vector<BlockId>& path) {
    // `path` holds the subnode trees of the messages now open, from the outermost inwards; meeting
    // one of them again means a loop. A message without a subnode tree can hold no attachment, so
    // it needs no check and is not put on the path.
    if (entry.bid_sub != 0 && std::find(path.begin(), path.end(), entry.bid_sub) != path.end()) {
        return std::unexpected(ContentError::refused(fmt::format("embedded message 0x{:X} contains itself", nid)));
    }
    // An empty but present field, which marks in the attachment's record that an attached message
    // follows where "data" would otherwise stand.
    write_fingerprint_text(record, "embedded", std::span<const uint8_t>());
    KV_TRY_ASSIGN(NodeParts parts, read_node_parts_reusing(c.ctx.file, entry.bid_data, entry.bid_sub));
    // The outermost message has depth 0 and its attached message depth 1; the level equal to the
    // limit is still taken. The check comes after the node is read, so an unreadable node reports
    // its read error first.
    if (depth > kFingerprintDepthLimit) {
        return std::unexpected(ContentError::refused("embedded messages nested deeper than 16"));
    }
    KV_TRY_ASSIGN(std::optional<StoreMessage> message, StoreMessage::read_whole(c.ctx, nid, std::move(parts)));
    if (!message) return std::unexpected(ContentError::refused("message is not a property context"));
    KV_TRY_ASSIGN(const PropertyValues values, message->read_values());
    if (entry.bid_sub != 0) path.push_back(entry.bid_sub);
    // The result is held rather than returned at once, so that the path is popped on failure too.
    // Popping leaves only enclosing messages on it, so the same message attached twice side by
    // side is not mistaken for a loop.
    auto written = write_content_fingerprint(c, *message, values, record, depth, path);
    if (entry.bid_sub != 0) path.pop_back();
    return written;
}

ContentStatus write_attachments(const FingerprintContext& c, const StoreMessage& message, DuplicateKey& key,
                                uint32_t depth, std::vector<BlockId>& path) {
    std::vector<DuplicateKey> records;
    for (const SubnodeEntry& entry : message.subnodes()) {
        // The low five bits of a NID are its type: 0x8025 & 0x1F is 0x05, an attachment. Other
        // subnodes, such as the recipient table, are passed over.
        if ((entry.nid & 0x1F) != nid::kTypeAttachment) continue;
        DuplicateKey record;
        KV_TRY(write_attachment(c, entry, record, depth, path));
        records.push_back(std::move(record));
    }
    write_record_list(key, "attachments", "attachment", records);
    return {};
}

// Yields nothing when the class is missing or is not text; the caller then uses the exact key.
std::optional<std::string> message_class_of(const PropertyValues& values) {
    const PropertyValues::Value* p = values.find(kPidTagMessageClass);
    if (p == nullptr) return std::nullopt;
    if (p->prop_type == kPtUnicode) return decode_utf16le_lossy(values.bytes(*p));
    if (p->prop_type == kPtString8) return decode_utf8_lossy(values.bytes(*p));
    return std::nullopt;
}

// The exact stream is the message digest's, whose failures are those of
// reading the message and its refusals of content it cannot take; it writes
// nothing, so no writer failure can come of it.
ContentError content_error_of(WriterError error) {
    // A format error passes through unchanged and a refusal keeps its text; anything else breaks
    // the assumption above and is thrown.
    if (const FormatError* format = error.format()) return *format;
    if (const CopyFailure* refused = error.copy_failure()) return ContentError::refused(refused->text);
    throw InternalFault("the message digest failed as a writer: " + error.to_string());
}

ContentStatus write_exact_key(const FingerprintContext& c, NodeId nid, DuplicateKey& key) {
    KeySink sink(key);
    auto written = write_message_digest(c.ctx, nid, c.name_index, sink);
    if (!written) return std::unexpected(content_error_of(std::move(written).error()));
    return {};
}

// The exact key with the message node shown to `seen` first, opened over a
// copy of the parts the digest reads, so that its blocks are read once. When
// the parts cannot be read, the digest reads them itself and meets the
// failure in its own words.
ContentStatus write_exact_key_seen(const FingerprintContext& c, NodeId nid, DuplicateKey& key, const MessageSeen& seen) {
    const NodeEntry* entry = find_node(c.ctx.file, nid);
    // The digest looks the node up itself, so a missing node is reported there in the same way as
    // without `seen`.
    if (entry == nullptr) return write_exact_key(c, nid, key);
    auto parts = read_node_parts(c.ctx.file, entry->bid_data, entry->bid_sub);
    if (!parts) return write_exact_key(c, nid, key);
    {
        // Built from copies of the blocks and subnodes, because the originals are moved into the
        // digest below.
        auto opened = StoreMessage::read_whole(c.ctx, nid, NodeParts{parts->blocks, parts->subnodes});
        // A message that does not open is not shown and raises no error here, so a caller cannot
        // rely on `seen` having been called.
        if (opened && *opened) seen(**opened);
    }
    KeySink sink(key);
    auto written = write_message_digest(c.ctx, nid, std::move(*parts), c.name_index, sink);
    if (!written) return std::unexpected(content_error_of(std::move(written).error()));
    return {};
}

}  // namespace

FingerprintContext::FingerprintContext(const ReadContext& read, const NameToIdMap& n)
    : ctx(read), names(n), name_index(n), keywords_id(find_keywords_property_id(n)) {}

void append_key_bytes(DuplicateKey& key, std::span<const uint8_t> bytes) {
    key.insert(key.end(), bytes.begin(), bytes.end());
}

// An empty span is a present field of length 0; only nullopt is written as absent. No type is
// recorded, unlike in a property field.
void write_fingerprint_text(DuplicateKey& key, std::string_view name, std::optional<std::span<const uint8_t>> value) {
    if (write_field_head(key, name, value.has_value(), value ? value->size() : 0)) append_key_bytes(key, *value);
}

void write_fingerprint_property(DuplicateKey& key, std::string_view name, const LogicalProperty* property) {
    if (property == nullptr) return write_fingerprint_property_bytes(key, name, std::nullopt, {});
    write_fingerprint_property_bytes(key, name, property->prop_type, property->value);
}

void write_fingerprint_property(DuplicateKey& key, std::string_view name, const PropertyValues& values,
                                const PropertyValues::Value* value) {
    if (value == nullptr) return write_fingerprint_property_bytes(key, name, std::nullopt, {});
    write_fingerprint_property_bytes(key, name, value->prop_type, values.bytes(*value));
}

bool is_content_keyed_class(std::string_view message_class) {
    for (std::string_view base : {std::string_view("IPM.Note"), std::string_view("IPM.Post")}) {
        // Taken afresh for each base, since the report prefix is cut off below. "IPM.Note.SMIME"
        // passes because a dot follows the base, "IPM.Notebook" fails on the "b", and
        // "REPORT.IPM.Note.NDR" passes once its first 7 characters are gone.
        std::string_view rest = message_class;
        if (ascii_istarts_with(rest, "REPORT.")) {
            rest.remove_prefix(7);
            // A report names the class it reports on, then its own kind.
            if (ascii_istarts_with(rest, base) && rest.size() > base.size() && rest[base.size()] == '.') return true;
            continue;
        }
        if (!ascii_istarts_with(rest, base)) continue;
        // The base alone is enough here, while a report needs a further part after it: "IPM.Note"
        // passes, "REPORT.IPM.Note" does not.
        if (rest.size() == base.size() || rest[base.size()] == '.') return true;
    }
    return false;
}

std::optional<uint16_t> find_keywords_property_id(const NameToIdMap& names) {
    for (const NamedPropertyEntry& entry : names.entries) {
        // Indexes 0 and 1 are not the public strings set and 2 stands for it directly; from 3 on
        // the index points into the GUID list, so 4 means guids[1]. An index past the end of the
        // list is skipped.
        if (entry.guid_index < 2) continue;
        if (entry.guid_index >= 3) {
            const size_t at = entry.guid_index - 3u;
            if (at >= names.guids.size() || names.guids[at] != kPsPublicStrings) continue;
        }
        const std::string* name = std::get_if<std::string>(&entry.name);
        // Entries named by a number hold no string and are passed over. The first match wins, and
        // its property ID counts from 0x8000: index 5 gives 0x8005.
        if (name != nullptr && *name == "Keywords") return static_cast<uint16_t>(0x8000 + entry.property_index);
    }
    return std::nullopt;
}

ContentStatus write_content_fingerprint(const FingerprintContext& c, const StoreMessage& message,
                                        const PropertyValues& props, DuplicateKey& key, uint32_t depth,
                                        std::vector<BlockId>& path) {
    // Sets this key apart from one that opens with the exact marker.
    write_fingerprint_text(key, "message", std::span<const uint8_t>());
    struct Field {
        std::string_view name;
        uint16_t prop_id;
    };
    // These fields are written in this order whether present or not, so equal keys mean equal
    // fields one by one. A property that is not keyed here or below does not tell two messages
    // apart.
    static constexpr Field kFields[] = {
        {"class", kPidTagMessageClass},           {"subject", kPidTagSubject},
        {"sender name", kPidTagSenderName},       {"sender address", kPidTagSenderEmailAddress},
        {"sent time", kPidTagClientSubmitTime},   {"message id", kPidTagInternetMessageId},
        {"importance", kPidTagImportance},        {"sensitivity", kPidTagSensitivity},
        {"flag status", 0x1090},                  {"rtf body", kPidTagRtfCompressed},
    };
    for (const Field& f : kFields) write_fingerprint_property(key, f.name, props, props.find(f.prop_id));
    // When the name map has no such property, the field is absent, just as for a message without
    // categories.
    write_fingerprint_property(key, "categories", props, c.keywords_id ? props.find(*c.keywords_id) : nullptr);

    const PropertyValues::Value* body = props.find(kPidTagBody);
    // Text bodies are compared as normalised UTF-8 without their type, so a String8 and a Unicode
    // body with the same text match. A body of another type keeps its type and raw bytes.
    if (body != nullptr && (body->prop_type == kPtString8 || body->prop_type == kPtUnicode)) {
        const std::string text = normalized_text(body->prop_type, props.bytes(*body));
        write_fingerprint_text(key, "body", as_bytes(text));
    } else {
        write_fingerprint_property(key, "body", props, body);
    }
    if (const PropertyValues::Value* html = props.find(kPidTagHtml)) {
        // Decoded as UTF-8 whatever the stored type, and the type is not recorded.
        const std::string text = normalize_line_breaks(decode_utf8_lossy(props.bytes(*html)));
        write_fingerprint_text(key, "html", as_bytes(text));
    } else {
        write_fingerprint_text(key, "html", std::nullopt);
    }
    KV_TRY(write_recipients(message, key));
    return write_attachments(c, message, key, depth, path);
}

ContentResult<DuplicateKey> fingerprint_message(const FingerprintContext& c, NodeId nid, DedupMode mode) {
    return fingerprint_message(c, nid, mode, MessageSeen());
}

ContentResult<DuplicateKey> fingerprint_message(const FingerprintContext& c, NodeId nid, DedupMode mode,
                                                const MessageSeen& seen) {
    DuplicateKey key;
    if (mode == DedupMode::exact) {
        // An empty `seen` takes the direct route, which does not open the message separately
        // first.
        KV_TRY(seen ? write_exact_key_seen(c, nid, key, seen) : write_exact_key(c, nid, key));
        return key;
    }
    KV_TRY_ASSIGN(std::optional<StoreMessage> message, StoreMessage::read_whole(c.ctx, nid));
    if (!message) return std::unexpected(ContentError::refused("message is not a property context"));
    // Called before the class is looked at, so a message of any class is shown once it has opened.
    if (seen) seen(*message);
    {
        KV_TRY_ASSIGN(const PropertyValues values, message->read_values());
        // The class decides how the message is compared.
        const std::optional<std::string> message_class = message_class_of(values);
        if (!message_class || !is_content_keyed_class(*message_class)) {
            write_fingerprint_text(key, kExactMarker, std::span<const uint8_t>());
            // The variant without `seen` is used because the message has already been shown above.
            // The stream is appended after the marker.
            KV_TRY(write_exact_key(c, nid, key));
            return key;
        }
        std::vector<BlockId> path;
        // The message's own subnode tree starts the path, so an attached message that leads back
        // to it is refused at the first return.
        if (const BlockId bid_sub = find_node(c.ctx.file, nid)->bid_sub; bid_sub != 0) path.push_back(bid_sub);
        KV_TRY(write_content_fingerprint(c, *message, values, key, 0, path));
    }
    // The block above ends first, so that `values`, read from the message, is gone before the
    // message is given up.
    std::move(*message).keep_blocks();
    return key;
}

ContentResult<DuplicateKey> fingerprint_message(const ReadContext& ctx, NodeId nid, const NameToIdMap& names,
                                                DedupMode mode) {
    // Indexes the name map anew on each call; for many messages, build one context and pass it to
    // the overloads above.
    const FingerprintContext context(ctx, names);
    return fingerprint_message(context, nid, mode);
}

}  // namespace kelvane
