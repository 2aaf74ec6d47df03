#pragma once
// The proof that a store written by an import holds exactly what its plan
// describes: the store read back through the reading stack, the planned and
// the written folder trees mapped by path, and every message compared with
// its plan, property by property, recipient address by recipient address and
// attachment by attachment. The first difference ends the comparison and is
// returned as one line of text; success gives the number of messages.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/ltp/logical_node.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// A value as the store holds it: absent, or its bytes.
using CompareValue = std::optional<std::vector<uint8_t>>;

// One planned message: held by its folder, or message `index` of the
// folder's source.
struct ExpectedMessage {
    const PlanMessage* held = nullptr;
    const PlanMessageSource* source = nullptr;
    size_t index = 0;
};

// Folder path ("/Inbox/Sub") to the folder's planned messages, in order (the
// held ones, then the source's).
using PlanFolderMap = std::map<std::string, std::vector<ExpectedMessage>>;
// Folder path to the message NIDs the written folder lists, in order.
using OutputFolderMap = std::map<std::string, std::vector<NodeId>>;

// A message the plan holds only the digests of is compared through its
// digest of compared values (digest_planned_values) against the same digest
// of the written message; on a difference it is loaded again and compared
// value by value, so that the text names the first field that differs.
//
// Opens the store over `source` (a partial file read-only or a memory image),
// loads its mailbox and compares it with the plan's store name and folder
// tree. The plan must outlive the call; the source is only read. With a pool
// (and a source that may be read from several threads), the mailbox is
// loaded and the messages of a folder are compared on it; the answer is the
// same. Reports "verify" with 0 and the plan's messages before the store is
// opened, then with the message's number from 1 as each comparison is taken.
// With `summary`, a store that passed gets its summary there, built over the
// store as the verification opened it, each message's attachments counted
// where its comparison has just read it: the summary summarize_source gives
// of the file, its path and SHA-256 left empty for the caller to fill in.
[[nodiscard]] std::expected<uint64_t, std::string> verify_import(const ImportPlan& plan, PstSource source,
                                                                 const ReaderLimits& limits,
                                                                 OrderedPool* pool = nullptr,
                                                                 SourceSummary* summary = nullptr);

// Every folder of the trees under `parent_path`, top folders first and each
// before its children; a path met again replaces the earlier list.
void map_plan_folders_by_path(const std::vector<PlanFolder>& folders, std::string_view parent_path,
                              PlanFolderMap& map);

// Every folder below `folder` (not the folder itself) under `parent_path`.
void map_output_folders_by_path(const MailboxFolder& folder, std::string_view parent_path, OutputFolderMap& map);

// "{path} message {index + 1}: {error}", with the error's display text.
[[nodiscard]] std::string message_error_text(std::string_view folder_path, uint64_t index, std::string_view error_text);
// "{path} message {index + 1}: {field} differs from what was imported".
[[nodiscard]] std::string message_difference_text(std::string_view folder_path, uint64_t index,
                                                  std::string_view field);

// The 8 little-endian bytes of a FILETIME.
[[nodiscard]] std::vector<uint8_t> filetime_bytes(uint64_t filetime);
// UTF-16LE of each recipient's address, in order.
[[nodiscard]] std::vector<std::vector<uint8_t>> expected_recipient_addresses(const PlanMessage& message);
// For each attachment in order: UTF-16LE of its file name and its data.
[[nodiscard]] std::vector<std::pair<CompareValue, std::vector<uint8_t>>> expected_attachments(
    const PlanMessage& message);

}  // namespace kelvane
