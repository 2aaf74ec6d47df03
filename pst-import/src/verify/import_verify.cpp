/*
 * Reads a written store back and checks that it holds what the import plan asked for. The folder
 * trees of the plan and the output are flattened into maps keyed by path, the store name and the
 * paths are compared, and then the messages of each folder are compared by position, on a pool
 * where possible. A message held in memory is compared value by value; one kept by an import
 * source is first checked by a digest and loaded again only when that does not match. The first
 * difference ends the check and becomes its error text; otherwise the number of messages is
 * returned.
 */
#include "kelvane/pst-import/import_verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/ltp/property_values.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-import/import_digest.hpp"
#include "kelvane/pst-import/import_message_source.hpp"

namespace kelvane {
namespace {

constexpr uint32_t kRecipientAddressTag = make_property_tag(kPidTagEmailAddress, kPtUnicode);
// Written as map_output_folders_by_path spells it: relative to the IPM subtree, with a leading
// slash.
constexpr std::string_view kDeletedItemsPath = "/Deleted Items";
// What a missing message node is named as: a node read whole, whatever it is.
constexpr const char* kAnyNodeLabel = "node";

// UTF-16LE of a planned text. The store builder refuses a text that is not
// UTF-8, so a plan that was written never reaches the fallback.
std::vector<uint8_t> utf16(std::string_view text) { return encode_utf16le(text).value_or(std::vector<uint8_t>{}); }

// Keeps absent apart from empty: no text gives no value, an empty text gives a value of zero
// bytes, and same_value holds the two to be different.
CompareValue optional_utf16(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return utf16(*text);
}

CompareValue optional_time(const std::optional<uint64_t>& time) {
    if (!time) return std::nullopt;
    return filetime_bytes(*time);
}

// Works for the planned and the written folder map alike, since it reads only the key of each
// entry.
std::string debug_list(const auto& paths) {
    std::string out = "[";
    bool first = true;
    for (const auto& entry : paths) {
        if (!first) out += ", ";
        out += quote_debug_text(entry.first);
        first = false;
    }
    return out + "]";
}

// The result points into `mailbox`, which must outlive it, and is null when no folder carries the
// subtree's NID. The root folder itself may be the match.
const MailboxFolder* find_ipm_subtree(const Mailbox& mailbox) {
    const MailboxFolder& root = mailbox.root_folder;
    if (root.nid == mailbox.ipm_subtree_nid) return &root;
    // Depth first, each folder before its children, children in order.
    std::vector<const MailboxFolder*> work;
    // Children are pushed last to first, because the list is popped from its back and the first
    // child has to come out first.
    for (auto it = root.children.rbegin(); it != root.children.rend(); ++it) work.push_back(&*it);
    while (!work.empty()) {
        const MailboxFolder* f = work.back();
        work.pop_back();
        if (f->nid == mailbox.ipm_subtree_nid) return f;
        for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) work.push_back(&*it);
    }
    return nullptr;
}

// The value of the message's property `id` (absent, or its bytes as
// stored) equals `planned`.
bool same_value(const PropertyValues& values, uint16_t id, const CompareValue& planned) {
    const PropertyValues::Value* v = values.find(id);
    // With either side missing, the two agree only when both are missing.
    if (v == nullptr || !planned) return v == nullptr && !planned;
    const std::span<const uint8_t> bytes = values.bytes(*v);
    // Given both end iterators, std::equal compares the lengths too, so a stored value that is
    // only the beginning of the planned one does not match.
    return std::equal(bytes.begin(), bytes.end(), planned->begin(), planned->end());
}

// The nine compared properties of the message node.
std::optional<std::string> compare_message_properties(const StoreMessage& message, const PlanMessage& planned,
                                                      std::string_view path, uint64_t index) {
    auto values = message.read_values();
    if (!values) return message_error_text(path, index, values.error().to_string());

    struct Field {
        std::string_view name;
        uint16_t id;
        CompareValue planned;
    };
    // An empty planned text body has to be absent from the store, while an empty subject, class or
    // sender address has to be present with zero bytes. The optional fields are expected to be
    // absent exactly when the plan has no value for them.
    const std::array<Field, 9> fields = {{
        {"message class", kPidTagMessageClass, utf16(planned.message_class)},
        {"subject", kPidTagSubject, utf16(planned.subject)},
        {"body", kPidTagBody, planned.text_body.empty() ? CompareValue{} : utf16(planned.text_body)},
        {"sender address", kPidTagSenderEmailAddress, utf16(planned.sender_address)},
        {"sent time", kPidTagClientSubmitTime, optional_time(planned.sent_time)},
        {"delivery time", kPidTagMessageDeliveryTime, optional_time(planned.delivery_time)},
        {"HTML body", kPidTagHtml, planned.html_body},
        {"Message-ID", kPidTagInternetMessageId, optional_utf16(planned.internet_message_id)},
        {"transport headers", kPidTagTransportMessageHeaders, optional_utf16(planned.transport_headers)},
    }};
    // The first field that differs in the order of the table is the one named, even when several
    // differ.
    for (const Field& f : fields) {
        if (!same_value(*values, f.id, f.planned)) return message_difference_text(path, index, f.name);
    }
    return std::nullopt;
}

// Compares one written message with its plan; nothing when they agree.
std::optional<std::string> compare_message(const ReadContext& ctx, NodeId nid, const PlanMessage& planned,
                                           std::string_view path, uint64_t index) {
    // Looked up before the open, so that a missing node is reported under the general label and
    // not as a failure to open a message.
    if (!find_node(ctx.file, nid)) {
        return message_error_text(path, index, FormatError::node_not_found(nid, kAnyNodeLabel).to_string());
    }
    // The node's own content; its attachments are read one at a time later.
    auto message = StoreMessage::open(ctx, nid);
    if (!message) return message_error_text(path, index, message.error().to_string());
    if (auto difference = compare_message_properties(*message, planned, path, index)) return difference;

    std::vector<CompareValue> written_addresses;
    {
        auto table = message->read_subnode(nid::kRecipientTableSubnode);
        if (!table) return table.error().to_string();
        // No recipient table, or a subnode that is not a table, leaves the list empty, which
        // agrees with a plan without recipients.
        if (*table) {
            if (const LogicalTable* t = (*table)->node.table()) written_addresses = first_column_cells(*t, kRecipientAddressTag);
        }
    }
    const std::vector<std::vector<uint8_t>> planned_addresses = expected_recipient_addresses(planned);
    bool same_recipients = written_addresses.size() == planned_addresses.size();
    // Addresses are matched by position, so the same ones in another order differ. An absent cell
    // does not match even an empty planned address.
    for (size_t i = 0; same_recipients && i < planned_addresses.size(); ++i) {
        same_recipients = written_addresses[i] && *written_addresses[i] == planned_addresses[i];
    }
    if (!same_recipients) return message_difference_text(path, index, "recipient list");

    // Attachment by attachment, each decoded and compared before the next.
    const auto planned_attachments = expected_attachments(planned);
    // Index of the planned attachment to compare next. If it is short of the planned count after
    // the loop, the store has too few attachments.
    size_t next = 0;
    bool same_attachments = true;
    for (const NodeId attachment_nid : message->attachment_nids()) {
        auto attachment = message->open_attachment(attachment_nid);
        if (!attachment) return attachment.error().to_string();
        if (!attachment->properties()) return message_difference_text(path, index, "attachment");
        // After a mismatch or a surplus attachment the loop goes on without comparing. The
        // remaining attachments are still opened, so a read error in one of them is returned ahead
        // of the plain difference.
        if (!same_attachments || next == planned_attachments.size()) {
            same_attachments = false;
            continue;
        }
        const auto& [name, data] = planned_attachments[next++];
        const LogicalNode::Properties& a = *attachment->properties();
        const CompareValue written_data = first_value_with_id(a, kPidTagAttachDataBinary);
        // Missing data counts as empty data, but a missing file name does not match an empty one,
        // since the planned name always holds a value.
        if (first_value_with_id(a, kPidTagAttachFilename) != name ||
            written_data.value_or(std::vector<uint8_t>{}) != data) {
            same_attachments = false;
        }
    }
    if (!same_attachments || next != planned_attachments.size()) {
        return message_difference_text(path, index, "attachments (names or bytes)");
    }
    return std::nullopt;
}

// The digest of the compared values of a written message, read in the order
// compare_message reads them; nothing when any read or decoding fails or the
// message is not as compare_message expects it (compare_message then names
// what).
std::optional<Sha256Digest> written_values_digest(const ReadContext& ctx, NodeId nid) {
    if (!find_node(ctx.file, nid)) return std::nullopt;
    auto message = StoreMessage::open(ctx, nid);
    if (!message) return std::nullopt;
    auto values = message->read_values();
    if (!values) return std::nullopt;
    ValueDigest digest;
    // A digest depends on the order in which values are fed to it, so these ids must stay in the
    // order used for the digest that the plan keeps in SourcedMessage::values. Adding or moving
    // one here alone would make the digests differ and send each such message to the slower
    // comparison.
    for (const uint16_t id : {kPidTagMessageClass, kPidTagSubject, kPidTagBody, kPidTagSenderEmailAddress,
                              kPidTagClientSubmitTime, kPidTagMessageDeliveryTime, kPidTagHtml,
                              kPidTagInternetMessageId, kPidTagTransportMessageHeaders}) {
        if (const PropertyValues::Value* v = values->find(id)) {
            digest.value(values->bytes(*v));
        } else {
            // Absence is fed as well, so that a missing value leaves a mark in its place in the
            // sequence.
            digest.absent();
        }
    }
    std::vector<CompareValue> addresses;
    {
        auto table = message->read_subnode(nid::kRecipientTableSubnode);
        if (!table) return std::nullopt;
        if (*table) {
            if (const LogicalTable* t = (*table)->node.table()) addresses = first_column_cells(*t, kRecipientAddressTag);
        }
    }
    // The count goes in ahead of the list, which fixes where the addresses end and the attachments
    // begin.
    digest.count(addresses.size());
    for (const CompareValue& a : addresses) digest.value(a);
    const std::vector<NodeId> attachments = message->attachment_nids();
    digest.count(attachments.size());
    for (const NodeId attachment_nid : attachments) {
        auto attachment = message->open_attachment(attachment_nid);
        if (!attachment || !attachment->properties()) return std::nullopt;
        const LogicalNode::Properties& a = *attachment->properties();
        const LogicalProperty* name = first_property_with_id(a, kPidTagAttachFilename);
        if (name) {
            digest.value(std::span<const uint8_t>(name->value));
        } else {
            digest.absent();
        }
        const LogicalProperty* data = first_property_with_id(a, kPidTagAttachDataBinary);
        // Missing data is fed as an empty value because compare_message treats the two alike; a
        // missing file name, which it tells apart from an empty one, is fed as absent above.
        digest.value(data ? std::span<const uint8_t>(data->value) : std::span<const uint8_t>());
    }
    return digest.end();
}

// Compares one written message with its planned message, whichever way the
// plan keeps it.
std::optional<std::string> compare_expected(const ReadContext& ctx, NodeId nid, const ExpectedMessage& expected,
                                            std::string_view path, uint64_t index) {
    if (expected.held) return compare_message(ctx, nid, *expected.held, path, index);
    // Only this kind of source keeps digests. A source of another type goes straight to the load
    // below and is compared value by value.
    if (const auto* sourced = dynamic_cast<const ImportMessageSource*>(expected.source)) {
        const SourcedMessage& m = sourced->message(expected.index);
        if (m.held) return compare_message(ctx, nid, *m.held, path, index);
        // A match settles the message without reading its input again. Otherwise the message is
        // loaded and compared in full, so that the answer can name the field that differs.
        if (written_values_digest(ctx, nid) == m.values) return std::nullopt;
    }
    auto loaded = expected.source->load(expected.index);
    if (!loaded) return message_error_text(path, index, loaded.error().to_string());
    if (auto difference = compare_message(ctx, nid, *loaded, path, index)) return difference;
    // Equal values, yet not the digest taken when the message was first read.
    return message_difference_text(path, index, "digest of the compared values");
}

}  // namespace

// Lowest byte first, as the property is stored: 0x0102 gives 02 01 and then six zero bytes.
std::vector<uint8_t> filetime_bytes(uint64_t filetime) { return u64_le_bytes(filetime); }

// Keeps the plan's order and gives an empty address an entry of its own, because compare_message
// matches the addresses by position.
std::vector<std::vector<uint8_t>> expected_recipient_addresses(const PlanMessage& message) {
    std::vector<std::vector<uint8_t>> out;
    out.reserve(message.recipients.size());
    for (const PlanRecipient& r : message.recipients) out.push_back(utf16(r.address));
    return out;
}

// The name is optional only so that it compares directly with the value read from the store; here
// it is set even for an empty file name.
std::vector<std::pair<CompareValue, std::vector<uint8_t>>> expected_attachments(const PlanMessage& message) {
    std::vector<std::pair<CompareValue, std::vector<uint8_t>>> out;
    out.reserve(message.attachments.size());
    for (const PlanAttachment& a : message.attachments) out.emplace_back(utf16(a.file_name), a.data);
    return out;
}

// Indexes start at zero but the text counts from one: index 0 in "/Inbox" reads "/Inbox message
// 1".
std::string message_error_text(std::string_view folder_path, uint64_t index, std::string_view error_text) {
    return fmt::format("{} message {}: {}", folder_path, index + 1, error_text);
}

std::string message_difference_text(std::string_view folder_path, uint64_t index, std::string_view field) {
    return fmt::format("{} message {}: {} differs from what was imported", folder_path, index + 1, field);
}

// The map keeps pointers to the planned messages and their sources, so `folders` must outlive it
// and stay unchanged. With an empty parent path a top folder "Inbox" gets the path "/Inbox", and
// its child "Old" gets "/Inbox/Old".
void map_plan_folders_by_path(const std::vector<PlanFolder>& folders, std::string_view parent_path,
                              PlanFolderMap& map) {
    // Pre-order with a work list: each folder before its children.
    std::vector<std::pair<const PlanFolder*, std::string>> work;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        work.emplace_back(&*it, fmt::format("{}/{}", parent_path, it->name));
    }
    while (!work.empty()) {
        // Moved out before the pop destroys the entry and before the pushes below can move the
        // list's storage.
        auto [folder, path] = std::move(work.back());
        work.pop_back();
        const size_t sourced = folder->message_source ? folder->message_source->size() : 0;
        std::vector<ExpectedMessage> messages;
        messages.reserve(folder->messages.size() + sourced);
        // Held messages take the first positions and the source's follow: with 2 held and 3
        // sourced, position 3 is the source's message 1. Since messages are compared by position,
        // this must be the order in which the store was written.
        for (const PlanMessage& m : folder->messages) messages.push_back(ExpectedMessage{&m, nullptr, 0});
        for (size_t i = 0; i < sourced; ++i) messages.push_back(ExpectedMessage{nullptr, folder->message_source.get(), i});
        for (auto it = folder->children.rbegin(); it != folder->children.rend(); ++it) {
            work.emplace_back(&*it, fmt::format("{}/{}", path, it->name));
        }
        // The path is given away only here, after the children's paths have been made from it.
        map[std::move(path)] = std::move(messages);
    }
}

// The starting folder gets no entry, only the folders below it. Called with the IPM subtree, it
// therefore gives paths that line up with those of the plan's top folders.
void map_output_folders_by_path(const MailboxFolder& folder, std::string_view parent_path, OutputFolderMap& map) {
    std::vector<std::pair<const MailboxFolder*, std::string>> work;
    for (auto it = folder.children.rbegin(); it != folder.children.rend(); ++it) {
        work.emplace_back(&*it, fmt::format("{}/{}", parent_path, it->name));
    }
    while (!work.empty()) {
        auto [f, path] = std::move(work.back());
        work.pop_back();
        std::vector<NodeId> nids;
        nids.reserve(f->messages.size());
        for (const MessageSummary& m : f->messages) nids.push_back(m.nid);
        for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) {
            work.emplace_back(&*it, fmt::format("{}/{}", path, it->name));
        }
        map[std::move(path)] = std::move(nids);
    }
}

// The checks go from the whole to its parts, and each relies on the ones before it. Without a
// `pool` the messages are compared on the calling thread; `summary` may be null and is filled only
// when everything agrees.
std::expected<uint64_t, std::string> verify_import(const ImportPlan& plan, PstSource source,
                                                   const ReaderLimits& limits, OrderedPool* pool,
                                                   SourceSummary* summary) {
    PlanFolderMap expected;
    map_plan_folders_by_path(plan.store.top_folders, "", expected);
    uint64_t total = 0;
    for (const auto& [path, planned] : expected) total += planned.size();
    report_progress(kStageVerify, 0, total);  // before the store is opened and loaded
    auto opened = open_pst(std::move(source), limits);
    if (!opened) return std::unexpected(fmt::format("output cannot be opened: {}", opened.error().to_string()));
    const PstFile& file = *opened;
    // Only the messages' NIDs are used: each message is read whole below,
    // and none is read for a summary.
    MailboxLoadOptions load;
    load.keep_subjects = false;
    load.read_summaries = false;
    load.pool = pool;
    auto mailbox = load_mailbox(file, load);
    if (!mailbox) return std::unexpected(fmt::format("output not readable as a store: {}", mailbox.error().to_string()));
    if (mailbox->store_name != plan.store.name) {
        return std::unexpected(fmt::format("store name {}, expected {}", quote_debug_text(mailbox->store_name),
                                           quote_debug_text(plan.store.name)));
    }
    // The plan's top folders are expected directly below this folder; folders of the output
    // outside it are not compared.
    const MailboxFolder* ipm = find_ipm_subtree(*mailbox);
    if (!ipm) return std::unexpected(std::string("IPM subtree missing in the output"));
    OutputFolderMap written;
    map_output_folders_by_path(*ipm, "", written);
    if (const auto deleted = written.find(std::string(kDeletedItemsPath)); deleted != written.end()) {
        // Noted before the erase, which ends the iterator. The folder is taken out so that its
        // presence is no difference, but it must hold no messages. Folders below it stay in the
        // map and are compared like the others.
        const bool empty = deleted->second.empty();
        written.erase(deleted);
        if (!empty) return std::unexpected(std::string("Deleted Items is not empty"));
    }
    // Walking the maps in step needs both to iterate in the same key order. The equal sizes keep
    // `e` from running past its end.
    bool same_paths = written.size() == expected.size();
    auto e = expected.begin();
    for (auto w = written.begin(); same_paths && w != written.end(); ++w, ++e) same_paths = w->first == e->first;
    if (!same_paths) {
        return std::unexpected(fmt::format("folders {}, expected {}", debug_list(written), debug_list(expected)));
    }
    const ReadContext ctx(file, limits);
    MessageAttachmentRecords summary_counts;
    uint64_t count = 0;
    for (const auto& [path, planned] : expected) {
        const std::vector<NodeId>& nids = written.at(path);
        // The counts have to agree before the comparison starts, because one index is used for
        // both lists.
        if (nids.size() != planned.size()) {
            return std::unexpected(fmt::format("{}: {} messages, expected {}", path, nids.size(), planned.size()));
        }
        // The folder's messages compared on the pool, their answers taken in
        // order: the first difference is the one a comparison in order meets.
        std::optional<std::string> difference;
        // The summary's count of a message that compared equal is taken on
        // the thread whose read windows still hold its blocks.
        const auto compare = [&](size_t i) {
            // This may run on several pool threads at once, so the answer goes into a local that
            // hides the outer `difference`, and only `take` changes the outer one and `count`.
            std::optional<std::string> difference = compare_expected(ctx, nids[i], planned[i], path, i);
            if (summary && !difference) {
                // A count that cannot be taken is left out; it does not fail the verification.
                if (auto counted = count_message_attachments(ctx, nids[i])) summary_counts.keep(*counted);
            }
            return difference;
        };
        const auto take = [&](size_t, std::optional<std::string>& answer) {
            // Reported before the answer is looked at, so a message that differs still moves the
            // progress on but is not added to `count`.
            report_progress(kStageVerify, count + 1, total);
            if (answer) {
                difference = std::move(answer);
                return false;
            }
            ++count;
            return true;
        };
        // Comparing in parallel needs a byte source that allows concurrent reads as well as a
        // pool. The plain loop uses the same two lambdas and stops by looking at `difference`
        // instead of the value `take` returns.
        if (pool && file.byte_source.concurrent_reads()) {
            pool->run<std::optional<std::string>>(planned.size(), compare, take);
        } else {
            for (size_t i = 0; i < planned.size() && !difference; ++i) {
                std::optional<std::string> answer = compare(i);
                (void)take(i, answer);
            }
        }
        if (difference) return std::unexpected(std::move(*difference));
    }
    // Reached only when all folders agreed, so a failed verification leaves the caller's summary
    // as it was. When the output is a file, write_prove_and_commit sets the path and digest
    // afterwards.
    if (summary) {
        *summary = summarize_opened_source({}, file.byte_source.len(), {}, ctx, mailbox->store,
                                           std::move(summary_counts));
    }
    // Equal to `total` by now, since each planned message was compared and none differed.
    return count;
}

}  // namespace kelvane
