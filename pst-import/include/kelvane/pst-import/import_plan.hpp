#pragma once
// The front half of an import: every input path walked (files and whole
// directory trees, each directory a folder), each file read by its kind
// (.eml, .msg, MBOX), and the ImportPlan built: the folder tree with every
// message to write, and the lists of what was imported and what was skipped.
// Nothing in the walk stops the import: what cannot be used is a skipped
// entry with its code and reason, and the walk goes on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-import/import_file_system.hpp"
#include "kelvane/pst-import/import_message_source.hpp"
#include "kelvane/pst-import/import_progress.hpp"
#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-writer/store/folder_nodes.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// The deepest directory walked, an input being depth 0. A directory's folder
// lies one level below its parent's and an MBOX file's folder one level below
// its directory's, so with this limit every planned folder is within the
// levels a store holds (kMaxPlanFolderLevels) and the store always builds.
inline constexpr uint32_t kImportMaxDirectoryDepth = static_cast<uint32_t>(kMaxPlanFolderLevels) - 2;

// The name of the folder that every store has below its IPM subtree, and the
// name a planned top folder of that name is given instead.
inline constexpr std::string_view kStoreDeletedItemsName = "Deleted Items";

// What one walk works with: the file system and the lists it fills.
struct ImportWalkContext {
    ImportFileSystem& fs;
    ImportDetails& lists;
    ImportKeeping keeping{};  // by default every message is held in its folder
    ImportReadProgress* progress = nullptr;  // advanced by every input file read, when reported
};

// The bytes of the input files the walk reads, by its rules (links and
// directories nested too deep left out, files by their kind: .eml, .msg,
// MBOX files and files without an extension), as the file system gives
// their sizes now: the total of the reading stage's progress.
[[nodiscard]] uint64_t count_import_input_bytes(ImportFileSystem& fs, const std::vector<std::filesystem::path>& inputs);

// Walks the inputs in request order into a plan (reporting the reading
// stage, "read", when the calling thread's reports reach a sink): loose .eml and .msg files
// of the top level go to a folder "Imported" (after every input's folder,
// and only when it holds a message); folders of the same name merge; a top
// folder named "Deleted Items" is renamed (rename_deleted_items_folder);
// every message gets the import time. The store name, record key and crypt
// method come from the options.
[[nodiscard]] ImportPlan gather_import_plan(ImportFileSystem& fs, const std::vector<std::filesystem::path>& inputs,
                                            const ImportOptions& options);
// The same plan, its messages kept as `keeping` says (sourced: the folders'
// messages through their sources, which read `fs` again when asked; `fs`
// must outlive the plan).
[[nodiscard]] ImportPlan gather_import_plan(ImportFileSystem& fs, const std::vector<std::filesystem::path>& inputs,
                                            const ImportOptions& options, const ImportKeeping& keeping);

// One path: a folder for a directory or an MBOX file, nothing for anything
// else. Loose messages go into `default_folder`, whose folder path is
// `parent_folder_path` ("" at the top level).
[[nodiscard]] std::optional<PlanFolder> walk_import_input(ImportWalkContext& context, const std::filesystem::path& path,
                                                          PlanFolder& default_folder,
                                                          std::string_view parent_folder_path, uint32_t depth);

// One .msg file read whole (at most the .msg reader's size limit) and
// converted into `folder` with its ImportedEntry; a read or conversion
// failure is a skipped entry (PST-E001, PST-Q001 to PST-Q003).
void import_msg_file(ImportWalkContext& context, const std::filesystem::path& path, PlanFolder& folder,
                     std::string_view folder_path);

// Sets the import time of every message of the tree, every level.
void stamp_import_time(std::vector<PlanFolder>& folders, uint64_t time);

// A top folder named "Deleted Items" would stand beside the store's own
// folder of that name, so the plan could never verify: it is renamed
// "Deleted Items (2)" (or (3), ... when that name is taken by another top
// folder), and the folder paths of its imported entries follow. Returns the
// new name, or nothing when no top folder has that name.
std::optional<std::string> rename_deleted_items_folder(std::vector<PlanFolder>& top_folders, ImportDetails& details);

}  // namespace kelvane
