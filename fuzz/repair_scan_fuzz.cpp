// libFuzzer target: opens the input leniently as a file image in memory,
// runs the damage scan over it, builds its report and its recovery
// placement, and, for inputs of at most 1 MiB, the recovery build through
// the merge builder and its write into memory. Any input may be refused; none
// may crash, hang or take memory beyond the reader limits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-repair/place/recovery_plan.hpp"
#include "kelvane/pst-repair/recover/recovery_build.hpp"
#include "kelvane/pst-repair/run/repair_report.hpp"
#include "kelvane/pst-repair/scan/damage_scan.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvane;
    const ReaderLimits limits = standard_reader_limits();
    auto source = std::make_unique<InputSource>(InputSource::memory(std::vector<uint8_t>(data, data + size)));
    auto opened = open_pst_with_problems(PstSource(source->reader()), limits);
    if (!opened) return 0;
    const DamageScan scan = scan_store_damage(ReadContext(opened->file, limits), opened->problems);
    (void)serialize_repair_report(build_repair_report("fuzz", "", scan));
    RecoveryPlan plan = plan_recovery_placement(opened->file, scan);
    (void)serialize_placement(plan.placement);
    if (size > (1u << 20) || scan.refusal) return 0;
    auto inputs = prepare_recovery_build(SalvagedSource{std::move(source), std::move(opened->file)}, scan,
                                         std::move(plan.mailbox), "fuzz (recovered)", {}, limits);
    if (!inputs) return 0;
    auto built = build_merged_store(*inputs, FolderMode::merge, std::string("fuzz (recovered)"), limits, 0);
    if (!built) return 0;
    MergedNodeSource nodes(*built, 0);  // on the fuzzer's thread alone
    (void)write_pst_file<MergeError>(nodes, 1, InMemoryImage{});
    return 0;
}
