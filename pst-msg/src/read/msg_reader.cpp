/*
 * Reads the bytes of a .msg file into a MsgMessage. read_msg opens the compound file and hands one
 * ReadContext to the other functions, so the limits on entries, bytes and depth hold for the whole
 * file. read_msg_storage reads a message's own properties, then its recipients and attachments,
 * and calls itself for an embedded message. The named-property map is read last, into the
 * top-level message. Any error ends the whole read, with no partial message returned.
 */
#include "kelvane/pst-msg/msg_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-msg/cfb/cfb_reader.hpp"
#include "msg_layout.hpp"

namespace kelvane {

using namespace msg;

namespace {

constexpr uint64_t kMaxNameIdEntryBytes = 262136;  // 32,767 entries
constexpr uint64_t kMaxVariableValues = 65536;

// Budget shared by reference through the whole read, recursion included. The CfbReader has to
// outlive it.
struct ReadContext {
    const CfbReader& cfb;
    MsgReadLimits limits;
    uint64_t file_size = 0;
    uint64_t entries = 0;     // stream lookups and listed child storages so far
    uint64_t bytes_read = 0;  // stream bytes read so far
};

// Tests before it adds, so exactly max_entries entries pass and the next one fails.
MsgResult<void> count_entry(ReadContext& cx) {
    if (cx.entries + 1 > cx.limits.max_entries)
        return std::unexpected(
            MsgError::limit(fmt::format("more than {} storages and streams", cx.limits.max_entries)));
    ++cx.entries;
    return {};
}

// The bytes of the stream at `path`, or nothing when there is no entry.
MsgResult<std::optional<MsgBytes>> read_msg_stream(ReadContext& cx, const std::string& path) {
    // Counted before the lookup, so a property stream that names many absent streams uses up the
    // budget as well.
    KV_TRY(count_entry(cx));
    const auto id = cx.cfb.find(path);
    if (!id) return std::optional<MsgBytes>();
    if (cx.cfb.is_storage(*id))
        return std::unexpected(MsgError::invalid(fmt::format("{} is a storage, expected a stream", path)));
    const uint64_t size = cx.cfb.stream_size(*id);
    if (size > cx.file_size)
        return std::unexpected(
            MsgError::invalid(fmt::format("{} declares {} bytes in a {}-byte file", path, size, cx.file_size)));
    // No sector serves two streams, so a file read once yields at most its
    // own size; more means the same stream is read again and again.
    if (size > cx.file_size - cx.bytes_read)
        return std::unexpected(
            MsgError::limit(fmt::format("more than {} bytes of streams read (the file's size)", cx.file_size)));
    // Every addition has passed the test above, so bytes_read stays at or below file_size and the
    // subtraction there cannot wrap.
    cx.bytes_read += size;
    auto bytes = cx.cfb.read_stream(*id);
    if (!bytes) return std::unexpected(msg_error_from_io(bytes.error()));
    return std::optional<MsgBytes>(std::move(*bytes));
}

// The names of the child storages of `storage` that begin with `prefix`, in
// byte order.
MsgResult<std::vector<std::string>> list_msg_children(ReadContext& cx, const std::string& storage,
                                                       std::string_view prefix) {
    std::vector<std::string> names;
    if (const auto id = cx.cfb.find(storage)) {
        for (CfbEntryId child : cx.cfb.children(*id)) {
            if (!cx.cfb.is_storage(child)) continue;
            std::string name = cx.cfb.name(child);
            if (name.starts_with(prefix)) names.push_back(std::move(name));
        }
    }
    if (names.size() > kMaxRecipients)
        return std::unexpected(MsgError::limit(
            fmt::format("{} {}* storages in {} (at most {})", names.size(), prefix, storage, kMaxRecipients)));
    for (size_t i = 0; i < names.size(); ++i) KV_TRY(count_entry(cx));
    // Makes the order of recipients and attachments depend on their names and not on the order in
    // which the compound file lists them.
    std::sort(names.begin(), names.end());
    return names;
}

// Skips the header, then takes 16-byte entries: the tag at 0, flags at 4 and an 8-byte value field
// at 8. The tag 0x0037001F splits into id 0x0037 and type 0x001F, and its value lies in the stream
// "__substg1.0_0037001F". Depending on the type, a value comes from the field, from one stream or
// from one stream per element.
MsgResult<std::vector<MsgProperty>> read_msg_property_stream(ReadContext& cx, const std::string& p, size_t header) {
    KV_TRY_ASSIGN(auto stream, read_msg_stream(cx, p + std::string(kPropertiesStream)));
    if (!stream) return std::unexpected(MsgError::invalid(fmt::format("{}: no property stream", p)));
    const MsgBytes& s = *stream;
    // The first test has to come first: with a stream shorter than the header, the subtraction
    // would wrap.
    if (s.size() < header || (s.size() - header) % 16 != 0)
        return std::unexpected(MsgError::invalid(
            fmt::format("{}: property stream of {} bytes after a {}-byte header", p, s.size(), header)));
    auto no_stream = [&](uint32_t tag) {
        return std::unexpected(MsgError::invalid(fmt::format("{}: no stream for {:08X}", p, tag)));
    };
    std::vector<MsgProperty> props;
    for (size_t at = header; at < s.size(); at += 16) {
        const uint32_t tag = read_u32_le(s, at);
        const uint32_t flags = read_u32_le(s, at + 4);
        const auto type = static_cast<uint16_t>(tag & 0xFFFF);
        const std::span<const uint8_t> field(s.data() + at + 8, 8);
        MsgProperty prop;
        prop.id = static_cast<uint16_t>(tag >> 16);
        prop.type = type;
        prop.flags = flags;
        // Object properties are left out of the result; read_msg_storage finds an embedded message
        // through its storage instead.
        if (type == kPtObject) continue;
        if (type & kPtMultipleFlag) {
            const uint16_t base = base_type(type);
            KV_TRY_ASSIGN(auto data, read_msg_stream(cx, value_stream_name(p, tag)));
            if (!data) return no_stream(tag);
            std::vector<MsgBytes> values;
            // Fixed-size elements lie end to end in one stream, so 12 bytes at a width of 4 give
            // three values. An empty stream gives an empty list.
            if (const uint32_t width = fixed_element_width(base); width != 0) {
                if (data->size() % width != 0)
                    return std::unexpected(MsgError::invalid(fmt::format(
                        "{}: {:08X} has {} bytes, not a multiple of {}", p, tag, data->size(), width)));
                for (size_t i = 0; i < data->size(); i += width)
                    values.emplace_back(data->begin() + i, data->begin() + i + width);
            } else {
                // For variable-size elements this stream has one record per value, and only the
                // number of records is used. Each value's length is that of its own stream: 12
                // bytes of 4-byte records mean three values, in the streams ending in -00000000 to
                // -00000002.
                const size_t record = base == kPtBinary ? 8 : 4;
                if (data->size() % record != 0 || data->size() / record > kMaxVariableValues)
                    return std::unexpected(MsgError::invalid(
                        fmt::format("{}: length stream of {:08X} has {} bytes", p, tag, data->size())));
                const auto count = static_cast<uint32_t>(data->size() / record);
                for (uint32_t i = 0; i < count; ++i) {
                    KV_TRY_ASSIGN(auto value, read_msg_stream(cx, value_stream_name(p, tag, i)));
                    if (!value)
                        return std::unexpected(
                            MsgError::invalid(fmt::format("{}: no value {} of {:08X}", p, i, tag)));
                    values.push_back(std::move(*value));
                }
            }
            if (base == kPtString8 || base == kPtUnicode)
                for (MsgBytes& v : values) v = trim_string_value(v, type);
            prop.value = std::move(values);
        } else if (const uint32_t width = fixed_single_width(type); width != 0) {
            // A width of 4 keeps the first four bytes of the field and ignores the rest.
            prop.value = MsgBytes(field.begin(), field.begin() + width);
        } else if (is_stream_single_type(type)) {
            KV_TRY_ASSIGN(auto data, read_msg_stream(cx, value_stream_name(p, tag)));
            if (!data) return no_stream(tag);
            prop.value = type == kPtString8 || type == kPtUnicode ? trim_string_value(*data, type) : std::move(*data);
        } else {
            // Any other type: its value stream when it has one (how the
            // writer keeps values that do not fill the field), else the raw
            // value field.
            KV_TRY_ASSIGN(auto data, read_msg_stream(cx, value_stream_name(p, tag)));
            prop.value = data ? std::move(*data) : MsgBytes(field.begin(), field.end());
        }
        props.push_back(std::move(prop));
    }
    return props;
}

// p ends in "/" and is put in front of stream and storage names as it stands. header differs by
// place: 32 bytes for the top-level message, 24 for an embedded one. depth starts at 0 and grows
// by one per embedded message, which bounds the recursion.
MsgResult<MsgMessage> read_msg_storage(ReadContext& cx, const std::string& p, size_t header, uint64_t depth) {
    // A caller can lower the depth limit but not raise it above kMaxNestingDepth.
    const uint64_t max_depth = std::min(cx.limits.max_depth, kMaxNestingDepth);
    if (depth > max_depth)
        return std::unexpected(MsgError::limit(fmt::format("embedded messages nested more than {} deep", max_depth)));
    MsgMessage message;
    KV_TRY_ASSIGN(message.properties, read_msg_property_stream(cx, p, header));
    // Listing children takes the storage's path without the closing slash. For the root, stripping
    // "/" leaves nothing, so it is put back.
    std::string own = p;
    while (!own.empty() && own.back() == '/') own.pop_back();
    if (own.empty()) own = "/";

    KV_TRY_ASSIGN(const auto recipients, list_msg_children(cx, own, kRecipientPrefix));
    for (const std::string& name : recipients) {
        MsgRecipient r;
        KV_TRY_ASSIGN(r.properties, read_msg_property_stream(cx, fmt::format("{}{}/", p, name), kSubobjectHeaderSize));
        message.recipients.push_back(std::move(r));
    }
    KV_TRY_ASSIGN(const auto attachments, list_msg_children(cx, own, kAttachmentPrefix));
    for (const std::string& name : attachments) {
        const std::string a = fmt::format("{}{}/", p, name);
        MsgAttachment att;
        KV_TRY_ASSIGN(att.properties, read_msg_property_stream(cx, a, kSubobjectHeaderSize));
        const MsgProperty* method = find_msg_property(att.properties, kPidTagAttachMethod);
        // The order matters: single() fails its internal check on a multi-valued property, and the
        // 4-byte read needs a value at least that long.
        if (method && !method->is_multi_valued() && method->single().size() >= 4 &&
            read_u32_le(method->single(), 0) == kAttachMethodEmbeddedMessage) {
            const std::string e = value_stream_name(a, kEmbeddedMessageTag);
            // If the method announces an embedded message but no such storage exists, the
            // attachment is kept with its properties and a null embedded.
            if (const auto id = cx.cfb.find(e); id && cx.cfb.is_storage(*id)) {
                KV_TRY_ASSIGN(auto inner, read_msg_storage(cx, e + "/", kEmbeddedHeaderSize, depth + 1));
                att.embedded = std::make_unique<MsgMessage>(std::move(inner));
            }
        }
        message.attachments.push_back(std::move(att));
    }
    return message;
}

// Reads the map stored below the root. A file without that storage has no named properties, which
// is not an error.
MsgResult<void> read_name_map(ReadContext& cx, MsgMessage& message) {
    const auto storage = cx.cfb.find(kNameIdStorage);
    if (!storage) return {};
    const std::string p = std::string(kNameIdStorage) + "/";
    KV_TRY_ASSIGN(auto guids_read, read_msg_stream(cx, value_stream_name(p, kNameIdGuidStreamTag)));
    KV_TRY_ASSIGN(auto entries_read, read_msg_stream(cx, value_stream_name(p, kNameIdEntryStreamTag)));
    KV_TRY_ASSIGN(auto strings_read, read_msg_stream(cx, value_stream_name(p, kNameIdStringStreamTag)));
    // An absent stream counts as empty, so it leads to an error only when an entry refers into it.
    const MsgBytes guids = guids_read.value_or(MsgBytes());
    const MsgBytes entries = entries_read.value_or(MsgBytes());
    const MsgBytes strings = strings_read.value_or(MsgBytes());
    if (entries.size() % 8 != 0 || entries.size() > kMaxNameIdEntryBytes)
        return std::unexpected(
            MsgError::invalid(fmt::format("named property entry stream of {} bytes", entries.size())));
    for (size_t at = 0; at < entries.size(); at += 8) {
        const uint32_t name_field = read_u32_le(entries, at);
        const uint16_t guid_and_kind = read_u16_le(entries, at + 4);
        const uint16_t index = read_u16_le(entries, at + 6);
        // The low bit tells a string name from a numeric one, and the other 15 bits are the GUID
        // index. A value of 7 means a string name with GUID index 3, the first one kept in the
        // GUID stream.
        const uint64_t guid_index = guid_and_kind >> 1;
        MsgNamedProperty named;
        if (guid_index == 0) {
            return std::unexpected(MsgError::invalid(fmt::format("named property GUID index {}", guid_index)));
        } else if (guid_index == kGuidIndexPsMapi) {
            named.guid = kPsMapi;
        } else if (guid_index == kGuidIndexPublicStrings) {
            named.guid = kPsPublicStrings;
        } else {
            // guid_index is at least 3 here, so neither subtraction wraps. Index 4 needs 32 bytes
            // and copies bytes 16 to 31.
            if (guids.size() < (guid_index - 2) * 16)
                return std::unexpected(
                    MsgError::invalid(fmt::format("named property GUID index {} out of range", guid_index)));
            std::copy_n(guids.begin() + static_cast<std::ptrdiff_t>((guid_index - 3) * 16), 16, named.guid.begin());
        }
        if (guid_and_kind & 1) {
            // Widened to 64 bits so that adding 4 and the length cannot wrap past the range
            // checks.
            const uint64_t offset = name_field;
            if (offset + 4 > strings.size())
                return std::unexpected(MsgError::invalid("named property string offset out of range"));
            // The length is in bytes and does not include its own four.
            const uint64_t length = read_u32_le(strings, offset);
            if (offset + 4 + length > strings.size())
                return std::unexpected(MsgError::invalid("named property string runs past its stream"));
            named.name = decode_utf16le_lossy(std::span<const uint8_t>(strings).subspan(offset + 4, length));
        } else {
            named.name = name_field;
        }
        // Keeps 0x8000 + index within 16 bits: index 5 becomes id 0x8005, and 0x7FFF becomes
        // 0xFFFF.
        if (index >= 0x8000) return std::unexpected(MsgError::invalid(fmt::format("named property index {}", index)));
        // When two entries carry the same index, the later one replaces the earlier.
        message.named_properties.insert_or_assign(static_cast<uint16_t>(kFirstNamedId + index), std::move(named));
    }
    return {};
}

}  // namespace

MsgResult<MsgMessage> read_msg(std::span<const uint8_t> bytes, const MsgReadLimits& limits) {
    if (bytes.size() > limits.max_bytes)
        return std::unexpected(MsgError::limit(fmt::format("{} bytes (at most {})", bytes.size(), limits.max_bytes)));
    auto cfb = CfbReader::open(bytes);
    if (!cfb) return std::unexpected(msg_error_from_io(cfb.error()));
    // The input size becomes file_size, the ceiling on all stream bytes read from here on.
    ReadContext cx{*cfb, limits, bytes.size()};
    KV_TRY_ASSIGN(MsgMessage message, read_msg_storage(cx, "/", kTopHeaderSize, 0));
    KV_TRY(read_name_map(cx, message));
    return message;
}

}  // namespace kelvane
