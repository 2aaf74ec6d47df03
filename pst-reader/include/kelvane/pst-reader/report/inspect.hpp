#pragma once
// Read-only verification of a PST or OST file: hash it, open it strictly,
// read every block the block B-tree lists (in file order), every node's data
// and subnode trees, check the allocation maps, open the message store with
// its verified folder tree, and sort every problem into a warning or an
// error. It never fails as a call: the report says what was found.
//
// Memory stays small whatever the file holds: blocks and data trees are read
// one block at a time and dropped, and of the failures only the ones that
// can be listed (the lowest BIDs and NIDs, kInspectErrorsKept of each) are
// kept beside their counts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/messaging/folder_tree.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/report/inspect_report.hpp"

namespace kelvane {

// The path form: opens `path` read-only, reports its display text (invalid
// UTF-8 shown as U+FFFD) and closes the file before returning. Its checks
// read the file for themselves beside its hash, so that it takes no longer
// than the hash.
[[nodiscard]] InspectReport inspect_pst(const std::string& path, const ReaderLimits& limits);
// The open-input form: inspects a file the caller opened and keeps open,
// reporting `path_text` unchanged as its path. Its block check takes its
// bytes from the reads of the hash beside it, so the file is read about once
// (for a run that reads it again afterwards).
[[nodiscard]] InspectReport inspect_pst(std::string_view path_text, const InputFile& input, const ReaderLimits& limits);
// The open-input form for a run whose next step after hashing the file is
// its inspection: the report of inspect_pst, and apart from it the SHA-256
// its hash took beside the checks, or the failure of that hash's read as the
// hash gave it (the report is then the unreadable file's).
// Asked to (`keep_maps`), when the checks did not fail, it keeps the header
// and the B-tree maps of their strict open (under the same limits) for the
// run's own open of the same file, which then reads no B-tree page again
// (open_inspected_pst).
struct InspectedMaps {
    PstHeader header;
    NodeMap node_map;
    BlockMap block_map;
    std::vector<uint64_t> btree_page_offsets;
};
struct HashedInspection {
    InspectReport report;
    FormatResult<std::string> digest;
    std::optional<InspectedMaps> maps = std::nullopt;
};
[[nodiscard]] HashedInspection inspect_pst_with_digest(std::string_view path_text, const InputFile& input,
                                                       const ReaderLimits& limits, bool keep_maps = false);
// The file over `source` as open_pst(source, limits) opens it, from the maps
// an inspection of the same bytes under the same limits kept (taken): the
// header and both B-trees as that strict open read them, the subnode-tree
// state empty.
[[nodiscard]] PstFile open_inspected_pst(InspectedMaps maps, PstSource source, const ReaderLimits& limits);
// The open-input form over a file whose SHA-256 the caller took of this
// same open file just before (a run that hashes its input, then inspects
// it): the checks read the file, the hash is not taken again and the report
// shows `sha256`. The run's later second hash still proves the file unchanged.
[[nodiscard]] InspectReport inspect_pst_hashed(std::string_view path_text, const InputFile& input,
                                               std::string sha256, const ReaderLimits& limits);
// The same over a byte source or a memory image the caller keeps (a store
// built in memory, say); size_bytes is the source's length.
[[nodiscard]] InspectReport inspect_pst(std::string_view path_text, const ReadSource& source, const ReaderLimits& limits);
[[nodiscard]] InspectReport inspect_pst(std::string_view path_text, std::span<const uint8_t> image,
                                        const ReaderLimits& limits);

// Counts one error and lists it while fewer than kInspectErrorsKept are listed.
void record_inspect_error(InspectReport& report, const FormatError& error);
// Code and display text of a reading error.
[[nodiscard]] Finding make_format_finding(const FormatError& error);
// One PST-W002 warning "PST-W002: node 0x{NID}: {text}" per problem, in order.
void convert_problems_to_warnings(const std::vector<FolderProblem>& problems, std::vector<Finding>& warnings);
// (folder_count, item_count) over the folders and all their subfolders.
[[nodiscard]] std::pair<uint64_t, uint64_t> count_folders_and_items(const std::vector<CheckedFolder>& folders);
[[nodiscard]] InspectFolder build_inspect_folder(const CheckedFolder& folder);
[[nodiscard]] std::vector<InspectFolder> collect_inspect_folders(const std::vector<CheckedFolder>& folders);

// BID (bit 0x1 cleared) to the block's file offset. It looks into the block
// map's own sorted storage by binary search, so it costs no memory of its
// own; it must not outlive the file.
class BlockIndex {
public:
    explicit BlockIndex(const BlockMap& map) : map_(&map) {}
    [[nodiscard]] std::optional<uint64_t> offset_of(BlockId bid) const;
    [[nodiscard]] size_t size() const { return map_->size(); }

private:
    const BlockMap* map_;
};

[[nodiscard]] BlockIndex collect_block_index(const PstFile& file);

}  // namespace kelvane
