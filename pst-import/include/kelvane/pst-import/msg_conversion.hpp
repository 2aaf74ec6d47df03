#pragma once
// Outlook .msg files as import inputs: the bytes read with the .msg reader
// and the model turned into the store builder's PlanMessage, with the
// warnings met on the way. Which MAPI property fills which field, how 8-bit
// strings are decoded, which attachments survive and how.
//
// choose_internet_address is the one rule by which the kit picks an Internet
// address from a sender's or recipient's properties; export and the viewer
// apply it to PST messages too.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-msg/msg_error.hpp"
#include "kelvane/pst-msg/msg_model.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// The limits the import reads .msg files under (the reader's own defaults:
// 1 GiB, 200,000 entries, embedded messages 64 deep, so that every file the
// writer makes reads back).
inline constexpr MsgReadLimits kImportMsgLimits{};

struct MsgConversion {
    PlanMessage message;
    std::vector<ImportNote> notes;  // in the order they arose
};

// read_msg under kImportMsgLimits, then convert_msg_message; a reading
// failure is returned unchanged.
[[nodiscard]] MsgResult<MsgConversion> open_msg_input(std::span<const uint8_t> bytes);

// The message as a PlanMessage with its notes. It cannot fail: missing or
// malformed properties give empty or absent fields. The properties of the
// message that reach no field of the store (named properties, and every
// other property the conversion does not read or the store derive) are
// counted in a last note, PST-W114 properties_left_out_text.
[[nodiscard]] MsgConversion convert_msg_message(const MsgMessage& message);

// "{class} message: {left_out} of its {total} properties are not carried
// into the store", followed by " ({named} of them named properties)" when
// some of them are named properties.
[[nodiscard]] std::string properties_left_out_text(std::string_view message_class, uint64_t left_out, uint64_t total,
                                                   uint64_t named);

// The encoding (its Encoding Standard name, as mime::encoding_for_label gives
// it) of a Windows code page, by the import's code-page table; windows-1252
// for an absent code page or one the table does not hold.
[[nodiscard]] std::string_view encoding_for_codepage(std::optional<uint32_t> codepage);

// The text of a single-valued string property found by ID: PT_STRING8 decoded
// in `encoding` (a leading byte-order mark overrides it and is removed),
// PT_UNICODE as UTF-16LE (an odd last byte ignored, unpaired surrogates as
// U+FFFD). Nothing for an absent or multi-valued property, another type, or
// an empty text.
[[nodiscard]] std::optional<std::string> read_msg_string_property(std::string_view encoding,
                                                                  std::span<const MsgProperty> properties,
                                                                  uint16_t property_id);

// One PlanRecipient per recipient, in order: PidTagDisplayName, the address
// by choose_internet_address, and the type from PidTagRecipientType with its
// flag bits masked off (2 Cc, 3 Bcc, anything else To).
[[nodiscard]] std::vector<PlanRecipient> convert_msg_recipients(std::span<const MsgRecipient> recipients,
                                                                std::string_view encoding);

// The SMTP address when there is one; else nothing for the address type EX
// (any ASCII case); else the stored address when it holds an "@".
[[nodiscard]] std::optional<std::string> choose_internet_address(const std::optional<std::string>& address_type,
                                                                 const std::optional<std::string>& address,
                                                                 const std::optional<std::string>& smtp_address);

}  // namespace kelvane
