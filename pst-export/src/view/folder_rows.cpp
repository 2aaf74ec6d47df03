/*
 * Builds the message list of one folder and keeps it compact for paging, sorting and text search.
 * The folder's contents table gives the row IDs, a row is read for each normal message on the
 * calling thread or through an ordered pool, and FolderRows packs the rows into small entries
 * whose texts lie in one shared string. The list is sorted once, after the last add. Text search
 * needs prepare_query_forms first, and a later add or sort makes those forms stale again.
 */
#include "kelvane/pst-export/view/folder_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kelvane/pst-export/view/query.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/messaging/message_read_ahead.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/messaging/streamed_row_ids.hpp"
#include "kelvane/pst-format/messaging/subject_marker.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"

namespace kelvane {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFiletimeUnixEpochSeconds = 11'644'473'600;

// A FILETIME counts units of 100 ns, so the division drops the fraction of a second before the
// epoch is shifted. 116'444'736'000'000'000 gives 0, and a time before 1970 gives a negative
// result. The largest 64-bit input is about 1.8 * 10^12 after the division, so both casts stay in
// range.
int64_t filetime_to_unix_seconds(uint64_t filetime) {
    return static_cast<int64_t>(filetime / 10'000'000) - static_cast<int64_t>(kFiletimeUnixEpochSeconds);
}

// A property the row reads but the message cannot give (stored with another
// type, an unreadable value) counts as absent.
template <class T>
std::optional<T> absent_on_failure(FormatResult<std::optional<T>> value) {
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The first of delivery, submit and creation time that is a non-zero
// PT_SYSTIME of 8 bytes; a later one is tried also when an earlier one fails.
std::optional<int64_t> read_row_date(const StoreMessage& message) {
    for (const uint16_t prop_id : {kPidTagMessageDeliveryTime, kPidTagClientSubmitTime, kPidTagCreationTime}) {
        if (auto time = absent_on_failure(message.time_value(prop_id))) return filetime_to_unix_seconds(*time);
    }
    return std::nullopt;
}

// Lengths are kept in 32 bits. The check stands ahead of the cast, which would keep just the low
// bits: 4'294'967'297 would become 1.
uint32_t text_length(const std::string& text) {
    internal_check(text.size() <= std::numeric_limits<uint32_t>::max(), "row text longer than 4 GiB");
    return static_cast<uint32_t>(text.size());
}

// Row order: dated rows first, newest to oldest, then the undated ones, with ties going to the
// lower nid. So (200, nid 9), (100, nid 4), (100, nid 7), (undated, nid 1) is in order. Equal
// entries give false both ways, as the standard sort requires.
bool entry_before(const FolderRows::Entry& a, const FolderRows::Entry& b) {
    const bool a_dated = (a.flags & FolderRows::kHasDate) != 0;
    const bool b_dated = (b.flags & FolderRows::kHasDate) != 0;
    if (a_dated != b_dated) return a_dated;
    if (a_dated && a.date != b.date) return a.date > b.date;
    return a.nid < b.nid;
}

// The row keeps its nid, so the message still has a place in the list; without a date it sorts
// behind all dated rows.
FolderRow damaged_row(uint32_t nid) {
    FolderRow row;
    row.nid = nid;
    row.read = true;
    row.damaged = true;
    return row;
}

// A property that cannot be read leaves its field at the default and does not mark the row
// damaged. Workers and the direct read both come through here, so they build rows by the same
// rules.
FolderRow row_of_message(const StoreMessage& message) {
    FolderRow row;
    row.nid = message.nid();
    row.date = read_row_date(message);
    row.subject = strip_subject_marker(absent_on_failure(message.text(kPidTagSubject)).value_or(std::string()));
    // The represented sender's name wins, and the sender's own name is read only when it is
    // absent. A name that is present but empty still counts as found.
    if (auto name = absent_on_failure(message.text(kPidTagSentRepresentingName))) {
        row.from = std::move(*name);
    } else if (auto sender = absent_on_failure(message.text(kPidTagSenderName))) {
        row.from = std::move(*sender);
    }
    // The value is judged as a signed number: 0xFFFFFFFF is -1 and is left out, as 0 is, while
    // 0x7FFFFFFF is the largest size kept.
    if (auto size = absent_on_failure(message.long_value(kPidTagMessageSize)); size && static_cast<int32_t>(*size) > 0) {
        row.size = *size;
    }
    // Missing flags count as 0, so such a message shows as unread and without attachments.
    const uint32_t flags = absent_on_failure(message.long_value(kPidTagMessageFlags)).value_or(0);
    row.read = (flags & kMsgFlagRead) != 0;
    row.attachments = (flags & kMsgFlagHasAttach) != 0;
    return row;
}

// One message's row as a worker leaves it (message_read_ahead.hpp): the
// message read ahead, and its row over the maps read ahead (damaged when the
// property context failed); no row when the calling thread must read the
// message itself.
struct PreparedRow {
    MessageReadAhead ahead;
    std::optional<FolderRow> row;
};

// Runs on a pool worker: failures travel inside the returned value, and the shared rows are left
// to finish_row.
PreparedRow prepare_row(const PstFile& file, uint32_t nid) {
    PreparedRow p{read_message_ahead(file, nid), std::nullopt};
    if (p.ahead.message) {
        p.row = *p.ahead.message ? row_of_message(**p.ahead.message) : damaged_row(nid);
        // The row owns its strings and no longer needs the message, so a slot waiting for its turn
        // does not hold on to it.
        p.ahead.message.reset();
    }
    return p;
}

// The row is added where it lies: its texts are copied into the rows, and
// the worker that fills the slot again frees them.
void finish_row(const PstFile& file, PreparedRow& p, FolderRows& rows) {
    // The worker's row counts only once the read-ahead is proved; if the proof fails, even a
    // finished row gives way to a damaged one. After a node error the proof is not run.
    if (p.ahead.node_error || !prove_message_read_ahead(file, p.ahead)) {
        rows.add(damaged_row(p.ahead.nid));
    } else if (p.row) {
        rows.add(*p.row);
    } else {
        rows.add(read_folder_row(file, p.ahead.nid));
    }
}

}  // namespace

// A message that cannot be opened gives a damaged row instead of an error, so one bad message does
// not stop the folder's load.
FolderRow read_folder_row(const PstFile& file, uint32_t nid) {
    auto opened = StoreMessage::open(file, nid);
    if (!opened) return damaged_row(nid);
    return row_of_message(*opened);
}

std::expected<FolderRows, ViewError> load_folder_rows(const ReadContext& ctx, uint32_t folder) {
    // Only the row IDs, read block by block (on the pool's workers when
    // given), as open_node_table_row_ids would read them.
    auto table = stream_node_table_row_ids(ctx, nid::contents_table(folder));
    if (!table) return std::unexpected(ViewError::cannot_open(fmt::format("folder 0x{:X}: {}", folder, table.error().to_string())));
    FolderRows rows;
    // Success without a table means an empty list, not an error.
    if (!*table) return rows;

    std::vector<uint32_t> messages;
    messages.reserve((*table)->size());
    for (const uint32_t row_id : **table) {
        if (nid::type_of(row_id) == nid::kTypeNormalMessage) messages.push_back(row_id);
    }
    // The wanted IDs are now in messages, so the table's copy is freed before the longer work of
    // reading messages starts.
    table->reset();

    const uint64_t total = messages.size();
    if (ctx.pool == nullptr || ctx.pool->workers() == 0) {
        for (uint64_t i = 0; i < total; ++i) {
            report_progress(kStageView, i + 1, total);
            rows.add(read_folder_row(ctx.file, messages[i]));
        }
    } else {
        // The first callable works from the index and the const file; the second appends to rows
        // without a lock, so its calls must not overlap.
        ctx.pool->run<PreparedRow>(
            messages.size(), [&](std::size_t i) { return prepare_row(ctx.file, messages[i]); },
            [&](std::size_t i, PreparedRow& p) {
                report_progress(kStageView, i + 1, total);
                finish_row(ctx.file, p, rows);
                return true;
            });
    }
    rows.sort_into_row_order();
    return rows;
}

void FolderRows::add(const FolderRow& row) {
    Entry entry;
    entry.nid = row.nid;
    entry.size = row.size;
    // Taken before the texts are appended, as one offset serves both. With 10 bytes in texts_,
    // "Hello" and "Ann" give offset 10 and lengths 5 and 3, so the second text starts at 15.
    entry.text_offset = texts_.size();
    entry.subject_len = text_length(row.subject);
    entry.from_len = text_length(row.from);
    if (row.date) {
        // The flag, not the value, tells whether there is a date: 0 is a real one, 1970-01-01.
        entry.flags |= kHasDate;
        entry.date = *row.date;
    }
    if (row.read) entry.flags |= kRead;
    if (row.attachments) entry.flags |= kAttachments;
    if (row.damaged) entry.flags |= kDamaged;
    texts_ += row.subject;
    texts_ += row.from;
    entries_.push_back(entry);
    query_forms_ready_ = false;
}

// Only the entries move; texts_ can stay as it is because each entry carries its own offset.
void FolderRows::sort_into_row_order() {
    // Rows often arrive in row order already (a contents table sorted by
    // date): checked first, that costs one pass.
    if (!std::is_sorted(entries_.begin(), entries_.end(), entry_before)) {
        std::stable_sort(entries_.begin(), entries_.end(), entry_before);
    }
    // The lower-cased forms are found by row index, so after a reorder they would belong to other
    // rows.
    query_forms_ready_ = false;
}

// The view points into texts_ and may dangle after the next add; row() gives copies that outlast
// it.
std::string_view FolderRows::subject(size_t i) const {
    const Entry& e = entries_[i];
    return std::string_view(texts_).substr(e.text_offset, e.subject_len);
}

std::string_view FolderRows::from(size_t i) const {
    const Entry& e = entries_[i];
    return std::string_view(texts_).substr(e.text_offset + e.subject_len, e.from_len);
}

FolderRow FolderRows::row(size_t i) const {
    const Entry& e = entries_[i];
    FolderRow row;
    if (e.flags & kHasDate) row.date = e.date;
    row.subject = std::string(subject(i));
    row.from = std::string(from(i));
    row.size = e.size;
    row.nid = e.nid;
    row.read = (e.flags & kRead) != 0;
    row.attachments = (e.flags & kAttachments) != 0;
    row.damaged = (e.flags & kDamaged) != 0;
    return row;
}

// The new forms are built in locals and moved in at the end, so an exception on the way leaves the
// members and the flag as they were.
void FolderRows::prepare_query_forms() {
    if (query_forms_ready_) return;
    std::vector<Lowered> lowered;
    std::string texts;
    lowered.reserve(entries_.size());
    texts.reserve(texts_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        Lowered l;
        l.offset = texts.size();
        std::string s = lower_case_full(subject(i));
        std::string f = lower_case_full(from(i));
        // Measured on the lowered text, since lower-casing can change the byte count: U+0130 takes
        // 2 bytes, its full lower case 3.
        l.subject_len = text_length(s);
        l.from_len = text_length(f);
        texts += s;
        texts += f;
        lowered.push_back(l);
    }
    lowered_ = std::move(lowered);
    lowered_texts_ = std::move(texts);
    query_forms_ready_ = true;
}

// The query must already be normalised, as bytes are compared: "INV" is not found in lowered text.
// The two texts are searched apart, so "bc" does not match subject "ab" followed by sender "cd".
bool FolderRows::matches(size_t i, std::string_view query) const {
    internal_check(query_forms_ready_, "query forms of a folder's rows used before they were made");
    const Lowered& l = lowered_[i];
    const std::string_view all(lowered_texts_);
    if (all.substr(l.offset, l.subject_len).find(query) != std::string_view::npos) return true;
    return all.substr(l.offset + l.subject_len, l.from_len).find(query) != std::string_view::npos;
}

// Uses the same rule as the sort, so lists that are each in row order can be merged into one.
bool FolderRows::before(size_t i, const FolderRows& other, size_t j) const {
    return entry_before(entries_[i], other.entries_[j]);
}

}  // namespace kelvane
