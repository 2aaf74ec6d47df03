#pragma once
// The checks of an output path that the writing operations make before they
// read their sources: whether the path leads to a file the operation reads,
// and whether it names a file at all. Each operation words what they find
// with its own error; the texts they share are here.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"

namespace kelvane {

// The message beside an output path that names no file, and beside the path
// find_existing_output shows for an output that is taken.
inline constexpr std::string_view kNoFileName = "no file name";
inline constexpr std::string_view kOutputExists = "already exists; nothing was written";

// How an output path is resolved to be compared with the canonical path of
// a file the operation reads.
enum class OutputResolution : uint8_t {
    itself,          // the path itself, links resolved; nothing when it does not exist
    through_parent,  // its canonical directory ("." for none) joined with its file name
    itself_else_through_parent,  // the path itself, and where that does not resolve, through its parent
};

// The canonical form of an output path under `how`, or nothing when it does
// not resolve (through the parent: also when the path names no file).
[[nodiscard]] std::optional<std::string> canonical_output_path(const std::string& path, OutputResolution how);

enum class OutputTargetProblem : uint8_t {
    is_source,     // the output resolves to the source
    no_file_name,  // the path names no file (split_new_file_path)
};

// The location of a new output at `path`, in that order of checks:
// is_source when the output's canonical form under `how` equals
// `canonical_source` (empty: the test is passed over), no_file_name when the
// path names no file.
[[nodiscard]] std::expected<OutputLocation, OutputTargetProblem> check_output_target(const std::string& path,
                                                                                    std::string_view canonical_source,
                                                                                    OutputResolution how);

// check_output_target with its problem as the operation's error E, named by
// the output path as text: E::output_is_source(path), or E::io(path,
// kNoFileName).
template <class E>
[[nodiscard]] std::expected<OutputLocation, E> settle_output_target(const std::string& path,
                                                                    std::string_view canonical_source,
                                                                    OutputResolution how) {
    auto checked = check_output_target(path, canonical_source, how);
    if (checked) return std::move(*checked);
    if (checked.error() == OutputTargetProblem::is_source) {
        return std::unexpected(E::output_is_source(decode_utf8_lossy(path)));
    }
    return std::unexpected(E::io(decode_utf8_lossy(path), std::string(kNoFileName)));
}

}  // namespace kelvane
