#pragma once
// The merge operation: two or more PST files into one new store, the first
// usable input being the base. It refuses to replace anything, proves the
// written store (read back, inspected, reconciled with every input, inputs
// and output hashed again) and only then gives it its final name. A dry run
// writes the store into a scratch file in the temporary directory, which
// vanishes when closed, and reconciles it there.
#include <string>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-merge/merge_input.hpp"
#include "kelvane/pst-merge/merge_report.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"

namespace kelvane {

// Path checks (canonical paths: no input twice, the output none of them, the
// output has a file name), every input opened read-only, then merge_inputs.
[[nodiscard]] MergeOutcome run_merge(const std::vector<std::string>& input_paths, const std::string& output_path,
                                     const MergeOptions& options);

// The body of merge and convert over inputs already opened: the output
// refused when it or its partial name exists; every input hashed, refused
// when its content repeats an earlier one's, loaded (or skipped); the store
// built, written and proven (or, in a dry run, written into a scratch file
// and reconciled).
[[nodiscard]] MergeOutcome merge_inputs(std::vector<LabeledInput> inputs, const OutputLocation& output,
                                        const MergeOptions& options);

// The output path of merge and convert as the location of a new file: as
// split_new_file_path, after "." components at its end are dropped.
[[nodiscard]] std::optional<OutputLocation> split_merge_output_path(std::string_view path);

// The result of proving a written output.
struct VerifiedOutput {
    std::string sha256;
    uint64_t size = 0;
    uint64_t messages = 0;
    uint64_t duplicates = 0;
    uint64_t left_out = 0;
};

// The store written under the output's partial name and forced to disk; on a
// failure the partial file is removed. Creation and sync failures are Writer
// errors (PST-X006 when the name exists, else PST-X007 "{path}: {error}").
[[nodiscard]] MergeResult<uint64_t> write_merged_output(const OutputLocation& output, uint8_t crypt_method,
                                                        MergedNodeSource& source);

// Reads the partial file back: hash, inspection, reconciliation, hash again,
// every input unchanged.
[[nodiscard]] MergeResult<VerifiedOutput> verify_merge_output(const OutputLocation& output,
                                                              const MergeOptions& options,
                                                              std::span<const MergeInput> inputs,
                                                              std::span<const std::string> input_hashes,
                                                              std::span<const ReconcileEntry> entries,
                                                              std::span<const LeftOutMessage> left_out = {});

// The writer error of an output file's I/O error: PST-X006 for a name that
// exists, PST-X007 otherwise.
[[nodiscard]] WriterError output_file_error(const std::string& path, const std::error_code& error);

}  // namespace kelvane
