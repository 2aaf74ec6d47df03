#pragma once
// The split manifest: what a split run set out to do (source, policy, the
// planned parts), how far it got (status, each part's bytes and SHA-256 as
// read back) and how it ended (the error). It is kept beside the parts as
// "{base}.split.json", rewritten after every step, so that after a crash or
// a failure it tells which ".partial" files belong to the run.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/version.hpp"

namespace kelvane {

enum class ManifestStatus : uint8_t { planned, in_progress, complete, failed };

// "planned", "in_progress", "complete", "failed".
[[nodiscard]] std::string_view manifest_status_name(ManifestStatus status);

struct ManifestSource {
    std::string path;        // as the run was given it, invalid UTF-8 replaced
    uint64_t size_bytes = 0;  // when it was opened
    std::string sha256;      // before planning, 64 lower-case hex digits
    uint64_t messages = 0;   // of the loaded mailbox

    friend bool operator==(const ManifestSource&, const ManifestSource&) = default;
};

struct ManifestPart {
    std::string label;
    std::string file;  // "{base}-{label}.pst", without directory
    uint64_t messages = 0;
    uint64_t estimated_bytes = 0;
    std::optional<uint64_t> actual_bytes;  // set with sha256 once written and read back
    std::optional<std::string> sha256;

    friend bool operator==(const ManifestPart&, const ManifestPart&) = default;
};

struct ManifestError {
    std::string code;
    std::string message;

    friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

struct SplitManifest {
    uint32_t schema_version = 1;
    std::string engine_version = std::string(kEngineVersion);
    std::string operation = "split";
    ManifestStatus status = ManifestStatus::in_progress;
    ManifestSource source;
    SplitPolicy policy;
    std::vector<ManifestPart> parts;
    std::vector<SplitNote> notes;
    std::optional<ManifestError> error;  // present exactly when status is failed
    // Not written into the manifest file: the source's summary, built by a
    // complete run over its opened source; the report shows it.
    std::optional<SourceSummary> source_summary;
    // Not written either: each part's summary, in plan order, built by the
    // proof over the part it held open.
    std::vector<SourceSummary> part_summaries;

    friend bool operator==(const SplitManifest&, const SplitManifest&) = default;
};

// One record per pair of planned part and file name, in order (as many as
// the shorter list has): label and file copied, the message count, the
// estimate; not yet written.
[[nodiscard]] std::vector<ManifestPart> build_manifest_parts(std::span<const PlannedPart> parts,
                                                             std::span<const std::string> files);

// The file form: pretty JSON with every key in its fixed order, absent values
// as null, and one line feed at the end.
[[nodiscard]] std::string render_manifest_file(const SplitManifest& manifest);

// The file form of one manifest rendered again and again while a run fills
// in its part records: each part's object is kept as text and rendered anew
// only when its record changed, the members around the parts only when one
// of them changed, so a rewrite after each of n parts costs a copy of the
// text rather than n objects serialized. The text is always byte for byte
// what render_manifest_file gives for the same manifest.
class ManifestFileText {
public:
    [[nodiscard]] const std::string& render(const SplitManifest& manifest);

private:
    bool frame_matches(const SplitManifest& manifest) const;

    SplitManifest frame_;  // the members around the parts, as last rendered (no parts)
    bool framed_ = false;
    std::string head_;  // up to and including the parts' '['
    std::string tail_;  // from the parts' ']' to the end
    std::vector<ManifestPart> parts_;     // the records last rendered
    std::vector<std::string> part_text_;  // their objects, indented as in the file
    std::string text_;
};

// The form embedded in reports: the same fields as a JSON value, whose
// objects order their members by key.
[[nodiscard]] JsonValue manifest_value(const SplitManifest& manifest);

// The policy as the manifest and the report show it.
[[nodiscard]] JsonValue split_policy_value(const SplitPolicy& policy);

// The objects of the file form, each with its keys in their fixed order.
void write_json(JsonWriter& w, const ManifestSource& source);
void write_json(JsonWriter& w, const SplitPolicy& policy);
void write_json(JsonWriter& w, const ManifestPart& part);
void write_json(JsonWriter& w, const SplitNote& note);
void write_json(JsonWriter& w, const ManifestError& error);

// "{base}.split.json".
[[nodiscard]] std::string manifest_file_name(std::string_view base_name);

// Stores the file form under `name` in `directory` (created when missing),
// replacing the previous manifest only once the new one is on disk: written
// into a temporary file in the same directory, forced to disk, renamed onto
// the name, and the directory forced to disk. The previous manifest stays as
// it was when anything fails. PST-S006 with the manifest's joined path and
// the system's error text.
[[nodiscard]] SplitStatus write_manifest(const std::string& directory, const std::string& name,
                                         const SplitManifest& manifest);
// The same, the text rendered through `text` (the same bytes).
[[nodiscard]] SplitStatus write_manifest(const std::string& directory, const std::string& name,
                                         const SplitManifest& manifest, ManifestFileText& text);

}  // namespace kelvane
