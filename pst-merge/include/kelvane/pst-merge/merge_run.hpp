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
// built, written and proven through write_prove_commit (the written file
// reopened, hashed, inspected, reconciled with every input and hashed again,
// every input unchanged, then committed), or, in a dry run, written into a
// scratch file, hashed and reconciled there.
[[nodiscard]] MergeOutcome merge_inputs(std::vector<LabeledInput> inputs, const OutputLocation& output,
                                        const MergeOptions& options);

// The writer error of an output file's I/O error (io_error_to_writer_error):
// PST-X006 for a name that exists, PST-X007 otherwise.
[[nodiscard]] WriterError output_file_error(const std::string& path, const std::error_code& error);

}  // namespace kelvane
