#pragma once
// The "split" operation: one PST file into parts that hold its whole folder
// tree and together every message exactly once, plus a manifest, in an output
// directory. Nothing is ever replaced: the run refuses before writing when an
// output or its ".partial" exists, and parts take their final names only once
// every part was written, read back, hashed, inspected and verified against
// the source, and the source was hashed again.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-split/split_manifest.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

struct SplitOptions {
    SplitPolicy policy;
    std::string out_dir;
    std::optional<std::string> name;  // the outputs' base name, sanitized before use
    ReaderLimits limits;
    bool dry_run = false;
};

// The size margins tried in order when the policy limits the part size;
// without a limit the planner runs once with the first.
inline constexpr std::array<uint64_t, 5> kSplitSizeMargins = {104, 115, 130, 160, 200};

// How a run ended when it did not complete: the error that ended it, and,
// when the manifest could not record that error, the manifest's own failure
// beside it (the manifest then says what it said before).
struct SplitFailure {
    SplitError error;
    std::optional<SplitError> manifest_error;
};

// The run's manifest (status planned for a dry run, complete otherwise), or
// how it failed.
using SplitOutcome = std::expected<SplitManifest, SplitFailure>;

[[nodiscard]] SplitOutcome run_split(const std::string& source_path, const SplitOptions& options);

// The default base name: the source path's last component without its last
// extension (a name whose only dot leads it, and "..", are taken whole),
// invalid UTF-8 replaced; "split" when the path names no file.
[[nodiscard]] std::string default_split_base_name(const std::string& source_path);

// "{base}-{label}.pst" for every planned part, in plan order.
[[nodiscard]] std::vector<std::string> part_file_name(std::span<const PlannedPart> parts, std::string_view base_name);

// Writes one part under its ".partial" name from `nodes` and forces it to
// disk; the number of bytes written. On failure the ".partial" file is
// removed: PST-X006 when the file exists, PST-X007 for a creation or sync
// failure, the node source's or the writer's own error otherwise.
[[nodiscard]] SplitResult<uint64_t> write_split_part_file(const std::string& out_dir, const std::string& file_name,
                                                          uint8_t crypt_method, NodeSource<SplitError>& nodes);

}  // namespace kelvane
