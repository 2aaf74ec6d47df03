#pragma once
// The rows of a folder's message list: one summary per message its contents
// table lists, read from the message's own properties (never its bodies,
// recipients or attachments), in row order: dated rows first, later dates
// first, equal dates and undated rows by ascending NID.
//
// The rows of one folder are kept packed: fixed fields in one array, the
// texts back to back in one buffer; the lower-cased texts a query compares
// with are made once, on the first query, and kept beside them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/view/view_error.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"

namespace kelvane {

class OrderedPool;

// One message row as shown.
struct FolderRow {
    std::optional<int64_t> date;  // Unix seconds
    std::string subject;          // without a leading U+0001 marker and the character after it
    std::string from;             // sent-representing name, else sender name, else empty
    uint64_t size = 0;
    uint32_t nid = 0;
    bool read = false;
    bool attachments = false;
    bool damaged = false;  // the message's node could not be opened as a property context

    friend bool operator==(const FolderRow&, const FolderRow&) = default;
};

class FolderRows {
public:
    // Rows are added in any order, then sorted (stably) into row order once.
    void add(const FolderRow& row);
    void sort_into_row_order();

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    FolderRow row(size_t i) const;
    uint32_t nid(size_t i) const { return entries_[i].nid; }

    // True when row i's lower-cased subject, or else its lower-cased sender,
    // contains `query` (already trimmed and lower-cased, not empty).
    // prepare_query_forms must have been called.
    bool matches(size_t i, std::string_view query) const;
    // Makes the lower-cased texts, once.
    void prepare_query_forms();

    // Row order between row i of this list and row j of `other`: true when i
    // comes first.
    bool before(size_t i, const FolderRows& other, size_t j) const;

    // Fixed fields of one row, as packed.
    struct Entry {
        int64_t date = 0;
        uint64_t size = 0;
        uint64_t text_offset = 0;  // subject, then from, in texts_
        uint32_t nid = 0;
        uint32_t subject_len = 0;
        uint32_t from_len = 0;
        uint8_t flags = 0;
    };
    static constexpr uint8_t kHasDate = 1, kRead = 2, kAttachments = 4, kDamaged = 8;

private:
    std::string_view subject(size_t i) const;
    std::string_view from(size_t i) const;

    struct Lowered {
        uint64_t offset = 0;  // lower-cased subject, then from, in lowered_texts_
        uint32_t subject_len = 0;
        uint32_t from_len = 0;
    };
    std::vector<Entry> entries_;
    std::string texts_;
    std::vector<Lowered> lowered_;
    std::string lowered_texts_;
    bool query_forms_ready_ = false;
};

// Reads the rows of a normal folder from its contents table. A table that
// does not exist gives no rows; one that cannot be opened fails with
// CannotOpen "folder 0x{}: {}". Rows whose NID is not a normal message are
// left out; a message that cannot be opened is a damaged row. With a pool of
// workers (and a byte source that allows concurrent reads), the messages are
// read on its workers; the rows, the progress reports and everything the
// file remembers come out the same as without.
[[nodiscard]] std::expected<FolderRows, ViewError> load_folder_rows(const ReadContext& ctx, uint32_t folder);

// The summary of one message of the file.
[[nodiscard]] FolderRow read_folder_row(const PstFile& file, uint32_t nid);

}  // namespace kelvane
