/*
 * Checks a requested output path before anything is written: it must name a file and must not
 * resolve to the source being read.
 */
#include "kelvane/pst-reader/storage/output_target.hpp"

namespace kelvane {

// Outside through_parent, an existing path is resolved directly; otherwise only its directory is
// resolved and the name appended, which also works for a file not yet created.
std::optional<std::string> canonical_output_path(const std::string& path, OutputResolution how) {
    if (how != OutputResolution::through_parent) {
        if (auto own = canonical_path(path)) return std::move(*own);
        if (how == OutputResolution::itself) return std::nullopt;
    }
    const std::optional<OutputLocation> location = split_new_file_path(path);
    if (!location) return std::nullopt;
    auto directory = canonical_path(location->directory.empty() ? std::string(".") : location->directory);
    if (!directory) return std::nullopt;
    return output_final_path(*directory, location->name);
}

std::expected<OutputLocation, OutputTargetProblem> check_output_target(const std::string& path,
                                                                     std::string_view canonical_source,
                                                                     OutputResolution how) {
    // An empty source skips the comparison, and an output that cannot be resolved equals no
    // source.
    if (!canonical_source.empty() && canonical_output_path(path, how) == canonical_source) {
        return std::unexpected(OutputTargetProblem::is_source);
    }
    std::optional<OutputLocation> location = split_new_file_path(path);
    if (!location) return std::unexpected(OutputTargetProblem::no_file_name);
    return std::move(*location);
}

}  // namespace kelvane
