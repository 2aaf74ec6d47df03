/*
 * Turns a damage scan into the report of a repair, and that report into JSON. build_repair_report
 * fills in what a scan alone can tell; run_repair adds the recovery's results to the same report
 * once the recovered file is committed. serialize_repair_report then writes the whole through one
 * small serializer per record type, and the envelope stores the result as its details.
 */
#include "kelvane/pst-repair/run/repair_report.hpp"

#include <algorithm>

namespace kelvane {
namespace {

// An unset text becomes null, which stays distinct from an empty one: a subject cell that could
// not be read gives null, one that was read and holds nothing gives "".
JsonValue optional_text(const std::optional<std::string>& text) {
    return text ? JsonValue::string(*text) : JsonValue::null();
}

// The "problem" key is set for an unrecoverable item alone, so a consumer must look at "status"
// before reading it.
void set_status(JsonValue& out, const ItemStatus& status) {
    if (const auto* bad = std::get_if<Unrecoverable>(&status)) {
        out.set("status", JsonValue::string("unrecoverable"));
        out.set("problem", serialize_problem(bad->problem));
    } else {
        out.set("status", JsonValue::string("recoverable"));
    }
}

// Keeps the order of the items; an empty list still gives an array, so its key stays in the
// report.
template <class T, class F>
JsonValue array_of(const std::vector<T>& items, F serialize) {
    JsonValue::Array out;
    for (const T& item : items) out.push_back(serialize(item));
    return JsonValue::array(std::move(out));
}

}  // namespace

std::string_view repair_status_name(RepairStatus status) {
    switch (status) {
        case RepairStatus::no_damage: return "no_damage";
        case RepairStatus::scan_only: return "scan_only";
        case RepairStatus::recovered: return "recovered";
    }
    return "no_damage";
}

// Needs a scan made with ScanRecords::all: under damage_only the recoverable messages are not
// recorded and would count as none. The lists are copied out of the scan, because run_repair
// empties several of them before the recovery is built.
RepairReport build_repair_report(std::string source, std::string source_sha256, const DamageScan& scan) {
    RepairReport report;
    report.source = std::move(source);
    report.source_sha256 = std::move(source_sha256);
    for (const ScannedMessage& m : scan.messages) {
        if (is_recoverable(m.status)) {
            ++report.counts.messages_recoverable;
        } else {
            report.unrecoverable_messages.push_back(m);
        }
    }
    // The missing messages are not among scan.messages, so they are counted apart. Ten scanned
    // messages of which eight are recoverable give 8 and 10 - 8 = 2 unrecoverable; with one
    // missing, the envelope's input_items is 8 + 2 + 1 = 11.
    report.counts.messages_unrecoverable = scan.messages.size() - report.counts.messages_recoverable;
    report.counts.messages_missing = scan.missing.size();
    for (const ScannedFolder& f : scan.folders) {
        if (is_recoverable(f.status)) {
            ++report.counts.folders_recoverable;
        } else {
            ++report.counts.folders_unreadable;
            report.unreadable_folders.push_back(f);
        }
    }
    report.counts.folders_missing = scan.missing_folders.size();
    report.structural = scan.structural;
    report.missing_messages = scan.missing;
    report.missing_folders = scan.missing_folders;
    report.lost_node_ranges = scan.lost_node_ranges;
    // Damage gives scan_only even when an output was asked for; run_repair changes it to recovered
    // only after the output has been proven and committed.
    report.status = shows_damage(scan) ? RepairStatus::scan_only : RepairStatus::no_damage;
    return report;
}

JsonValue serialize_problem(const Problem& problem) {
    JsonValue out = JsonValue::object();
    out.set("code", JsonValue::string(problem.code));
    out.set("message", JsonValue::string(problem.message));
    return out;
}

JsonValue serialize_repair_counts(const RepairCounts& c) {
    JsonValue out = JsonValue::object();
    out.set("messages_recoverable", JsonValue::u64(c.messages_recoverable));
    out.set("messages_unrecoverable", JsonValue::u64(c.messages_unrecoverable));
    out.set("messages_missing", JsonValue::u64(c.messages_missing));
    out.set("folders_recoverable", JsonValue::u64(c.folders_recoverable));
    out.set("folders_unreadable", JsonValue::u64(c.folders_unreadable));
    out.set("messages_recovered", JsonValue::u64(c.messages_recovered));
    out.set("folders_missing", JsonValue::u64(c.folders_missing));
    return out;
}

// The name and class can be set on an unrecoverable folder: its property context opened, but a
// value, a subnode or a named property could not be copied.
JsonValue serialize_scanned_folder(const ScannedFolder& f) {
    JsonValue out = JsonValue::object();
    out.set("nid", JsonValue::u64(f.nid));
    out.set("parent", JsonValue::u64(f.parent));
    out.set("name", optional_text(f.name));
    out.set("class", optional_text(f.container_class));
    set_status(out, f.status);
    return out;
}

JsonValue serialize_scanned_message(const ScannedMessage& m) {
    JsonValue out = JsonValue::object();
    out.set("nid", JsonValue::u64(m.nid));
    out.set("parent", JsonValue::u64(m.parent));
    out.set("subject", optional_text(m.subject));
    out.set("read", JsonValue::boolean(m.read));
    set_status(out, m.status);
    return out;
}

// The NID here is the row ID from the folder's contents table, as no node of that number exists;
// the folder is the one whose table lists it.
JsonValue serialize_missing_message(const MissingMessage& m) {
    JsonValue out = JsonValue::object();
    out.set("nid", JsonValue::u64(m.nid));
    out.set("folder", JsonValue::u64(m.folder));
    out.set("subject", optional_text(m.subject));
    return out;
}

JsonValue serialize_missing_folder(const MissingFolder& m) {
    JsonValue out = JsonValue::object();
    out.set("nid", JsonValue::u64(m.nid));
    out.set("parent", JsonValue::u64(m.parent));
    out.set("name", optional_text(m.name));
    // Null when the hierarchy table has no count column or the cell is not an inline value of four
    // bytes; zero would claim an empty folder.
    out.set("messages", m.messages ? JsonValue::u64(*m.messages) : JsonValue::null());
    return out;
}

JsonValue serialize_lost_node_range(const LostNodeRange& l) {
    JsonValue out = JsonValue::object();
    out.set("page_offset", JsonValue::u64(l.page_offset));
    out.set("first_nid", JsonValue::u64(l.first));
    // Both ends are inclusive. The scan takes one off the next page's key, so a next key of 0x400
    // gives a last NID of 0x3FF; without a next key the range runs to the highest NID.
    out.set("last_nid", JsonValue::u64(l.last));
    out.set("entries", l.entries ? JsonValue::u64(*l.entries) : JsonValue::null());
    return out;
}

// The source and output summaries are not written here: the envelope carries them as its inputs
// and outputs. The output path and its hash are null unless a recovery was committed.
JsonValue serialize_repair_report(const RepairReport& r) {
    JsonValue out = JsonValue::object();
    out.set("schema_version", JsonValue::u64(r.schema_version));
    out.set("engine_version", JsonValue::string(r.engine_version));
    out.set("operation", JsonValue::string(r.operation));
    out.set("status", JsonValue::string(std::string(repair_status_name(r.status))));
    out.set("source", JsonValue::string(r.source));
    out.set("source_sha256", JsonValue::string(r.source_sha256));
    out.set("counts", serialize_repair_counts(r.counts));
    out.set("structural", array_of(r.structural, serialize_problem));
    out.set("unrecoverable_messages", array_of(r.unrecoverable_messages, serialize_scanned_message));
    out.set("missing_messages", array_of(r.missing_messages, serialize_missing_message));
    out.set("unreadable_folders", array_of(r.unreadable_folders, serialize_scanned_folder));
    out.set("missing_folders", array_of(r.missing_folders, serialize_missing_folder));
    out.set("lost_node_ranges", array_of(r.lost_node_ranges, serialize_lost_node_range));
    out.set("placement", serialize_placement(r.placement));
    out.set("output", optional_text(r.output));
    out.set("output_sha256", optional_text(r.output_sha256));
    return out;
}

}  // namespace kelvane
