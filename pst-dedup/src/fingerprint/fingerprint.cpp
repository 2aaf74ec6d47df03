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
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/digest.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"

namespace kelvane {
namespace {

constexpr uint64_t kAbsentCell = ~uint64_t{0};
constexpr std::string_view kExactMarker = "exact";

// The key buffer as a digest sink, so that the exact stream goes straight
// into the key.
class KeySink final : public DigestSink {
public:
    explicit KeySink(DuplicateKey& key) : key_(key) {}
    void write(std::span<const uint8_t> bytes) override { append_key_bytes(key_, bytes); }

private:
    DuplicateKey& key_;
};

void append_u64(DuplicateKey& key, uint64_t v) { append_u64_le(key, v); }

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A text property's value as UTF-8 with normalised line ends.
std::string normalized_text(const LogicalProperty& p) {
    if (p.prop_type == kPtUnicode) return normalize_line_breaks(decode_utf16le_lossy(p.value));
    return normalize_line_breaks(decode_utf8_lossy(p.value));
}

void sort_records(std::vector<DuplicateKey>& records) {
    // Byte-wise, the shorter first on a common prefix: the order of
    // std::vector<uint8_t>'s comparison.
    std::sort(records.begin(), records.end());
}

void write_record_list(DuplicateKey& key, std::string_view list_name, std::string_view item_name,
                       std::vector<DuplicateKey>& records) {
    sort_records(records);
    std::array<uint8_t, 8> count{};
    store_u64_le(count.data(), records.size());
    write_fingerprint_text(key, list_name, std::span<const uint8_t>(count));
    for (const DuplicateKey& r : records) write_fingerprint_text(key, item_name, std::span<const uint8_t>(r));
}

WriterStatus write_recipients(const FingerprintContext& c, const SubnodeMap& subnodes, DuplicateKey& key) {
    std::vector<DuplicateKey> records;
    if (const SubnodeEntry* table_entry = subnodes.find(nid::kRecipientTableSubnode)) {
        KV_TRY_ASSIGN(NodeParts data, read_node_parts(c.file, table_entry->bid_data, table_entry->bid_sub));
        KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(c.file, std::move(data.blocks), data.subnodes, c.limits));
        if (const LogicalTable* table = read.node.table()) {
            static constexpr uint16_t kColumns[] = {kPidTagRecipientType, kPidTagDisplayName, kPidTagEmailAddress,
                                                    kPidTagSmtpAddress};
            std::array<std::optional<size_t>, 4> positions;
            for (size_t k = 0; k < std::size(kColumns); ++k) {
                for (size_t i = 0; i < table->columns.size(); ++i) {
                    if ((table->columns[i] >> 16) == kColumns[k]) {
                        positions[k] = i;
                        break;
                    }
                }
            }
            for (const LogicalRow& row : table->rows) {
                DuplicateKey record;
                for (const std::optional<size_t>& position : positions) {
                    std::optional<std::span<const uint8_t>> cell;
                    if (position && *position < row.cell_count()) cell = row.cell(*position);
                    if (!cell) {
                        append_u64(record, kAbsentCell);
                        continue;
                    }
                    append_u64(record, cell->size());
                    append_key_bytes(record, *cell);
                }
                records.push_back(std::move(record));
            }
        }
    }
    write_record_list(key, "recipients", "recipient", records);
    return {};
}

bool is_embedded_message_method(const LogicalNode::Properties& properties) {
    const LogicalProperty* method = first_property_with_id(properties, kPidTagAttachMethod);
    return method != nullptr && method->prop_type == kPtLong && method->value.size() == 4 &&
           read_u32_le(method->value, 0) == kAttachMethodEmbeddedMessage;
}

WriterStatus write_attachment(const FingerprintContext& c, const SubnodeEntry& entry, DuplicateKey& record,
                              uint32_t depth, std::vector<BlockId>& path) {
    KV_TRY_ASSIGN(NodeParts data, read_node_parts(c.file, entry.bid_data, entry.bid_sub));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(c.file, std::move(data.blocks), data.subnodes, c.limits));
    const LogicalNode::Properties* properties = read.node.properties();
    if (properties == nullptr) {
        return std::unexpected(WriterError::copy(fmt::format("attachment 0x{:x} is not a property context", entry.nid)));
    }
    write_fingerprint_property(record, "long filename", first_property_with_id(*properties, kPidTagAttachLongFilename));
    write_fingerprint_property(record, "filename", first_property_with_id(*properties, kPidTagAttachFilename));
    write_fingerprint_property(record, "mime type", first_property_with_id(*properties, kPidTagAttachMimeTag));
    write_fingerprint_property(record, "method", first_property_with_id(*properties, kPidTagAttachMethod));
    write_fingerprint_property(record, "content id", first_property_with_id(*properties, kPidTagAttachContentId));

    const LogicalProperty* object = first_property_with_id(*properties, kPidTagAttachDataBinary);
    if (object == nullptr || object->prop_type != kPtObject || object->value.size() < 4) {
        write_fingerprint_property(record, "data", object);
        return {};
    }
    const NodeId object_nid = read_u32_le(object->value, 0);
    const SubnodeEntry* object_entry = data.subnodes.find(object_nid);
    if (!is_embedded_message_method(*properties)) {
        // An object that is no attached message (an OLE object, say): its
        // value only names the subnode that holds it, so the subnode's
        // content stands in for it.
        if (object_entry == nullptr) {
            write_fingerprint_property(record, "data", object);
            return {};
        }
        Sha256 state;
        state.begin();
        KV_TRY(hash_raw_node(c.file, state, object_entry->bid_data, object_entry->bid_sub));
        const Sha256Digest digest = state.end();
        LogicalProperty stand_in{std::vector<uint8_t>(digest.begin(), digest.end()), kPidTagAttachDataBinary, kPtObject};
        write_fingerprint_property(record, "data", &stand_in);
        return {};
    }
    if (object_entry == nullptr) {
        return std::unexpected(WriterError(FormatError::bad_value_reference(object_nid, "embedded message subnode missing")));
    }
    if (object_entry->bid_sub != 0 &&
        std::find(path.begin(), path.end(), object_entry->bid_sub) != path.end()) {
        return std::unexpected(
            WriterError::copy(fmt::format("embedded message 0x{:X} contains itself", object_nid)));
    }
    write_fingerprint_text(record, "embedded", std::span<const uint8_t>());
    KV_TRY_ASSIGN(NodeParts embedded, read_node_parts(c.file, object_entry->bid_data, object_entry->bid_sub));
    if (object_entry->bid_sub != 0) path.push_back(object_entry->bid_sub);
    auto written = write_content_fingerprint(c, std::move(embedded.blocks), embedded.subnodes, record, depth + 1, path);
    if (object_entry->bid_sub != 0) path.pop_back();
    return written;
}

WriterStatus write_attachments(const FingerprintContext& c, const SubnodeMap& subnodes, DuplicateKey& key,
                               uint32_t depth, std::vector<BlockId>& path) {
    std::vector<DuplicateKey> records;
    for (const SubnodeEntry& entry : subnodes) {
        if ((entry.nid & 0x1F) != nid::kTypeAttachment) continue;
        DuplicateKey record;
        KV_TRY(write_attachment(c, entry, record, depth, path));
        records.push_back(std::move(record));
    }
    write_record_list(key, "attachments", "attachment", records);
    return {};
}

std::optional<std::string> message_class_of(const LogicalNode::Properties& properties) {
    const LogicalProperty* p = first_property_with_id(properties, kPidTagMessageClass);
    if (p == nullptr) return std::nullopt;
    if (p->prop_type == kPtUnicode) return decode_utf16le_lossy(p->value);
    if (p->prop_type == kPtString8) return decode_utf8_lossy(p->value);
    return std::nullopt;
}

WriterStatus write_exact_key(const FingerprintContext& c, NodeId nid, DuplicateKey& key) {
    KeySink sink(key);
    return write_message_digest(c.file, nid, c.name_index, c.limits, sink);
}

}  // namespace

FingerprintContext::FingerprintContext(const PstFile& f, const NameToIdMap& n, const ReaderLimits& l)
    : file(f), names(n), name_index(n), keywords_id(find_keywords_property_id(n)), limits(l) {}

void append_key_bytes(DuplicateKey& key, std::span<const uint8_t> bytes) {
    key.insert(key.end(), bytes.begin(), bytes.end());
}

void write_fingerprint_text(DuplicateKey& key, std::string_view name, std::optional<std::span<const uint8_t>> value) {
    append_u64(key, name.size());
    append_key_bytes(key, as_bytes(name));
    if (!value) {
        key.push_back(0x00);
        return;
    }
    key.push_back(0x01);
    append_u64(key, value->size());
    append_key_bytes(key, *value);
}

void write_fingerprint_property(DuplicateKey& key, std::string_view name, const LogicalProperty* property) {
    append_u64(key, name.size());
    append_key_bytes(key, as_bytes(name));
    if (property == nullptr) {
        key.push_back(0x00);
        return;
    }
    key.push_back(0x01);
    append_u64(key, 2 + property->value.size());
    append_u16_le(key, property->prop_type);
    append_key_bytes(key, property->value);
}

bool is_content_keyed_class(std::string_view message_class) {
    for (std::string_view base : {std::string_view("IPM.Note"), std::string_view("IPM.Post")}) {
        std::string_view rest = message_class;
        if (ascii_istarts_with(rest, "REPORT.")) {
            rest.remove_prefix(7);
            // A report names the class it reports on, then its own kind.
            if (ascii_istarts_with(rest, base) && rest.size() > base.size() && rest[base.size()] == '.') return true;
            continue;
        }
        if (!ascii_istarts_with(rest, base)) continue;
        if (rest.size() == base.size() || rest[base.size()] == '.') return true;
    }
    return false;
}

std::optional<uint16_t> find_keywords_property_id(const NameToIdMap& names) {
    for (const NamedPropertyEntry& entry : names.entries) {
        if (entry.guid_index < 2) continue;
        if (entry.guid_index >= 3) {
            const size_t at = entry.guid_index - 3u;
            if (at >= names.guids.size() || names.guids[at] != kPsPublicStrings) continue;
        }
        const std::string* name = std::get_if<std::string>(&entry.name);
        if (name != nullptr && *name == "Keywords") return static_cast<uint16_t>(0x8000 + entry.property_index);
    }
    return std::nullopt;
}

WriterStatus write_content_fingerprint(const FingerprintContext& c, std::vector<std::vector<uint8_t>> blocks,
                                       const SubnodeMap& subnodes, DuplicateKey& key, uint32_t depth,
                                       std::vector<BlockId>& path) {
    if (depth > kFingerprintDepthLimit) return std::unexpected(WriterError::copy("embedded messages nested deeper than 16"));
    KV_TRY_ASSIGN(LogicalNodeRead read, read_logical_node_to_copy(c.file, std::move(blocks), subnodes, c.limits));
    const LogicalNode::Properties* properties = read.node.properties();
    if (properties == nullptr) return std::unexpected(WriterError::copy("message is not a property context"));
    const LogicalNode::Properties& props = *properties;

    write_fingerprint_text(key, "message", std::span<const uint8_t>());
    struct Field {
        std::string_view name;
        uint16_t prop_id;
    };
    static constexpr Field kFields[] = {
        {"class", kPidTagMessageClass},           {"subject", kPidTagSubject},
        {"sender name", kPidTagSenderName},       {"sender address", kPidTagSenderEmailAddress},
        {"sent time", kPidTagClientSubmitTime},   {"message id", kPidTagInternetMessageId},
        {"importance", kPidTagImportance},        {"sensitivity", kPidTagSensitivity},
        {"flag status", 0x1090},                  {"rtf body", kPidTagRtfCompressed},
    };
    for (const Field& f : kFields) write_fingerprint_property(key, f.name, first_property_with_id(props, f.prop_id));
    write_fingerprint_property(key, "categories", c.keywords_id ? first_property_with_id(props, *c.keywords_id) : nullptr);

    const LogicalProperty* body = first_property_with_id(props, kPidTagBody);
    if (body != nullptr && (body->prop_type == kPtString8 || body->prop_type == kPtUnicode)) {
        const std::string text = normalized_text(*body);
        write_fingerprint_text(key, "body", as_bytes(text));
    } else {
        write_fingerprint_property(key, "body", body);
    }
    if (const LogicalProperty* html = first_property_with_id(props, kPidTagHtml)) {
        const std::string text = normalize_line_breaks(decode_utf8_lossy(html->value));
        write_fingerprint_text(key, "html", as_bytes(text));
    } else {
        write_fingerprint_text(key, "html", std::nullopt);
    }
    KV_TRY(write_recipients(c, subnodes, key));
    return write_attachments(c, subnodes, key, depth, path);
}

WriterResult<DuplicateKey> fingerprint_message(const FingerprintContext& c, NodeId nid, DedupMode mode) {
    DuplicateKey key;
    if (mode == DedupMode::exact) {
        KV_TRY(write_exact_key(c, nid, key));
        return key;
    }
    const NodeEntry* entry = find_node(c.file, nid);
    if (entry == nullptr) return std::unexpected(WriterError(FormatError::node_not_found(nid, node_label::kMessage)));
    KV_TRY_ASSIGN(NodeParts data, read_node_parts(c.file, entry->bid_data, entry->bid_sub));
    {
        // The class decides how the message is compared; reading the
        // property list once more for it is cheap against the rest.
        KV_TRY_ASSIGN(LogicalNodeRead head,
                      read_logical_node_to_copy(c.file, std::vector<std::vector<uint8_t>>(data.blocks), data.subnodes, c.limits));
        const LogicalNode::Properties* properties = head.node.properties();
        if (properties == nullptr) return std::unexpected(WriterError::copy("message is not a property context"));
        const std::optional<std::string> message_class = message_class_of(*properties);
        if (!message_class || !is_content_keyed_class(*message_class)) {
            write_fingerprint_text(key, kExactMarker, std::span<const uint8_t>());
            KV_TRY(write_exact_key(c, nid, key));
            return key;
        }
    }
    std::vector<BlockId> path;
    if (entry->bid_sub != 0) path.push_back(entry->bid_sub);
    KV_TRY(write_content_fingerprint(c, std::move(data.blocks), data.subnodes, key, 0, path));
    return key;
}

WriterResult<DuplicateKey> fingerprint_message(const PstFile& file, NodeId nid, const NameToIdMap& names,
                                               const ReaderLimits& limits, DedupMode mode) {
    const FingerprintContext context(file, names, limits);
    return fingerprint_message(context, nid, mode);
}

}  // namespace kelvane
