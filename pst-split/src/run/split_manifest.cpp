// The manifest's two renderings: the file, keys in their fixed order, and
// the value embedded in reports, keys in byte order.
#include "kelvane/pst-split/split_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"

namespace kelvane {
namespace {

// The report counterpart of the SplitNote writer below; a member added to one has to be added to
// the other.
JsonValue note_value(const SplitNote& note) {
    return JsonValue::object({{"code", JsonValue::string(note.code)},
                              {"message", JsonValue::string(note.message)},
                              {"nid", json_value(note.nid)}});
}

}  // namespace

// The write_json overloads emit members in call order, so reordering these calls changes the
// manifest file.
void write_json(JsonWriter& w, const ManifestSource& source) {
    w.begin_object();
    w.member_string("path", source.path);
    w.member_u64("size_bytes", source.size_bytes);
    w.member_string("sha256", source.sha256);
    w.member_u64("messages", source.messages);
    w.end_object();
}

void write_json(JsonWriter& w, const SplitPolicy& policy) {
    w.begin_object();
    w.member_string("grouping", grouping_name(policy.grouping));
    w.member("max_bytes", policy.max_bytes);
    w.member("max_items", policy.max_items);
    w.member("utc_offset_minutes", policy.utc_offset_minutes);
    w.end_object();
}

// Also used by part_object_text to render a part alone, so both ways of producing the file share
// this one definition of a part.
void write_json(JsonWriter& w, const ManifestPart& p) {
    w.begin_object();
    w.member_string("label", p.label);
    w.member_string("file", p.file);
    w.member_u64("messages", p.messages);
    w.member_u64("estimated_bytes", p.estimated_bytes);
    w.member("actual_bytes", p.actual_bytes);
    w.member("sha256", p.sha256);
    w.end_object();
}

void write_json(JsonWriter& w, const SplitNote& n) {
    w.begin_object();
    w.member_string("code", n.code);
    w.member_string("message", n.message);
    w.member("nid", n.nid);
    w.end_object();
}

void write_json(JsonWriter& w, const ManifestError& error) {
    w.begin_object();
    w.member_string("code", error.code);
    w.member_string("message", error.message);
    w.end_object();
}

std::string_view manifest_status_name(ManifestStatus status) {
    switch (status) {
        case ManifestStatus::planned: return "planned";
        case ManifestStatus::in_progress: return "in_progress";
        case ManifestStatus::complete: return "complete";
        case ManifestStatus::failed: return "failed";
    }
    // Reached for a value outside the enumerators, which is then reported as a failure and not as
    // success.
    return "failed";
}

// Pairs parts and file names by index, stopping at the shorter list. Plan order must be kept,
// because the run later fills in actual_bytes and sha256, empty here, by the same index.
std::vector<ManifestPart> build_manifest_parts(std::span<const PlannedPart> parts, std::span<const std::string> files) {
    std::vector<ManifestPart> out;
    const size_t n = std::min(parts.size(), files.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(ManifestPart{parts[i].label, files[i], parts[i].messages.size(), parts[i].estimated_bytes, {}, {}});
    }
    return out;
}

// Renders the whole document from scratch. ManifestFileText::render cuts its frame out of this
// output, so the layout of "parts" here and the key searched for there must change together.
std::string render_manifest_file(const SplitManifest& m) {
    JsonWriter w(JsonStyle::pretty);
    w.begin_object();
    w.member_u64("schema_version", m.schema_version);
    w.member_string("engine_version", m.engine_version);
    w.member_string("operation", m.operation);
    w.member_string("status", manifest_status_name(m.status));
    w.member("source", m.source);
    w.member("policy", m.policy);
    w.member("parts", m.parts);
    w.member("notes", m.notes);
    w.member("error", m.error);
    w.end_object();
    internal_check(w.complete(), "manifest serializes");
    std::string text = w.take();
    text.push_back('\n');
    return text;
}

namespace {

// One part's object as it stands in the file: at depth two (inside the
// root object's "parts" array), so every line after its first is indented by
// four more spaces than when the object is written alone. String values never
// hold a raw line feed (the writer escapes it), so every line feed in the
// object's text is one of the writer's own.
std::string part_object_text(const ManifestPart& part) {
    JsonWriter w(JsonStyle::pretty);
    write_json(w, part);
    internal_check(w.complete(), "manifest part serializes");
    const std::string alone = w.take();
    std::string text;
    text.reserve(alone.size() + alone.size() / 4);
    for (const char c : alone) {
        text.push_back(c);
        // A member line indented by two spaces alone thus gets six in the file. The first line has
        // no line feed before it; render supplies its indent.
        if (c == '\n') text.append(4, ' ');
    }
    return text;
}

}  // namespace

// Compares everything the file shows except parts, which render checks one by one. A new top-level
// member must be added here and to the copies in render, or the cached text would keep its old
// value.
bool ManifestFileText::frame_matches(const SplitManifest& m) const {
    return framed_ && m.schema_version == frame_.schema_version && m.engine_version == frame_.engine_version &&
           m.operation == frame_.operation && m.status == frame_.status && m.source == frame_.source &&
           m.policy == frame_.policy && m.notes == frame_.notes && m.error == frame_.error;
}

// Gives the same text as render_manifest_file but re-renders only what changed: recording one part
// out of 200 serializes that part and reuses the other 199. The returned reference is to text_,
// which the next call overwrites.
const std::string& ManifestFileText::render(const SplitManifest& m) {
    if (!frame_matches(m)) {
        frame_.schema_version = m.schema_version;
        frame_.engine_version = m.engine_version;
        frame_.operation = m.operation;
        frame_.status = m.status;
        frame_.source = m.source;
        frame_.policy = m.policy;
        frame_.notes = m.notes;
        frame_.error = m.error;
        // Emptied so that the rendered frame contains an empty array to split at.
        frame_.parts.clear();
        // The document without parts holds the key once, at depth one, as
        // `"parts": []`: nothing before it can hold a raw line feed and the
        // quotes of a string value are escaped.
        const std::string empty = render_manifest_file(frame_);
        constexpr std::string_view kKey = "\n  \"parts\": []";
        const size_t at = empty.find(kKey);
        internal_check(at != std::string::npos, "manifest holds its parts key");
        // head_ therefore ends with the opening bracket and tail_ starts with the closing one, so
        // joining them with nothing between gives back the empty array.
        const size_t open = at + kKey.size() - 1;  // the ']'
        head_.assign(empty, 0, open);
        tail_.assign(empty, open);
        framed_ = true;
    }
    // Slots added here have empty text, which marks them as not yet rendered; a rendered part is
    // at least a pair of braces.
    parts_.resize(m.parts.size());
    part_text_.resize(m.parts.size());
    // The 3 covers the line feed and two spaces before the closing bracket. The 6 added for each
    // part covers a comma, a line feed and four spaces, one byte too many for the first part,
    // which has no comma.
    size_t length = head_.size() + tail_.size() + 3;
    for (size_t i = 0; i < m.parts.size(); ++i) {
        if (part_text_[i].empty() || !(parts_[i] == m.parts[i])) {
            parts_[i] = m.parts[i];
            part_text_[i] = part_object_text(m.parts[i]);
        }
        length += part_text_[i].size() + 6;
    }
    text_.clear();
    text_.reserve(length);
    text_ += head_;
    for (size_t i = 0; i < part_text_.size(); ++i) {
        if (i > 0) text_.push_back(',');
        text_ += "\n    ";
        text_ += part_text_[i];
    }
    // Skipped for an empty list, which has to stay "[]" on one line as the full rendering writes
    // it.
    if (!part_text_.empty()) text_ += "\n  ";
    text_ += tail_;
    return text_;
}

// Shared by the manifest value and the report's configuration, so both show the policy in the same
// form.
JsonValue split_policy_value(const SplitPolicy& policy) {
    return JsonValue::object({{"grouping", JsonValue::string(std::string(grouping_name(policy.grouping)))},
                              {"max_bytes", json_value(policy.max_bytes)},
                              {"max_items", json_value(policy.max_items)},
                              {"utc_offset_minutes", JsonValue::i64(policy.utc_offset_minutes)}});
}

// Builds the report's copy of the manifest separately from the write_json functions. The two must
// carry the same members, so a field added to the file belongs here as well.
JsonValue manifest_value(const SplitManifest& m) {
    JsonValue parts = JsonValue::array();
    for (const ManifestPart& p : m.parts) {
        parts.push(JsonValue::object({{"label", JsonValue::string(p.label)},
                                      {"file", JsonValue::string(p.file)},
                                      {"messages", JsonValue::u64(p.messages)},
                                      {"estimated_bytes", JsonValue::u64(p.estimated_bytes)},
                                      {"actual_bytes", json_value(p.actual_bytes)},
                                      {"sha256", json_value(p.sha256)}}));
    }
    JsonValue notes = JsonValue::array();
    for (const SplitNote& n : m.notes) notes.push(note_value(n));
    // Without an error the key is still present, with null as its value.
    JsonValue error = m.error ? JsonValue::object({{"code", JsonValue::string(m.error->code)},
                                                   {"message", JsonValue::string(m.error->message)}})
                              : JsonValue::null();
    return JsonValue::object({
        {"schema_version", JsonValue::u64(m.schema_version)},
        {"engine_version", JsonValue::string(m.engine_version)},
        {"operation", JsonValue::string(m.operation)},
        {"status", JsonValue::string(std::string(manifest_status_name(m.status)))},
        {"source", JsonValue::object({{"path", JsonValue::string(m.source.path)},
                                      {"size_bytes", JsonValue::u64(m.source.size_bytes)},
                                      {"sha256", JsonValue::string(m.source.sha256)},
                                      {"messages", JsonValue::u64(m.source.messages)}})},
        {"policy", split_policy_value(m.policy)},
        {"parts", std::move(parts)},
        {"notes", std::move(notes)},
        {"error", std::move(error)},
    });
}

// The base name "mail" gives "mail.split.json".
std::string manifest_file_name(std::string_view base_name) { return fmt::format("{}.split.json", base_name); }

namespace {

SplitStatus store_manifest_text(const std::string& directory, const std::string& name, std::string_view text) {
    // A view of the text's bytes without a copy, so the text must outlive the write.
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (auto written = write_file_via_temp(directory, name, bytes); !written) {
        return std::unexpected(SplitError::io(display_joined_path(directory, name), display_io_error(written.error())));
    }
    return {};
}

}  // namespace

// Serializes the full manifest on each call. The temporary string lives until the store call
// returns, which keeps the view valid.
SplitStatus write_manifest(const std::string& directory, const std::string& name, const SplitManifest& manifest) {
    return store_manifest_text(directory, name, render_manifest_file(manifest));
}

// For repeated rewrites: pass the same ManifestFileText each time, since its cached pieces are
// what saves the work. The file is still written whole.
SplitStatus write_manifest(const std::string& directory, const std::string& name, const SplitManifest& manifest,
                           ManifestFileText& text) {
    return store_manifest_text(directory, name, text.render(manifest));
}

}  // namespace kelvane
