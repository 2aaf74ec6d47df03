#pragma once
// Duplicate keys: the one byte string per message that decides whether two
// messages are duplicates. Keys are compared whole, byte for byte; their
// SHA-256 only buckets them.
//
// Mode exact: the canonical digest stream of the whole message (the stream
// whose SHA-256 is the message's content digest), written out as bytes.
//
// Mode content: a canonical, length-prefixed stream of what a reader sees of
// a mail message (class, subject, sender, times, identifiers, flags,
// categories, bodies with their line ends normalised, recipients and
// attachments in a canonical order, attached messages recursively). Only
// mail messages are compared this way: IPM.Note and IPM.Post with their
// subclasses, and the reports and receipts on them (REPORT.IPM.Note.*,
// REPORT.IPM.Post.*). Any other class (appointments, contacts, tasks, ...)
// carries much that these fields leave out, so its content key is its exact
// key behind a marker of its own: it equals only another message's exact
// key, and never a mail message's content key.
//
// Every integer of the content stream is u64 little-endian. A text field is
// the field name (length, bytes), then 00 when absent or 01, length and
// value; a property field is a text field whose value is the property's type
// (u16 LE) followed by its value bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/content_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ltp/logical_values.hpp"
#include "kelvane/pst-format/ltp/property_values.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"

namespace kelvane {

enum class DedupMode : uint8_t { exact = 0, content = 1 };

using DuplicateKey = std::vector<uint8_t>;

// Attached messages are followed this deep below the top message (depth 0).
inline constexpr uint32_t kFingerprintDepthLimit = 16;

// What building keys over one store needs, made once per store.
struct FingerprintContext {
    FingerprintContext(const ReadContext& read, const NameToIdMap& n);

    ReadContext ctx;
    const NameToIdMap& names;
    NamedPropertyIndex name_index;
    std::optional<uint16_t> keywords_id;
};

// The key of message `nid`; on failure no partial key is returned. The
// message is read whole through the message model, once: its reading
// failures keep their codes, and what is no message is refused (PST-X008,
// "cannot copy: message is not a property context", "attachment 0x{:x} is
// not a property context", "embedded messages nested deeper than 16",
// "embedded message 0x{:X} contains itself").
[[nodiscard]] ContentResult<DuplicateKey> fingerprint_message(const FingerprintContext& context, NodeId nid,
                                                              DedupMode mode);
// The same, showing `seen` the message node as the key opened it, from the
// blocks the key reads (opened as StoreMessage::read_whole opens it), before
// the key goes on; nothing is shown when it does not open.
using MessageSeen = std::function<void(const StoreMessage&)>;
[[nodiscard]] ContentResult<DuplicateKey> fingerprint_message(const FingerprintContext& context, NodeId nid,
                                                              DedupMode mode, const MessageSeen& seen);
[[nodiscard]] ContentResult<DuplicateKey> fingerprint_message(const ReadContext& ctx, NodeId nid,
                                                              const NameToIdMap& names, DedupMode mode);

// Fields 1 to 16 of one message read whole (its values read, at nesting
// `depth`, which the caller has held to kFingerprintDepthLimit) into `key`.
// `path` holds the subnode BIDs of the attached messages being fingerprinted
// around this one; an attached message met again inside itself fails instead
// of recursing.
[[nodiscard]] ContentStatus write_content_fingerprint(const FingerprintContext& context, const StoreMessage& message,
                                                      const PropertyValues& values, DuplicateKey& key, uint32_t depth,
                                                      std::vector<BlockId>& path);

void append_key_bytes(DuplicateKey& key, std::span<const uint8_t> bytes);
void write_fingerprint_text(DuplicateKey& key, std::string_view name,
                            std::optional<std::span<const uint8_t>> value);
void write_fingerprint_property(DuplicateKey& key, std::string_view name, const LogicalProperty* property);
// The same for a value of a node read whole (null: absent).
void write_fingerprint_property(DuplicateKey& key, std::string_view name, const PropertyValues& values,
                                const PropertyValues::Value* value);

// Whether a message class is compared by content: IPM.Note, IPM.Post, their
// subclasses and REPORT.IPM.Note.* / REPORT.IPM.Post.*, in any letter case.
[[nodiscard]] bool is_content_keyed_class(std::string_view message_class);

// The property ID of the named property "Keywords" of PS_PUBLIC_STRINGS.
[[nodiscard]] std::optional<uint16_t> find_keywords_property_id(const NameToIdMap& names);

}  // namespace kelvane
