#pragma once
// The two inputs of the merge that recovers a damaged store: a fresh store
// (holding "Recovered folders" and "Recovered items" when the plan needs
// them) as the base, and the damaged source, whose mailbox is the recovery
// plan rather than its own folder tree. And the write of the merged store
// into the output's ".partial" file.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

inline constexpr const char* kFreshStoreLabel = "fresh store";
inline constexpr const char* kSalvagedLabel = "salvaged";

// The damaged source as the run opened it: its bytes and the file read from
// them (the file borrows the source).
struct SalvagedSource {
    std::unique_ptr<InputSource> source;
    PstFile file;
};

// One empty "IPF.Note" folder per child of the plan's IPM node named exactly
// "Recovered folders" or "Recovered items", in order.
[[nodiscard]] std::vector<PlanFolder> special_folder_plan_folders(const Mailbox& recovery);

// The base "fresh store" and the input "salvaged", base first; `trees`, the
// subnode trees of the source's messages as the scan handed them over
// (scan_store_damage), become the salvaged input's.
[[nodiscard]] WriterResult<std::vector<MergeInput>> prepare_recovery_build(
    SalvagedSource source, const DamageScan& scan, Mailbox recovery, const std::string& store_name,
    const std::array<uint8_t, 16>& seed, const ReaderLimits& limits, LoadedSubnodeTrees trees = {});

[[nodiscard]] WriterError merge_error_into_writer_error(const MergeError& error);

// The write step of the recovered file (partial_output.hpp): the store
// written into the new partial file, the writer's failures as merge errors.
[[nodiscard]] MergeResult<PartialWritten> write_recovered_store(OutputFile file, uint8_t crypt_method,
                                                                const MergedStore& store);

}  // namespace kelvane
