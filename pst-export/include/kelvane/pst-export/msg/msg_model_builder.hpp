#pragma once
// The Outlook .msg model ([MS-OXMSG]) of one PST message: the stored
// properties of the message node, its recipient rows and its attachments,
// attached messages converted recursively, as write_msg takes them. The
// properties travel as stored; what changes is fixed: named-property IDs are
// renumbered into the model's own name map, multi-valued values are split
// into their elements, strings lose their terminators, PT_OBJECT values and
// the recipient table's row ID and row version are left out, and
// PidTagStoreSupportMask is added to the message, every attachment and every
// attached message that lacks it.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"
#include "kelvane/pst-msg/msg_model.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

// The deepest attached message converted; the top message has depth 0.
inline constexpr uint32_t kMaxMsgAttachedDepth = 32;
// The flags of every property made here: readable and writable
// ([MS-OXMSG] 2.4.2.1).
inline constexpr uint32_t kMsgModelPropertyFlags = 6;
// PidTagStoreSupportMask with STORE_UNICODE_OK, added where a property list
// lacks it.
inline constexpr uint16_t kPidTagStoreSupportMask = 0x340D;
inline constexpr uint32_t kStoreUnicodeOk = 0x00040000;
// A .msg file's named properties take the IDs 0x8000 to 0xFFFE
// ([MS-OXMSG] 2.2.3.1), so one message holds at most this many.
inline constexpr std::size_t kMaxMsgNamedProperties = 0x7FFF;

// The working state of one message's conversion, shared by every level of
// attached messages.
struct MsgModelConversion {
    MsgModelConversion(const ReadContext& read, const NameToIdMap& names, const NamedPropertyIndex* index = nullptr)
        : ctx(read), source_names(names), source_index(index) {}

    ReadContext ctx;
    const NameToIdMap& source_names;
    // An index over source_names for callers that convert many messages of
    // one store; the lookups give the same answers with or without it.
    const NamedPropertyIndex* source_index = nullptr;
    // Source named-property ID -> .msg ID, filled on first use.
    std::map<uint16_t, uint16_t> id_map;
    // .msg ID -> its name; becomes the model's named properties.
    std::map<uint16_t, MsgNamedProperty> msg_names;
    // Named-property values left out because the source map does not define
    // their ID (every value counts, also repeated ones).
    uint64_t dropped_named_values = 0;
};

struct MsgModel {
    MsgMessage message;
    uint64_t dropped_named_values = 0;
};

// The model of the message `message_nid`. Every failure ends the whole
// message: PST-M001 "message node 0x{:X} not found", reading errors with their
// own codes (PST-L006 "no such subnode" for a value in a missing subnode,
// "attached message subnode missing" for an attached message the attachment
// does not hold), and PST-X008 "cannot copy: ..." for "expected a property
// context", "attached messages nested more than 32 deep", a malformed
// multi-valued value and more named properties than a .msg file can number.
// `index`, when given, must be built over `names`.
[[nodiscard]] WriterResult<MsgModel> build_msg_model(const ReadContext& ctx, const NameToIdMap& names,
                                                     NodeId message_nid, const NamedPropertyIndex* index = nullptr);

// One message node (the top message at depth 0, an attached message at its
// parent's depth + 1) as a model without a name map.
[[nodiscard]] WriterResult<MsgMessage> convert_msg_object(MsgModelConversion& conversion, BlockId bid_data,
                                                          BlockId bid_sub, uint32_t depth);

// The converted properties of a node that must be a property list, with
// PidTagStoreSupportMask appended when it has none.
[[nodiscard]] WriterResult<std::vector<MsgProperty>> convert_msg_property_list(
    MsgModelConversion& conversion, std::vector<std::vector<uint8_t>> blocks, const SubnodeMap& subnodes);

// One property: the model's property, nothing when it is left out (PT_OBJECT,
// a named property the source map does not define), or the failure.
[[nodiscard]] WriterResult<std::optional<MsgProperty>> convert_msg_property(MsgModelConversion& conversion,
                                                                            uint16_t prop_id, uint16_t prop_type,
                                                                            std::span<const uint8_t> value);

}  // namespace kelvane
