#pragma once
// The records of an import: the options it runs with, the plan it builds
// (the store to write and the details of what was imported and skipped), and
// the JSON form of those details in the import report.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvane/pst-import/import_sources.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// Skip codes of the import.
inline constexpr std::string_view kSkipIoError = "PST-E001";
inline constexpr std::string_view kSkipEmptyInput = "PST-E002";
inline constexpr std::string_view kSkipNoHeaderBlock = "PST-E003";
inline constexpr std::string_view kSkipUnsupportedType = "PST-E004";
inline constexpr std::string_view kSkipSymbolicLink = "PST-E005";
inline constexpr std::string_view kSkipTooDeep = "PST-E006";

struct ImportOptions {
    std::string store_name;                   // display name of the new store
    std::array<uint8_t, 16> store_identity{};  // record key, from derive_import_store_identity
    uint64_t import_time = 0;                 // FILETIME stamped on every message
    uint8_t crypt_method = 1;                 // always 1 (permute)
};

// Where an imported or skipped item came from.
struct InputOrigin {
    std::string path;                  // the input path as text, characters that cannot be shown replaced
    std::optional<uint64_t> index;     // messages of an MBOX file: their 1-based position in the file
    friend bool operator==(const InputOrigin&, const InputOrigin&) = default;
};

// The codes of the warnings met while reading one message.
inline constexpr std::string_view kImportNoteDecodingProblems = "PST-W101";
inline constexpr std::string_view kImportNoteNoDate = "PST-W102";
inline constexpr std::string_view kImportNoteMessageAsFile = "PST-W103";
inline constexpr std::string_view kImportNoteNoSenderAddress = "PST-W104";
inline constexpr std::string_view kImportNoteSeveralHtmlBodies = "PST-W105";
inline constexpr std::string_view kImportNoteFileNameGenerated = "PST-W106";
inline constexpr std::string_view kImportNoteHeaderNotUtf8 = "PST-W107";
inline constexpr std::string_view kImportNoteItemAsMessage = "PST-W108";
inline constexpr std::string_view kImportNoteRtfOnly = "PST-W109";
inline constexpr std::string_view kImportNoteNotImported = "PST-W110";
inline constexpr std::string_view kImportNotePropertiesLeftOut = "PST-W114";

// A warning met while reading one message.
struct ImportNote {
    std::string code;     // "PST-W101" and following
    std::string message;
    friend bool operator==(const ImportNote&, const ImportNote&) = default;
};

struct ImportedEntry {
    InputOrigin origin;
    std::string folder;                // "/" and the folder names joined by "/", e.g. /Inbox/2019
    std::string subject;
    std::vector<ImportNote> notes;
    friend bool operator==(const ImportedEntry&, const ImportedEntry&) = default;
};

// One imported entry as the packed list reads it back without copying: its
// texts point into the list and stay valid while the list is not changed.
struct ImportedEntryView {
    std::string_view path;
    std::optional<uint64_t> index;
    std::string_view folder;
    std::string_view subject;
    std::span<const uint8_t> notes;  // the packed notes; for_each_note reads them
    uint64_t note_count = 0;

    // Calls f(code, message) for each note, in order.
    template <typename F>
    void for_each_note(F&& f) const;
    [[nodiscard]] ImportedEntry entry() const;
};

// The imported entries of an import, one per message, packed: each entry a
// short record (its folder by number, its origin path only where it differs
// from the entry before, its index, its subject and notes) in chunks of a
// fixed size, so that a list of millions of entries costs a few dozen bytes
// each and is never copied whole while it grows. Entries are read back as
// ImportedEntry values (or views); the list reads like a vector of them.
class ImportedEntries {
public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ImportedEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = ImportedEntry;

        const_iterator() = default;
        ImportedEntry operator*() const { return list_->view_at(cursor_).entry(); }
        const_iterator& operator++() {
            list_->advance(cursor_);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.cursor_.entry == b.cursor_.entry; }

    private:
        friend class ImportedEntries;
        struct Cursor {
            size_t entry = 0;
            size_t chunk = 0;
            size_t offset = 0;
            std::string_view path;  // of the entry before, for a record that shares it
        };
        const_iterator(const ImportedEntries* list, Cursor cursor) : list_(list), cursor_(cursor) {}
        const ImportedEntries* list_ = nullptr;
        Cursor cursor_;
    };
    using iterator = const_iterator;
    using value_type = ImportedEntry;
    using size_type = size_t;

    ImportedEntries() = default;

    void push_back(const ImportedEntry& entry) { append(entry.origin, entry.folder, entry.subject, entry.notes); }
    void append(const InputOrigin& origin, std::string_view folder, std::string_view subject,
                std::span<const ImportNote> notes);

    [[nodiscard]] size_t size() const { return count_; }
    [[nodiscard]] bool empty() const { return count_ == 0; }
    [[nodiscard]] ImportedEntry operator[](size_t i) const { return view(i).entry(); }
    [[nodiscard]] ImportedEntry front() const { return (*this)[0]; }
    [[nodiscard]] ImportedEntry back() const { return (*this)[count_ - 1]; }
    [[nodiscard]] const_iterator begin() const { return const_iterator(this, {}); }
    [[nodiscard]] const_iterator end() const { return const_iterator(this, {count_, 0, 0, {}}); }

    // Entry i without copying its texts (i below size()).
    [[nodiscard]] ImportedEntryView view(size_t i) const;
    // Calls f(view) for every entry, in order.
    template <typename F>
    void for_each(F&& f) const {
        for (const_iterator::Cursor c{}; c.entry < count_; advance(c)) f(view_at(c));
    }

    // Gives every folder path the text `rename` returns for it (nothing: the
    // path stays), for every entry at once.
    void rename_folders(const std::function<std::optional<std::string>(std::string_view)>& rename);

    // Drops every entry and the memory they held.
    void clear();

    friend bool operator==(const ImportedEntries& a, const ImportedEntries& b);

private:
    using Cursor = const_iterator::Cursor;
    [[nodiscard]] ImportedEntryView view_at(const Cursor& c) const;
    void advance(Cursor& c) const;
    uint32_t folder_id(std::string_view folder);

    std::vector<std::string> chunks_;
    std::vector<Cursor> marks_;  // the cursor of every kMarkEvery-th entry
    std::vector<std::string> folders_;
    std::unordered_map<std::string, uint32_t> folder_ids_;
    std::string last_path_;
    std::string record_;  // scratch of append
    size_t count_ = 0;
};

namespace packed_entries {
// A number of the packed list: seven bits a byte, low bits first, the high
// bit set on every byte but the last. The list wrote it, so it is well formed.
inline uint64_t read_number(std::span<const uint8_t> bytes, size_t& at) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const uint8_t b = bytes[at++];
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return v;
    }
}
inline std::string_view read_text(std::span<const uint8_t> bytes, size_t& at) {
    const size_t length = static_cast<size_t>(read_number(bytes, at));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    return text;
}
}  // namespace packed_entries

template <typename F>
void ImportedEntryView::for_each_note(F&& f) const {
    size_t at = 0;
    for (uint64_t n = 0; n < note_count; ++n) {
        const std::string_view code = packed_entries::read_text(notes, at);
        const std::string_view message = packed_entries::read_text(notes, at);
        f(code, message);
    }
}

struct SkippedEntry {
    InputOrigin origin;
    std::string code;                  // PST-E001 to PST-E006, PST-Q001 to PST-Q003
    std::string reason;
    friend bool operator==(const SkippedEntry&, const SkippedEntry&) = default;
};

// The skipped entries an import holds: the first ones met. Every further
// skip is only counted, so that an input of countless unusable messages
// (an MBOX file of nothing but separator lines) costs no memory for them.
inline constexpr size_t kImportSkipsListed = 100;

struct ImportDetails {
    ImportedEntries imported;             // in the order the messages were read
    std::vector<SkippedEntry> skipped;    // the first kImportSkipsListed skips, in the order met
    uint64_t skipped_unlisted = 0;        // the skips after those, counted only
    uint64_t folders = 0;                 // every folder of the planned tree, every level
    // Every input file read whole (an .eml, .msg or MBOX file), with the
    // digest of what was read; proven unchanged before the store is kept.
    std::vector<ImportSource> sources;

    // Every skip, listed or not.
    [[nodiscard]] uint64_t skipped_total() const { return skipped.size() + skipped_unlisted; }
};

struct ImportPlan {
    StorePlan store;
    ImportDetails details;
};

// Appends a SkippedEntry, or only counts it once kImportSkipsListed are held.
void push_skipped_input(ImportDetails& lists, std::string origin_path, std::optional<uint64_t> index,
                        std::string_view code, std::string reason);

// Records an input file read whole, with the digest of its bytes.
void record_import_source(ImportDetails& lists, const std::filesystem::path& path, Sha256Digest sha256);

// A folder with that name, the container class "IPF.Note", no messages and
// no children.
[[nodiscard]] PlanFolder new_plan_folder(std::string name);

// Each folder counts 1 plus the count of its children (counted without
// recursion, however deep the tree).
[[nodiscard]] uint64_t count_plan_folders(const std::vector<PlanFolder>& folders);

// The details as the import report's details object: keys folders, imported,
// skipped; entries with folder, notes, origin, subject / code, origin,
// reason; origins with index (null when absent) and path.
[[nodiscard]] JsonValue import_details_json(const ImportDetails& details);
// The same object written member by member, the same bytes as writing
// import_details_json's value, without building it.
void write_import_details_json(JsonWriter& w, const ImportDetails& details);

// A path's last component (trailing slashes ignored) as lossy text; nothing
// when the path has none (empty, "." or "..").
[[nodiscard]] std::optional<std::string> import_file_name(std::string_view path);

// The stem of a path's last component (trailing slashes ignored): the name up
// to its last "." when that dot is not its first character, else the whole
// name, as lossy text; nothing when the path has no last component (empty,
// "." or "..").
[[nodiscard]] std::optional<std::string> import_file_stem(std::string_view path);

// The store name when none is given: the output file name up to its last "."
// when that dot is not its first character (lossy text), or "Imported" when
// the output path has no file name.
[[nodiscard]] std::string default_import_store_name(std::string_view output_path);

// The FILETIME of seconds since 1970: (seconds + 11644473600) x 10,000,000,
// or nothing when the sum is negative or the product does not fit in 64 bits.
[[nodiscard]] std::optional<uint64_t> filetime_from_unix_seconds(int64_t seconds);

// The import time of an "import-time" option text: an optional "+" or "-"
// and decimal digits within the signed 64-bit range. The refusal is the
// request's usage error text: "--import-time {}: expected Unix seconds" or
// "--import-time out of range".
[[nodiscard]] std::expected<uint64_t, std::string> parse_import_time(std::string_view text);

// The import time when no option gives one: the clock's whole seconds since
// 1970 (0 when the clock reads before 1970).
[[nodiscard]] uint64_t current_import_time();

}  // namespace kelvane
