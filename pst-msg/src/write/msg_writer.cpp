/*
 * Turns a MsgMessage into the bytes of a .msg compound file. One CfbWriter collects the storages
 * and streams: the message tree goes in first, the named-property map next, then the time stamps,
 * and finishing the writer yields the bytes. For each object, the value streams are written while
 * its 16-byte property entries gather in a buffer, which becomes the property stream once the last
 * entry is in. Embedded messages repeat the same steps by recursion under their attachment's
 * storage. The first failure ends the work and is returned as a MsgError, with nothing of the
 * half-built file handed out.
 */
#include "kelvane/pst-msg/msg_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-msg/cfb/cfb_times.hpp"
#include "kelvane/pst-msg/cfb/cfb_writer.hpp"
#include "msg_layout.hpp"

namespace kelvane {

using namespace msg;

namespace {

// Every value of a multi-valued string or binary property takes a stream of its own, so this
// bounds the streams one property can create.
constexpr size_t kMaxVariableValues = 65536;
// IDs run from 0x8000, so the last of 0x7FFF properties has index 0x7FFE and ID 0xFFFE, still
// within 16 bits.
constexpr size_t kMaxNamedProperties = 0x7FFF;

MsgResult<void> write_msg_stream(CfbWriter& cfb, const std::string& path, MsgBytes bytes) {
    if (auto r = cfb.create_stream(path, std::move(bytes)); !r) return std::unexpected(msg_error_from_io(r.error()));
    return {};
}

// A value the message owns, written without a copy.
MsgResult<void> write_msg_stream_view(CfbWriter& cfb, const std::string& path, std::span<const uint8_t> bytes) {
    // The span must stay alive for as long as the writer may read it. write_msg holds the message
    // by reference until after finish(), which covers the values passed here.
    if (auto r = cfb.create_stream_view(path, bytes); !r) return std::unexpected(msg_error_from_io(r.error()));
    return {};
}

MsgResult<void> create_storage(CfbWriter& cfb, const std::string& path) {
    if (auto r = cfb.create_storage(path); !r) return std::unexpected(msg_error_from_io(r.error()));
    return {};
}

MsgError wrong_width(uint32_t tag, size_t got, uint32_t width) {
    return MsgError::invalid(fmt::format("property {:08X}: value of {} bytes for a type of {} bytes", tag, got, width));
}

// The value streams of one property, and its 16-byte entry appended to
// `stream`.
MsgResult<void> write_property(CfbWriter& cfb, const std::string& p, const MsgProperty& prop, MsgBytes& stream) {
    const uint32_t tag = prop.tag();
    // The multi-value flag in the type has to agree with the form in which the value is held; each
    // branch below rejects the mismatch before it writes anything.
    const bool multi_type = (prop.type & kPtMultipleFlag) != 0;
    uint32_t field_low = 0, field_high = 0;
    MsgBytes field;  // a fixed-size value, padded below
    if (prop.is_multi_valued()) {
        if (!multi_type)
            return std::unexpected(MsgError::invalid(
                fmt::format("property {:08X}: several values for single-valued type 0x{:04X}", tag, prop.type)));
        const auto& values = prop.multi();
        const uint16_t base = base_type(prop.type);
        // Fixed-width values are joined in one stream with no separators, and the entry holds the
        // total size: three 4-byte values give a 12-byte stream and a field of 12. A single value
        // of the wrong width would shift all those after it, hence the check on each.
        if (const uint32_t width = fixed_element_width(base); width != 0) {
            MsgBytes all;
            for (const MsgBytes& v : values) {
                if (v.size() != width) return std::unexpected(wrong_width(tag, v.size(), width));
                all.insert(all.end(), v.begin(), v.end());
            }
            field_low = static_cast<uint32_t>(all.size());
            KV_TRY(write_msg_stream(cfb, value_stream_name(p, tag), std::move(all)));
        } else {
            if (values.size() > kMaxVariableValues)
                return std::unexpected(MsgError::limit(
                    fmt::format("property {:08X}: {} values (at most {})", tag, values.size(), kMaxVariableValues)));
            // The stream under the plain tag name holds the lengths, 4 bytes per value, or 8 for
            // binary, where a zero word follows each length. Two binary values thus give a 16-byte
            // stream and a field of 16.
            MsgBytes lengths;
            for (size_t i = 0; i < values.size(); ++i) {
                // Copied because strings gain a terminator here, which both the stored value and
                // its length include: a UTF-16 value of 4 bytes is written and counted as 6.
                MsgBytes v = values[i];
                if (base == kPtString8) v.push_back(0);
                if (base == kPtUnicode) v.insert(v.end(), {0, 0});
                append_u32_le(lengths, static_cast<uint32_t>(v.size()));
                if (base == kPtBinary) append_u32_le(lengths, 0);
                KV_TRY(write_msg_stream(cfb, value_stream_name(p, tag, static_cast<uint32_t>(i)), std::move(v)));
            }
            field_low = static_cast<uint32_t>(lengths.size());
            KV_TRY(write_msg_stream(cfb, value_stream_name(p, tag), std::move(lengths)));
        }
    } else {
        const MsgBytes& v = prop.single();
        if (multi_type)
            return std::unexpected(MsgError::invalid(
                fmt::format("property {:08X}: one value for multi-valued type 0x{:04X}", tag, prop.type)));
        if (is_stream_single_type(prop.type)) {
            // Unlike the multi-valued case, the terminator is counted in the entry but not stored:
            // a 3-byte PtString8 value has a 3-byte stream and a field of 4, and a 6-byte
            // PtUnicode value has a field of 8.
            field_low = static_cast<uint32_t>(v.size() + (prop.type == kPtString8 ? 1 : prop.type == kPtUnicode ? 2 : 0));
            KV_TRY(write_msg_stream_view(cfb, value_stream_name(p, tag), v));
        } else if (const uint32_t width = fixed_single_width(prop.type); width != 0) {
            if (v.size() != width) return std::unexpected(wrong_width(tag, v.size(), width));
            field = v;
        } else if (v.size() == 8) {
            // Any other type: the raw value field, as the reader gives it back.
            field = v;
        } else {
            // A value that does not fill the field exactly (a PtypServerId,
            // a type this module does not know) goes to a value stream whole,
            // with its size in the field, as the variable-size types do.
            field_low = static_cast<uint32_t>(v.size());
            KV_TRY(write_msg_stream_view(cfb, value_stream_name(p, tag), v));
        }
    }
    append_u32_le(stream, tag);
    append_u32_le(stream, prop.flags);
    // A non-empty field marks a value kept in the entry itself. A 4-byte value gets four zero
    // bytes after it, so that the entry stays 4 + 4 + 8 = 16 bytes and the next one starts where a
    // reader expects it.
    if (!field.empty()) {
        field.resize(8, 0);
        stream.insert(stream.end(), field.begin(), field.end());
    } else {
        append_u32_le(stream, field_low);
        append_u32_le(stream, field_high);
    }
    return {};
}

// The prefix p must end in a slash, and its storage must already exist. The caller supplies the
// header because its length depends on the kind of object.
MsgResult<void> write_msg_property_stream(CfbWriter& cfb, const std::string& p,
                                          std::span<const MsgProperty* const> properties, MsgBytes header,
                                          bool embedded) {
    MsgBytes stream = std::move(header);
    for (const MsgProperty* prop : properties) KV_TRY(write_property(cfb, p, *prop, stream));
    if (embedded) {
        // This entry stands for the embedded message, whose content is a storage and not a value
        // stream. It is therefore built by hand, in the same 16-byte shape that write_property
        // produces.
        append_u32_le(stream, kEmbeddedMessageTag);
        append_u32_le(stream, 6);
        append_u32_le(stream, 0xFFFFFFFF);
        append_u32_le(stream, 1);
    }
    return write_msg_stream(cfb, std::string(p) + std::string(kPropertiesStream), std::move(stream));
}

// The pointers refer into props, which must not change while they are in use. Passing pointers
// lets attachments hand over a filtered list without copying values.
std::vector<const MsgProperty*> all_of(const std::vector<MsgProperty>& props) {
    std::vector<const MsgProperty*> out;
    out.reserve(props.size());
    for (const MsgProperty& prop : props) out.push_back(&prop);
    return out;
}

MsgResult<void> write_msg_storage(CfbWriter& cfb, const std::string& p, const MsgMessage& message, bool top_level,
                                  uint64_t depth) {
    // The top message has depth 0, so kMaxNestingDepth levels below it are still accepted. The
    // check also bounds the recursion.
    if (depth > kMaxNestingDepth)
        return std::unexpected(
            MsgError::limit(fmt::format("embedded messages nested more than {} deep", kMaxNestingDepth)));
    if (message.recipients.size() > kMaxRecipients || message.attachments.size() > kMaxAttachments)
        return std::unexpected(MsgError::limit(fmt::format("{} recipients and {} attachments (at most {} each)",
                                                           message.recipients.size(), message.attachments.size(),
                                                           kMaxRecipients)));
    // Eight zero bytes, then the next recipient and attachment IDs, then their counts. Storages
    // are numbered from 0 without gaps, so next ID and count are equal: two recipients and one
    // attachment give 2, 1, 2, 1. That makes 24 bytes, which only the top-level message extends
    // with zeros.
    MsgBytes header(8, 0);
    const auto recipients = static_cast<uint32_t>(message.recipients.size());
    const auto attachments = static_cast<uint32_t>(message.attachments.size());
    for (uint32_t v : {recipients, attachments, recipients, attachments}) append_u32_le(header, v);
    if (top_level) header.resize(kTopHeaderSize, 0);
    KV_TRY(write_msg_property_stream(cfb, p, all_of(message.properties), std::move(header), false));

    for (uint32_t n = 0; n < recipients; ++n) {
        const std::string r = fmt::format("{}{}{:08X}", p, kRecipientPrefix, n);
        // The storage has to come before its streams, since the writer refuses an entry whose
        // parent does not exist.
        KV_TRY(create_storage(cfb, r));
        KV_TRY(write_msg_property_stream(cfb, r + "/", all_of(message.recipients[n].properties),
                                         MsgBytes(kSubobjectHeaderSize, 0), false));
    }
    for (uint32_t n = 0; n < attachments; ++n) {
        const MsgAttachment& att = message.attachments[n];
        const std::string a = fmt::format("{}{}{:08X}", p, kAttachmentPrefix, n);
        KV_TRY(create_storage(cfb, a));
        std::vector<const MsgProperty*> props;
        // Only the object-typed form of the data property is left out; the same ID with another
        // type, such as binary, is written as usual.
        for (const MsgProperty& prop : att.properties)
            if (!(prop.id == kPidTagAttachDataBinary && prop.type == kPtObject)) props.push_back(&prop);
        const bool embedded = att.embedded != nullptr;
        KV_TRY(write_msg_property_stream(cfb, a + "/", props, MsgBytes(kSubobjectHeaderSize, 0), embedded));
        if (embedded) {
            const std::string e = value_stream_name(a + "/", kEmbeddedMessageTag);
            KV_TRY(create_storage(cfb, e));
            // The embedded message goes into a storage named like the value stream of its tag, and
            // gets the shorter header because it is not top level.
            KV_TRY(write_msg_storage(cfb, e + "/", *att.embedded, false, depth + 1));
        }
    }
    return {};
}

// The named-property map under /__nameid_version1.0 ([MS-OXMSG] 2.2.3).
MsgResult<void> write_name_map(CfbWriter& cfb, const std::map<uint16_t, MsgNamedProperty>& named) {
    if (named.size() > kMaxNamedProperties)
        return std::unexpected(MsgError::limit(
            fmt::format("{} named properties (at most {})", named.size(), kMaxNamedProperties)));
    std::vector<PropertySetGuid> guids;
    MsgBytes entries, strings;
    std::map<uint32_t, MsgBytes> buckets;
    uint32_t m = 0;
    for (const auto& [id, prop] : named) {
        // The map iterates in ascending ID order, so comparing with the running index finds any
        // gap: 0x8000 followed by 0x8002 fails at index 1. Consecutive IDs matter because an
        // entry's position stands for its ID.
        if (id != kFirstNamedId + m)
            return std::unexpected(MsgError::invalid(
                fmt::format("named property IDs must be consecutive from 0x8000 (found 0x{:04X} at {})", id, m)));
        uint32_t guid_index = 0;
        if (prop.guid == kPsMapi) {
            guid_index = kGuidIndexPsMapi;
        } else if (prop.guid == kPsPublicStrings) {
            guid_index = kGuidIndexPublicStrings;
        } else {
            auto it = std::find(guids.begin(), guids.end(), prop.guid);
            // For a property set not seen before, the distance to end() equals the position that
            // push_back is about to fill. The index must be taken first, as push_back may
            // invalidate the iterator.
            guid_index = kFirstStoredGuidIndex + static_cast<uint32_t>(it - guids.begin());
            if (it == guids.end()) guids.push_back(prop.guid);
            // The index has 15 bits between the kind bit and the property index; a larger one
            // would spill into the upper half of the word.
            if (guid_index > 0x7FFF)
                return std::unexpected(MsgError::limit(fmt::format(
                    "named property 0x{:04X}: property set index {} (at most {})", id, guid_index, 0x7FFF)));
        }
        uint32_t kind = 0, hash = 0, name_field = 0;
        if (const auto* number = std::get_if<uint32_t>(&prop.name)) {
            hash = name_field = *number;
        } else {
            auto units = encode_utf16le(std::get<std::string>(prop.name));
            if (!units)
                return std::unexpected(
                    MsgError::invalid(fmt::format("named property 0x{:04X}: name is not valid UTF-8", id)));
            kind = 1;
            // The offset is taken before the name is appended. Each name is a byte length, the
            // UTF-16 units and zero padding to a multiple of 4: a three-letter name takes 4 + 6 =
            // 10 bytes, padded to 12.
            name_field = static_cast<uint32_t>(strings.size());
            append_u32_le(strings, static_cast<uint32_t>(units->size()));
            strings.insert(strings.end(), units->begin(), units->end());
            strings.resize((strings.size() + 3) / 4 * 4, 0);
            // The CRC-32 of [MS-PST] 5.3 (from 0, no final complement), the
            // hash Outlook's own files carry in their bucket streams.
            hash = update_crc32(0, *units);
        }
        // Property index 2 with set index 3 and a string name (kind 1) gives 0x20000 + 6 + 1 =
        // 0x00020007.
        const uint32_t index_and_kind = (m << 16) + (guid_index << 1) + kind;
        append_u32_le(entries, name_field);
        append_u32_le(entries, index_and_kind);
        // A bucket record differs from an entry record only in its first word: the hash where the
        // entry stream has the string offset. For numeric names both are the number itself.
        MsgBytes& bucket = buckets[(hash ^ ((guid_index << 1) + kind)) % kNameIdBuckets];
        append_u32_le(bucket, hash);
        append_u32_le(bucket, index_and_kind);
        ++m;
    }
    const std::string storage(kNameIdStorage);
    // The storage and its three main streams are created even without named properties, whereas a
    // bucket stream exists only if some property hashed into it.
    KV_TRY(create_storage(cfb, storage));
    MsgBytes guid_stream;
    for (const auto& g : guids) guid_stream.insert(guid_stream.end(), g.begin(), g.end());
    const std::string p = storage + "/";
    KV_TRY(write_msg_stream(cfb, value_stream_name(p, kNameIdGuidStreamTag), std::move(guid_stream)));
    KV_TRY(write_msg_stream(cfb, value_stream_name(p, kNameIdEntryStreamTag), std::move(entries)));
    KV_TRY(write_msg_stream(cfb, value_stream_name(p, kNameIdStringStreamTag), std::move(strings)));
    for (auto& [k, bytes] : buckets)
        KV_TRY(write_msg_stream(cfb, value_stream_name(p, bucket_stream_tag(k)), std::move(bytes)));
    return {};
}

}  // namespace

MsgResult<std::vector<uint8_t>> write_msg(const MsgMessage& message) {
    CfbWriter cfb;
    KV_TRY(write_msg_storage(cfb, "/", message, true, 0));
    KV_TRY(write_name_map(cfb, message.named_properties));
    // Every storage gets the fixed 1970 stamp; the root only as its
    // modification time, since [MS-CFB] 2.6.3 wants the root's creation time
    // zero.
    for (const CfbWalkEntry& entry : cfb.walk()) {
        if (!entry.is_storage) continue;
        const uint64_t creation = entry.path == "/" ? 0 : kFiletimeUnixEpoch;
        if (auto r = cfb.set_times(entry.path, creation, kFiletimeUnixEpoch); !r)
            return std::unexpected(msg_error_from_io(r.error()));
    }
    // Finishing consumes the writer, so the time stamps must be set before this.
    auto bytes = std::move(cfb).finish();
    if (!bytes) return std::unexpected(msg_error_from_io(bytes.error()));
    return std::move(*bytes);
}

}  // namespace kelvane
