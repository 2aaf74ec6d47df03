/*
 * Renders a finished InspectReport in two ways: as an indented JSON document and as plain text for
 * a terminal. The JSON side streams through one JsonWriter, so the order of the calls is the order
 * of the members in the output, and nested parts have their own functions that write one complete
 * value each. The text side appends to one string and runs stored names, paths and messages
 * through an escaping or quoting helper first. Nothing here changes the report or recomputes its
 * status.
 */
#include "kelvane/pst-reader/report/inspect_report.hpp"

#include <utility>

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le/display_escape.hpp"
#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"

namespace kelvane {
namespace {

// The switch has no default, so compilers that check enum switches can point out a new status
// here. A value outside the enumerators falls through to the throw.
std::string_view status_headline(InspectStatus status) {
    switch (status) {
        case InspectStatus::passed: return "PASSED";
        case InspectStatus::passed_with_warnings: return "PASSED WITH WARNINGS";
        case InspectStatus::failed: return "FAILED";
    }
    throw InternalFault("inspect status out of range");
}

// Expects failed to be no larger than checked, since the verified number is their difference. With
// total 120, checked 100 and failed 3 the line reads "97/120 verified, 3 failed"; the 20 unchecked
// entries show only as the gap to the total.
void check_line(std::string& out, std::string_view label, const IntegrityCheck& c) {
    if (c.ran) {
        fmt::format_to(std::back_inserter(out), "{}: {}/{} verified, {} failed\n", label, c.checked - c.failed,
                       c.total, c.failed);
    } else {
        fmt::format_to(std::back_inserter(out), "{}: NOT RUN\n", label);
    }
}

}  // namespace

std::string_view inspect_status_name(InspectStatus status) {
    switch (status) {
        case InspectStatus::passed: return "passed";
        case InspectStatus::passed_with_warnings: return "passed_with_warnings";
        case InspectStatus::failed: return "failed";
    }
    throw InternalFault("inspect status out of range");
}

// Picks one short reason in order of weight: the code of the first error, else the message of the
// first warning, else the name of a failed check. The status field is not consulted, and nullopt
// means that none of the three sources had anything.
std::optional<std::string> inspection_failure_text(const InspectReport& report) {
    if (!report.errors.empty()) return report.errors.front().code;
    if (!report.warnings.empty()) return report.warnings.front().message;
    // The order of this table decides which name is returned when several checks have failures:
    // blocks win over nodes, nodes over allocation maps.
    const std::pair<const char*, const IntegrityCheck*> checks[] = {{"blocks", &report.integrity.blocks},
                                                                     {"nodes", &report.integrity.nodes},
                                                                     {"allocation maps", &report.integrity.allocation_maps}};
    for (const auto& [name, check] : checks) {
        // A check that did not run is passed over whatever its counters hold.
        if (check->ran && check->failed > 0) return std::string(name);
    }
    return std::nullopt;
}

void write_json(JsonWriter& w, const Finding& f) {
    w.begin_object();
    w.member_string("code", f.code);
    w.member_string("message", f.message);
    w.end_object();
}

void write_json(JsonWriter& w, const InspectInput& input) {
    w.begin_object();
    w.member_string("path", input.path);
    w.member_u64("size_bytes", input.size_bytes);
    w.member_string("sha256", input.sha256);
    w.end_object();
}

void write_json(JsonWriter& w, const FormatInfo& format) {
    w.begin_object();
    w.member_string("variant", format.variant);
    w.member_u64("version", format.version);
    w.member_u64("client_version", format.client_version);
    w.member_string("crypt", format.crypt);
    w.member_u64("trailing_bytes", format.trailing_bytes);
    w.end_object();
}

namespace {

// A folder's own members; the top folder has no others.
void write_folder_counts(JsonWriter& w, const InspectFolder& f) {
    w.member_string("nid", f.nid);
    w.member_string("name", f.name);
    w.member_u64("items", f.items);
    w.member_u64("unread", f.unread);
}

}  // namespace

// The subfolders go out as a nested member, so each level of folders becomes one more level of
// objects in the JSON.
void write_json(JsonWriter& w, const InspectFolder& f) {
    w.begin_object();
    write_folder_counts(w, f);
    w.member("folders", f.folders);
    w.end_object();
}

void write_top_folder_json(JsonWriter& w, const InspectFolder& f) {
    w.begin_object();
    write_folder_counts(w, f);
    w.end_object();
}

void write_json(JsonWriter& w, const InspectStore& store) {
    w.begin_object();
    w.member_string("name", store.name);
    w.member_u64("folder_count", store.folder_count);
    w.member_u64("item_count", store.item_count);
    w.member("folders", store.folders);
    // The key is written by hand because the top folder needs the layout without a "folders"
    // member. The object that follows uses up the pending key, so nothing may be written in
    // between.
    w.key("top_folder");
    write_top_folder_json(w, store.top_folder);
    w.end_object();
}

void write_json(JsonWriter& w, const IntegrityCheck& c) {
    w.begin_object();
    w.member_bool("ran", c.ran);
    w.member_u64("total", c.total);
    w.member_u64("checked", c.checked);
    w.member_u64("failed", c.failed);
    w.end_object();
}

std::string write_inspect_json(const InspectReport& r) {
    JsonWriter w(JsonStyle::pretty);
    w.begin_object();
    w.member_u64("schema_version", r.schema_version);
    w.member_string("engine_version", r.engine_version);
    w.member_string("operation", r.operation);
    w.member_string("status", inspect_status_name(r.status));
    w.member("input", r.input);
    w.member("format", r.format);
    w.member("store", r.store);
    // The three checks are grouped in an object opened and closed here; its end must come before
    // the warnings, or those would land inside "integrity".
    w.key("integrity").begin_object();
    w.member("blocks", r.integrity.blocks);
    w.member("nodes", r.integrity.nodes);
    w.member("allocation_maps", r.integrity.allocation_maps);
    w.end_object();
    w.member("warnings", r.warnings);
    w.member("errors", r.errors);
    // Counts errors beyond those listed too, so it can be larger than the length of the "errors"
    // array.
    w.member_u64("errors_total", r.errors_total);
    w.end_object();
    // The writer refuses to hand over its text until the root object is closed. The final newline
    // is added afterwards, as it is no part of the JSON value.
    std::string out = w.take();
    out.push_back('\n');
    return out;
}

// Walks depth first, so a folder's line comes directly before those of its subfolders. Depth 0 is
// indented by 12 spaces, the width of the label column in the text report, and depth 1 by 14. Each
// level of folders costs one level of recursion.
void write_folder_tree_text(std::string& out, const std::vector<InspectFolder>& folders, size_t depth) {
    for (const InspectFolder& f : folders) {
        out.append(2 * (depth + 6), ' ');
        fmt::format_to(std::back_inserter(out), "- {} ({} items)\n", escape_display_text(f.name), f.items);
        write_folder_tree_text(out, f.folders, depth + 1);
    }
}

std::string write_inspect_text(const InspectReport& r) {
    std::string out;
    // The inserter refers to the string and not to a position in it, so it stays usable while the
    // helpers below append to the same string directly.
    auto to = std::back_inserter(out);
    fmt::format_to(to, "Inspection: {}\n", status_headline(r.status));
    if (r.input) {
        fmt::format_to(to, "File:       {}\n", escape_display_text(r.input->path));
        fmt::format_to(to, "            {} bytes, sha256 {}\n", r.input->size_bytes, r.input->sha256);
    }
    if (r.format) {
        fmt::format_to(to, "Format:     {} PST (version {}), {} encoding\n", r.format->variant, r.format->version,
                       r.format->crypt);
    }
    // The labels are padded to ten characters, which with the colon and space puts the values in
    // the same column as the other lines.
    check_line(out, "Blocks    ", r.integrity.blocks);
    check_line(out, "Nodes     ", r.integrity.nodes);
    check_line(out, "Alloc maps", r.integrity.allocation_maps);
    if (r.store) {
        fmt::format_to(to, "Store:      {}: {} folders, {} items\n", quote_debug_text(r.store->name),
                       r.store->folder_count, r.store->item_count);
        fmt::format_to(to, "Top folder: {} ({} items)\n", escape_display_text(r.store->top_folder.name),
                       r.store->top_folder.items);
        write_folder_tree_text(out, r.store->folders, 0);
    }
    for (const Finding& f : r.warnings) fmt::format_to(to, "Warning:    {}\n", escape_display_text(f.message));
    for (const Finding& f : r.errors) fmt::format_to(to, "Error:      {}\n", escape_display_text(f.message));
    // With 250 errors in total and 100 listed, this prints "... 150 more errors". The comparison
    // also keeps the subtraction from going below zero.
    if (r.errors_total > r.errors.size()) {
        fmt::format_to(to, "            ... {} more errors\n", r.errors_total - r.errors.size());
    }
    return out;
}

}  // namespace kelvane
