#pragma once
// The summary of one input or output store of an operation: where the file
// is, its size and SHA-256, whether it could be read completely, the store's
// name, folder tree and top folder (with the messages filed in the IPM
// subtree folder itself), and how many messages and attachments (with their
// bytes) it holds. It never fails: what goes wrong is the summary's error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/messaging/folder_tree.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-report/envelope.hpp"

namespace kelvane {

// Reads the file at `path` strictly and read-only under `limits`. Messages
// are the normal-message nodes (NID type 4) of the node B-tree, listed by a
// folder or not; attachments their subnodes of NID type 5; attachment bytes
// the lengths of their binary PidTagAttachDataBinary values. The file is
// closed before it returns. A run that has just proven the file by its
// SHA-256 (hashed, and hashed again unchanged at its end) hands that digest
// over as `proven_sha256`: the summary shows it instead of hashing the file
// once more.
[[nodiscard]] SourceSummary summarize_source(const std::string& path, const ReaderLimits& limits,
                                             std::string_view proven_sha256 = {});

[[nodiscard]] FolderSummary build_folder_summary(const CheckedFolder& folder);
[[nodiscard]] std::vector<FolderSummary> build_folder_summaries(const std::vector<CheckedFolder>& folders);
// Folders at every depth: each counts one plus its own subfolders.
[[nodiscard]] uint64_t count_folder_summaries(const std::vector<FolderSummary>& folders);

}  // namespace kelvane
