#pragma once
// The in-memory model of an Outlook message file ([MS-OXMSG]): what
// write_msg takes and read_msg gives back.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/catalog/guids.hpp"

namespace kelvane {

using MsgBytes = std::vector<uint8_t>;

// One property of a message, recipient or attachment. A single value holds
// the bytes as the .msg layout keeps them: fixed-size types exactly their
// little-endian bytes (PT_BOOLEAN one byte); PT_STRING8 the 8-bit bytes and
// PT_UNICODE the UTF-16LE bytes, both without terminator; PT_BINARY and
// PT_CLSID their bytes; any other type the bytes as stored (the 8 bytes of
// the entry's value field, or the value stream's bytes when there is one).
struct MsgProperty {
    std::variant<MsgBytes, std::vector<MsgBytes>> value;
    uint32_t flags = 0;   // copied unchanged between the property stream and the model
    uint16_t id = 0;
    uint16_t type = 0;    // as stored, the multi-value bit 0x1000 included

    bool is_multi_valued() const { return value.index() == 1; }
    // Only for a single value / a list of values (InternalFault otherwise).
    const MsgBytes& single() const;
    const std::vector<MsgBytes>& multi() const;
    uint32_t tag() const { return (uint32_t{id} << 16) | type; }

    static MsgProperty make(uint16_t id, uint16_t type, MsgBytes value, uint32_t flags = 0) {
        return MsgProperty{std::move(value), flags, id, type};
    }
    static MsgProperty make_multi(uint16_t id, uint16_t type, std::vector<MsgBytes> values, uint32_t flags = 0) {
        return MsgProperty{std::move(values), flags, id, type};
    }
    friend bool operator==(const MsgProperty&, const MsgProperty&) = default;
};

struct MsgRecipient {
    std::vector<MsgProperty> properties;
    friend bool operator==(const MsgRecipient&, const MsgRecipient&) = default;
};

struct MsgMessage;

struct MsgAttachment {
    std::vector<MsgProperty> properties;
    // An attached message stored as a sub-storage.
    std::unique_ptr<MsgMessage> embedded;

    MsgAttachment() = default;
    MsgAttachment(const MsgAttachment& other);
    MsgAttachment& operator=(const MsgAttachment& other);
    MsgAttachment(MsgAttachment&&) noexcept = default;
    MsgAttachment& operator=(MsgAttachment&&) noexcept = default;
    ~MsgAttachment();
    friend bool operator==(const MsgAttachment& a, const MsgAttachment& b);
};

// A named property: its property set and either a numeric identifier or a
// string name (UTF-8 text).
struct MsgNamedProperty {
    PropertySetGuid guid{};
    std::variant<uint32_t, std::string> name;
    friend bool operator==(const MsgNamedProperty&, const MsgNamedProperty&) = default;
};

struct MsgMessage {
    std::vector<MsgProperty> properties;
    std::vector<MsgRecipient> recipients;
    std::vector<MsgAttachment> attachments;
    // By property ID (0x8000 and up), top-level message only; an embedded
    // message resolves its named properties through the top-level map.
    std::map<uint16_t, MsgNamedProperty> named_properties;
    friend bool operator==(const MsgMessage&, const MsgMessage&) = default;
};

// The first property of the list with this ID, whatever its type; or null.
const MsgProperty* find_msg_property(std::span<const MsgProperty> properties, uint16_t id);

// A string value without terminators, by the type with the bit 0x1000
// cleared: PT_UNICODE drops trailing zero units while at least two bytes
// remain, then an odd last byte; PT_STRING8 drops every trailing zero byte;
// other types are returned unchanged.
MsgBytes trim_string_value(std::span<const uint8_t> value, uint16_t type);

}  // namespace kelvane
