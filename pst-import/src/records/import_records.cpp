/*
 * Records the skips and sources of an import, renders its details as JSON, and derives names and
 * times from paths and command-line text. The details have two renderings, a JsonValue tree and
 * direct calls on a JsonWriter, which carry the same members, so a member added to one belongs in
 * the other too. The name functions share one rule for a path's last component, and the time
 * functions all end in the same conversion from Unix seconds.
 */
#include "kelvane/pst-import/import_records.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane {
namespace {

// FILETIME counts from 1601, Unix time from 1970; this is the distance between the two.
constexpr int64_t kUnixToFiletimeSeconds = 11644473600;
// A FILETIME tick is 100 nanoseconds.
constexpr uint64_t kTicksPerSecond = 10'000'000;

// The index member is written even when there is none, as null.
JsonValue origin_json(const InputOrigin& o) {
    JsonValue v = JsonValue::object();
    v.set("index", o.index ? JsonValue::u64(*o.index) : JsonValue::null());
    v.set("path", JsonValue::string(o.path));
    return v;
}

// The last component of a path, trailing slashes ignored; empty for none,
// "." and "..".
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "a/b.eml//" gives "b.eml"; a lone "/" keeps its slash and gives the empty text after it.
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    return name;
}

}  // namespace

// Once kImportSkipsListed entries are held, further skips are only counted, which bounds the list.
// The number of skips pushed here is the list's size plus skipped_unlisted.
void push_skipped_input(ImportDetails& lists, std::string origin_path, std::optional<uint64_t> index,
                        std::string_view code, std::string reason) {
    if (lists.skipped.size() >= kImportSkipsListed) {
        ++lists.skipped_unlisted;
        return;
    }
    lists.skipped.push_back(SkippedEntry{InputOrigin{std::move(origin_path), index}, std::string(code), std::move(reason)});
}

// The digest is the one changed_import_sources later compares the file's content with.
void record_import_source(ImportDetails& lists, const std::filesystem::path& path, Sha256Digest sha256) {
    lists.sources.push_back(ImportSource{path, sha256});
}

PlanFolder new_plan_folder(std::string name) {
    PlanFolder f;
    f.name = std::move(name);
    f.container_class = "IPF.Note";
    return f;
}

// Counts the folders of all levels. The pending ones are kept on an explicit stack, so deep
// nesting uses heap memory and not call depth; the pointers hold because the tree is not changed
// meanwhile.
uint64_t count_plan_folders(const std::vector<PlanFolder>& folders) {
    uint64_t count = 0;
    std::vector<const PlanFolder*> work;
    for (const PlanFolder& f : folders) work.push_back(&f);
    while (!work.empty()) {
        const PlanFolder* f = work.back();
        work.pop_back();
        ++count;
        for (const PlanFolder& c : f->children) work.push_back(&c);
    }
    return count;
}

// Builds the details as a tree. The entries are read as views, so the origin path is copied into
// an InputOrigin to share origin_json with the skipped entries.
JsonValue import_details_json(const ImportDetails& details) {
    JsonValue imported = JsonValue::array();
    details.imported.for_each([&](const ImportedEntryView& e) {
        JsonValue notes = JsonValue::array();
        e.for_each_note([&](std::string_view code, std::string_view message) {
            JsonValue v = JsonValue::object();
            v.set("code", json_value(code));
            v.set("message", json_value(message));
            notes.push(std::move(v));
        });
        JsonValue v = JsonValue::object();
        v.set("folder", json_value(e.folder));
        v.set("notes", std::move(notes));
        v.set("origin", origin_json(InputOrigin{std::string(e.path), e.index}));
        v.set("subject", json_value(e.subject));
        imported.push(std::move(v));
    });
    JsonValue skipped = JsonValue::array();
    for (const SkippedEntry& e : details.skipped) {
        JsonValue v = JsonValue::object();
        v.set("code", JsonValue::string(e.code));
        v.set("origin", origin_json(e.origin));
        v.set("reason", JsonValue::string(e.reason));
        skipped.push(std::move(v));
    }
    JsonValue out = JsonValue::object();
    out.set("folders", JsonValue::u64(details.folders));
    out.set("imported", std::move(imported));
    out.set("skipped", std::move(skipped));
    return out;
}

// Writes the details without building a tree first. Members go out in the order of the calls,
// which is alphabetical in each object, and each begin needs its matching end.
void write_import_details_json(JsonWriter& w, const ImportDetails& details) {
    const auto origin = [&](std::string_view path, const std::optional<uint64_t>& index) {
        w.key("origin").begin_object();
        w.member_optional_u64("index", index);
        w.member_string("path", path);
        w.end_object();
    };
    w.begin_object();
    w.member_u64("folders", details.folders);
    w.key("imported").begin_array();
    details.imported.for_each([&](const ImportedEntryView& e) {
        w.begin_object();
        w.member_string("folder", e.folder);
        w.key("notes").begin_array();
        e.for_each_note([&](std::string_view code, std::string_view message) {
            w.begin_object().member_string("code", code).member_string("message", message).end_object();
        });
        w.end_array();
        origin(e.path, e.index);
        w.member_string("subject", e.subject);
        w.end_object();
    });
    w.end_array();
    w.key("skipped").begin_array();
    for (const SkippedEntry& e : details.skipped) {
        w.begin_object();
        w.member_string("code", e.code);
        origin(e.origin.path, e.origin.index);
        w.member_string("reason", e.reason);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// Gives nothing for a path without a file name, such as "/" or "..".
std::optional<std::string> import_file_name(std::string_view path) {
    const std::string_view name = last_component(path);
    if (name.empty()) return std::nullopt;
    std::string out;
    append_utf8_lossy(out, name);
    return out;
}

std::optional<std::string> import_file_stem(std::string_view path) {
    const std::string_view name = last_component(path);
    if (name.empty()) return std::nullopt;
    const size_t dot = name.rfind('.');
    // A dot in front does not start an extension: ".eml" stays whole, while "a.b.pst" gives "a.b".
    const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    std::string out;
    append_utf8_lossy(out, stem);
    return out;
}

std::string default_import_store_name(std::string_view output_path) {
    return import_file_stem(output_path).value_or("Imported");
}

// Gives nothing for a time before 1601 or one whose ticks overflow 64 bits. Zero seconds gives
// 116444736000000000.
std::optional<uint64_t> filetime_from_unix_seconds(int64_t seconds) {
    if (seconds < -kUnixToFiletimeSeconds) return std::nullopt;
    // Checked ahead of the addition, since signed overflow is undefined.
    if (seconds > std::numeric_limits<int64_t>::max() - kUnixToFiletimeSeconds) return std::nullopt;
    const auto sum = static_cast<uint64_t>(seconds + kUnixToFiletimeSeconds);
    if (sum > std::numeric_limits<uint64_t>::max() / kTicksPerSecond) return std::nullopt;
    return sum * kTicksPerSecond;
}

// Takes an optional sign and decimal digits, nothing else, not even spaces. Malformed text and
// numbers beyond int64_t get the usage message; a number that parses but has no FILETIME gets the
// out of range one.
std::expected<uint64_t, std::string> parse_import_time(std::string_view text) {
    auto usage = [&] { return std::unexpected(std::string("--import-time ") + std::string(text) + ": expected Unix seconds"); };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return usage();
    // Accumulated as a negative number, so that the whole signed range fits.
    int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return usage();
        const int d = c - '0';
        // Tests whether value * 10 - d would fall below the minimum. With value at
        // -922337203685477580, the digit 8 still passes and lands exactly on the minimum, while 9
        // moves the bound to -922337203685477579 and is refused.
        if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return usage();
        value = value * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow:
        // "9223372036854775808" is refused, with a minus sign it gets past this step.
        if (value == std::numeric_limits<int64_t>::min()) return usage();
        value = -value;
    }
    const auto time = filetime_from_unix_seconds(value);
    if (!time) return std::unexpected(std::string("--import-time out of range"));
    return *time;
}

uint64_t current_import_time() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 counts as 1970. The dereference relies on the present time lying
    // within the FILETIME range.
    return *filetime_from_unix_seconds(seconds < 0 ? 0 : seconds);
}

}  // namespace kelvane
