#pragma once
// Messages of a new store: the message property context with its recipient
// table, attachment objects and attachment table as subnodes, and the row
// that lists the message in its folder's contents table.
#include <cstdint>

#include "kelvane/pst-format/catalog/nids.hpp"
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-writer/ltp/logical_values.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/store/build_context.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// Largest value of PidTagMessageSize and PidTagAttachSize.
inline constexpr uint32_t kMaxStoredSize = 0x7FFFFFFF;

// Subnode NID of attachment object i (0x8025, 0x8045, ...).
constexpr uint32_t attachment_subnode_nid(uint32_t i) { return ((0x401 + i) << 5) | 0x05; }

// One message encoded on its own: its node and its property list, whose
// PidTagMessageSize holds the node's encoded size.
struct EncodedMessage {
    OutputNode node;
    std::vector<LogicalProperty> properties;
};

// The node of message `nid` in folder `folder_nid`, with its recipient
// table, attachment objects and attachment table as subnodes. Two calls with
// the same arguments give the same node.
[[nodiscard]] WriterResult<EncodedMessage> encode_message_node(const PlanMessage& message, const RecordKey& record_key,
                                                              uint32_t nid, uint32_t folder_nid);

// The message's row in its folder's contents table (row ID = the message NID).
LogicalRow build_contents_row(uint32_t message_nid, uint32_t row_version, std::span<const LogicalProperty> properties);

// The recipient table rows, one per recipient in list order; the k-th (from
// 1) has row ID and row version k.
[[nodiscard]] WriterResult<std::vector<LogicalRow>> build_recipient_rows(std::span<const PlanRecipient> recipients);

// The display names of the recipients of `recipient_type`, in list order.
std::vector<std::string> join_recipient_names(std::span<const PlanRecipient> recipients, uint8_t recipient_type);

// The property list of one attachment object, PidTagAttachSize included.
[[nodiscard]] WriterResult<std::vector<LogicalProperty>> make_attachment_properties(const PlanAttachment& attachment);

// The message's property list (PidTagMessageSize 0), without recipients'
// and attachments' own nodes.
[[nodiscard]] WriterResult<std::vector<LogicalProperty>> make_message_properties(const PlanMessage& message,
                                                                   const RecordKey& record_key, uint32_t nid);

}  // namespace kelvane
