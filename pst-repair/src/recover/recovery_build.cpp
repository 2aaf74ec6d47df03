/*
 * Prepares the two inputs from which a merge builds the recovered store, and writes the merged
 * result. An empty store is first built in memory, with the recovery folders the placement added,
 * then opened and read back like any file. It is paired with the salvaged source, whose mailbox is
 * the planned one rather than one loaded from the damaged file. Once a MergedStore exists,
 * write_recovered_store streams its nodes to the output.
 */
#include "kelvane/pst-repair/recover/recovery_build.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-repair/place/recovery_plan.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {

// Finds the added folders by name two levels below the root, so the placement must name them with
// these same constants. Without any, the list is empty.
std::vector<PlanFolder> special_folder_plan_folders(const Mailbox& recovery) {
    std::vector<PlanFolder> out;
    for (const MailboxFolder& ipm : recovery.root_folder.children) {
        for (const MailboxFolder& child : ipm.children) {
            if (child.name != kRecoveredFoldersName && child.name != kRecoveredItemsName) continue;
            PlanFolder folder;
            folder.name = child.name;
            folder.container_class = "IPF.Note";
            out.push_back(std::move(folder));
        }
    }
    return out;
}

WriterResult<std::vector<MergeInput>> prepare_recovery_build(SalvagedSource source, const DamageScan& scan,
                                                             Mailbox recovery, const std::string& store_name,
                                                             const std::array<uint8_t, 16>& seed,
                                                             const ReaderLimits& limits, LoadedSubnodeTrees trees) {
    StorePlan plan;
    plan.name = store_name;
    plan.top_folders = special_folder_plan_folders(recovery);
    plan.record_key = seed;
    plan.crypt_method = 1;
    KV_TRY_ASSIGN(auto image, build_store_image(plan));

    // Held by pointer so that moving it into the input below leaves the source object where it was
    // when its reader was taken.
    auto base_source = std::make_unique<InputSource>(InputSource::memory(std::move(image)));

    auto file = open_pst(PstSource(base_source->reader()), limits);
    if (!file) return std::unexpected(WriterError(std::move(file).error()));
    auto mailbox = load_mailbox(*file);
    if (!mailbox) return std::unexpected(WriterError::copy(mailbox.error().to_string()));
    auto names = read_name_to_id_map_strict(*file);
    if (!names) return std::unexpected(WriterError(std::move(names).error()));
    // Copied out first, because the mailbox is moved away earlier in the same initializer.
    MessageStore store = mailbox->store;  // the store the loader opened
    MergeInput base{kFreshStoreLabel, std::move(base_source), std::move(*file), std::move(*mailbox),
                    std::move(*names), std::move(store), {}, {}};

    MessageStore salvaged_store;
    salvaged_store.display_name = recovery.store_name;
    salvaged_store.ipm_subtree_nid = recovery.ipm_subtree_nid;
    salvaged_store.wastebasket_nid = scan.wastebasket.value_or(0);
    // Read, like the subtree NID above, before the source and the recovery mailbox are moved into
    // the input.
    salvaged_store.crypt_method = source.file.header.crypt_method;
    MergeInput salvaged{kSalvagedLabel, std::move(source.source), std::move(source.file), std::move(recovery),
                        scan.name_map,  std::move(salvaged_store), {},                    std::move(trees)};

    // Filled by push_back, since an initializer list would have to copy the inputs and they own
    // their sources through unique pointers.
    std::vector<MergeInput> inputs;
    inputs.push_back(std::move(base));
    inputs.push_back(std::move(salvaged));
    return inputs;
}

// A writer error passes through unchanged; other merge errors keep only their text.
WriterError merge_error_into_writer_error(const MergeError& error) {
    if (const WriterError* writer = error.writer()) return *writer;
    return WriterError::copy(error.to_string());
}

// The write step is run within this call, while the local node source it reads from is still
// alive.
MergeResult<PartialWritten> write_recovered_store(OutputFile file, uint8_t crypt_method, const MergedStore& store) {
    MergedNodeSource nodes(store);
    return pst_write_step<MergeError>(nodes, crypt_method)(std::move(file));
}

}  // namespace kelvane
