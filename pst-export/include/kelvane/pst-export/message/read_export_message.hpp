#pragma once
// One message of an opened PST or OST converted into an ExportMessage: the
// conversion that every export writer and the viewer's message view share.
//
// Lenient about content, strict about structure: missing or mistyped
// properties leave fields empty (with a note where Internet mail loses
// something), but a message node that cannot be found or read, is not a
// property context, or whose subnode tree, recipient table or attachment
// objects cannot be read fails the whole message, and no partial record is
// returned. The message is read whole through the message model
// (StoreMessage::read_whole, the recipient rows, WholeAttachment), so its
// failures are those of reading its nodes whole, unwrapped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kelvane/pst-export/message/export_message.hpp"
#include "kelvane/pst-format/content_error.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"

namespace kelvane {

// Reads message `nid` with `limits`. Failures: PST-M001 "message node 0x{}
// not found", the reading error of the message, its subnode tree, its
// recipient table or an attachment (its own code), and the refusals
// (PST-X008, "cannot copy: {}") "message 0x{} is not a property context" and
// "heap type 0x{:02X}, expected a property or table context".
// `attachment_nodes`, when given, receives the attachment object (subnode) of
// each entry of the result's attachments, in their order. `opened`, when
// given, is shown the message node once it is opened as a property context,
// before anything else of the message is read (whether the rest then reads
// or not), for a caller that takes something of its own from the same open.
[[nodiscard]] ContentResult<ExportMessage> read_export_message(
    const ReadContext& ctx, uint32_t nid, std::vector<SubnodeEntry>* attachment_nodes = nullptr,
    const std::function<void(const StoreMessage&)>& opened = {});

// One attachment of a message alone, the object read_export_message gave as
// the attachment `position` of its list (attachment_nodes), converted as it
// converts it; no other part of the message is read. An object that is not
// an attachment stored by value is refused (PST-X008).
[[nodiscard]] ContentResult<ExportAttachment> read_export_attachment(const ReadContext& ctx,
                                                                     const SubnodeEntry& attachment, size_t position);

}  // namespace kelvane
