/*
 * Keeps the imported entries as packed byte records in large chunks, and decodes them on demand. A
 * record names its folder by id and leaves out an origin path equal to the one before it, so
 * records are read forwards with a Cursor that carries the last path along. Marks at regular
 * entries, which hold their own path, let a read start near the wanted entry. A record lies wholly
 * within one chunk.
 */
#include <algorithm>
#include <utility>

#include "kelvane/pst-import/import_records.hpp"

namespace kelvane {
namespace {

// Records are appended into chunks of this size (a larger record gets a
// chunk of its own), so the list grows without copying what it holds.
constexpr size_t kChunkBytes = size_t{64} << 10;
// Every this many entries the list keeps where the entry begins, and that
// entry holds its origin path itself, so entry i is read from the mark
// before it in at most this many steps.
constexpr size_t kMarkEvery = 64;

// The first byte of a record.
constexpr uint8_t kPathInline = 1;  // the origin path follows; else the entry before's
// Tells an entry without an index from one whose index is 0.
constexpr uint8_t kHasIndex = 2;
constexpr uint8_t kHasNotes = 4;

// Writes seven bits a byte, lowest first, with the high bit set on all but the last byte: 300
// becomes 0xAC 0x02.
void put_number(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The length goes first, so the text may hold any byte.
void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size());
    out.append(text);
}

std::span<const uint8_t> bytes_of(const std::string& chunk) {
    return {reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()};
}

// One record read from `at` on; `at` ends after it.
ImportedEntryView read_record(std::span<const uint8_t> bytes, size_t& at, std::string_view previous_path,
                              const std::vector<std::string>& folders) {
    using packed_entries::read_number;
    using packed_entries::read_text;
    // The fields are read in the order append writes them; a change to one needs the same change
    // in the other.
    ImportedEntryView v;
    const uint8_t flags = bytes[at++];
    v.folder = folders[static_cast<size_t>(read_number(bytes, at))];
    v.path = (flags & kPathInline) != 0 ? read_text(bytes, at) : previous_path;
    if ((flags & kHasIndex) != 0) v.index = read_number(bytes, at);
    v.subject = read_text(bytes, at);
    if ((flags & kHasNotes) != 0) {
        v.note_count = read_number(bytes, at);
        // The byte length lets a reader step over the notes without decoding them.
        const size_t length = static_cast<size_t>(read_number(bytes, at));
        v.notes = bytes.subspan(at, length);
        at += length;
    }
    return v;
}

}  // namespace

// Copies the texts, so the result does not depend on the list it was read from.
ImportedEntry ImportedEntryView::entry() const {
    ImportedEntry e{InputOrigin{std::string(path), index}, std::string(folder), std::string(subject), {}};
    e.notes.reserve(static_cast<size_t>(note_count));
    for_each_note([&](std::string_view code, std::string_view message) {
        e.notes.push_back(ImportNote{std::string(code), std::string(message)});
    });
    return e;
}

// An id is the folder's position in folders_ and is stored in records, so folders_ must not be
// reordered or shortened while they exist.
uint32_t ImportedEntries::folder_id(std::string_view folder) {
    const auto found = folder_ids_.find(std::string(folder));
    if (found != folder_ids_.end()) return found->second;
    const auto id = static_cast<uint32_t>(folders_.size());
    folders_.emplace_back(folder);
    folder_ids_.emplace(std::string(folder), id);
    return id;
}

void ImportedEntries::append(const InputOrigin& origin, std::string_view folder, std::string_view subject,
                             std::span<const ImportNote> notes) {
    // A marked entry writes its path even when it repeats, because the mark's cursor starts with
    // an empty path. Entry 0 is marked, so the first record has its path as well.
    const bool mark = count_ % kMarkEvery == 0;
    const bool path_inline = mark || origin.path != last_path_;
    record_.clear();
    record_.push_back(static_cast<char>((path_inline ? kPathInline : 0) | (origin.index ? kHasIndex : 0) |
                                        (notes.empty() ? 0 : kHasNotes)));
    put_number(record_, folder_id(folder));
    if (path_inline) put_text(record_, origin.path);
    if (origin.index) put_number(record_, *origin.index);
    put_text(record_, subject);
    // Packed separately first, since their total length is written ahead of them.
    if (!notes.empty()) {
        std::string packed;
        for (const ImportNote& n : notes) {
            put_text(packed, n.code);
            put_text(packed, n.message);
        }
        put_number(record_, notes.size());
        put_text(record_, packed);
    }
    // A record goes into the last chunk only if it fits the space reserved there, so appending
    // does not move the bytes already in it.
    if (chunks_.empty() || chunks_.back().size() + record_.size() > std::max(kChunkBytes, chunks_.back().capacity())) {
        chunks_.emplace_back();
        chunks_.back().reserve(std::max(kChunkBytes, record_.size()));
    }
    // Has to come after the choice of chunk and before the append, so that the offset is the
    // record's first byte.
    if (mark) marks_.push_back(Cursor{count_, chunks_.size() - 1, chunks_.back().size(), {}});
    chunks_.back().append(record_);
    if (origin.path != last_path_) last_path_ = origin.path;
    ++count_;
}

ImportedEntryView ImportedEntries::view_at(const Cursor& c) const {
    size_t at = c.offset;
    return read_record(bytes_of(chunks_[c.chunk]), at, c.path, folders_);
}

// Decodes the record only to find its end and its path, which the next record may rely on. At the
// end of a chunk the cursor moves on to the next one, if there is one.
void ImportedEntries::advance(Cursor& c) const {
    const std::span<const uint8_t> bytes = bytes_of(chunks_[c.chunk]);
    size_t at = c.offset;
    c.path = read_record(bytes, at, c.path, folders_).path;
    c.offset = at;
    ++c.entry;
    if (c.offset == bytes.size() && c.chunk + 1 < chunks_.size()) {
        ++c.chunk;
        c.offset = 0;
    }
}

// Entry 200 starts from mark 3, which is entry 192, and takes 8 steps. The index must be below the
// number of entries.
ImportedEntryView ImportedEntries::view(size_t i) const {
    Cursor c = marks_[i / kMarkEvery];
    for (size_t n = i % kMarkEvery; n > 0; --n) advance(c);
    return view_at(c);
}

// Records refer to folders by id, so they follow a rename without being rewritten; no result from
// rename keeps the name. Two folders may end up with the same text, and later appends then use the
// lower id.
void ImportedEntries::rename_folders(const std::function<std::optional<std::string>(std::string_view)>& rename) {
    folder_ids_.clear();
    for (size_t id = 0; id < folders_.size(); ++id) {
        if (auto renamed = rename(folders_[id])) folders_[id] = std::move(*renamed);
        folder_ids_.emplace(folders_[id], static_cast<uint32_t>(id));  // the first of a text keeps it
    }
}

void ImportedEntries::clear() { *this = ImportedEntries(); }

// Compares decoded entries and not raw chunks, since equal folder names can have different ids in
// the two lists. For empty lists the loop does not run, so no chunk is touched.
bool operator==(const ImportedEntries& a, const ImportedEntries& b) {
    if (a.count_ != b.count_) return false;
    ImportedEntries::Cursor ca{};
    ImportedEntries::Cursor cb{};
    for (; ca.entry < a.count_; a.advance(ca), b.advance(cb)) {
        const ImportedEntryView x = a.view_at(ca);
        const ImportedEntryView y = b.view_at(cb);
        if (x.path != y.path || x.index != y.index || x.folder != y.folder || x.subject != y.subject ||
            x.note_count != y.note_count || !std::equal(x.notes.begin(), x.notes.end(), y.notes.begin(), y.notes.end())) {
            return false;
        }
    }
    return true;
}

}  // namespace kelvane
