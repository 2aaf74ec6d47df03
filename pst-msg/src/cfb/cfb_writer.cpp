/*
 * Builds a version 3 compound file in memory from storages and streams added by path. Additions go
 * through add_entry, which gives each entry the next index in entries_; that index later serves as
 * its directory entry number, with the root at 0. A parent storage has to be added before anything
 * inside it. Nothing is laid out until finish, which counts sectors and fixes the chains first,
 * then writes the regions in the same order: FAT, DIFAT, directory, mini FAT, mini stream and big
 * streams.
 */
#include "kelvane/pst-msg/cfb/cfb_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "cfb/cfb_layout.hpp"
#include "cfb/cfb_names.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {

using namespace cfb;

struct CfbWriter::Entry {
    std::string name;    // UTF-8, empty for the root
    std::u16string units;
    bool storage = false;
    uint32_t parent = kNoStream;
    std::vector<uint32_t> children;                        // creation order
    // Keyed by name_key, so two names with the same key cannot coexist in one storage. Its order
    // is also that of the sibling tree.
    std::map<std::u16string, uint32_t, KeyLess> by_key;    // [MS-CFB] order
    std::vector<uint8_t> owned;
    // What finish reads: it points into owned or, for a view, into the caller's memory.
    std::span<const uint8_t> data;
    uint64_t creation = 0;
    uint64_t modification = 0;
};

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kEntriesPerSector = kSector / 4;
// The last slot of a DIFAT sector holds the number of the next one, which leaves 127 for FAT
// sectors.
constexpr uint32_t kDifatPerSector = kEntriesPerSector - 1;
constexpr uint64_t kMaxStreamV3 = 0x80000000ull;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

CfbError error(std::string message) { return CfbError{std::move(message)}; }

// Floor of log2(n + 1): the number of complete levels of a balanced tree of
// n nodes built by splitting at the middle.
uint32_t full_levels(size_t n) {
    // For n = 6 the loop passes 1 and 3 and stops at 7, giving 2 complete levels; the 3 nodes left
    // over form the incomplete third.
    uint32_t levels = 0;
    while ((size_t{1} << (levels + 1)) - 1 <= n) ++levels;
    return levels;
}

// The sibling tree of one storage: the children in key order, split at the
// middle. Every level but the last is complete, so black complete levels and
// red nodes on an incomplete last level give equal black heights and no red
// node with a red child.
struct TreeLinks {
    uint32_t left = kNoStream, right = kNoStream;
    uint8_t color = kColorBlack;
};

// Links the ids in sorted[lo, hi) and returns the id at the top of that range, or kNoStream for an
// empty one. links is indexed by entry id, so one vector serves the trees of all storages. With
// six children the tops are position 3, then 1 and 5, then 0, 2 and 4; black_levels is 2, so those
// last three are red.
uint32_t build_tree(const std::vector<uint32_t>& sorted, size_t lo, size_t hi, uint32_t depth, uint32_t black_levels,
                    std::vector<TreeLinks>& links) {
    if (lo >= hi) return kNoStream;
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t id = sorted[mid];
    links[id].color = depth < black_levels ? kColorBlack : kColorRed;
    links[id].left = build_tree(sorted, lo, mid, depth + 1, black_levels, links);
    links[id].right = build_tree(sorted, mid + 1, hi, depth + 1, black_levels, links);
    return id;
}

}  // namespace

CfbWriter::CfbWriter() {
    auto root = std::make_unique<Entry>();
    root->name = "Root Entry";
    root->units = u"Root Entry";
    root->storage = true;
    entries_.push_back(std::move(root));
}
// Entry is defined in this source, and destroying a std::unique_ptr<Entry> needs the full type, so
// the destructor and the moves are defaulted here.
CfbWriter::~CfbWriter() = default;
CfbWriter::CfbWriter(CfbWriter&&) noexcept = default;
CfbWriter& CfbWriter::operator=(CfbWriter&&) noexcept = default;

// Descends through by_key from the root, one path part at a time; a path without parts yields 0,
// the root. A stream has no children, so a path leading through one ends as a missing entry.
CfbResult<uint32_t> CfbWriter::find(std::string_view path) const {
    auto parts = split_path(path);
    if (!parts) return std::unexpected(error(fmt::format("{}: not an absolute path", path)));
    uint32_t at = 0;
    for (std::string_view part : *parts) {
        auto units = name_units(part);
        const Entry& e = *entries_[at];
        auto it = units ? e.by_key.find(name_key(*units)) : e.by_key.end();
        if (it == e.by_key.end()) return std::unexpected(error(fmt::format("{}: no such entry", path)));
        at = it->second;
    }
    return at;
}

// Makes every check before it changes the writer, so a refused path leaves no trace. Missing
// parents are not created: "/a/b" needs "/a" to exist as a storage.
CfbResult<uint32_t> CfbWriter::add_entry(std::string_view path, bool storage) {
    auto parts = split_path(path);
    if (!parts || parts->empty()) return std::unexpected(error(fmt::format("{}: not a path below the root", path)));
    const std::string_view name = parts->back();
    auto units = name_units(name);
    if (!units) return std::unexpected(error(fmt::format("{}: name is not valid UTF-8", path)));
    if (units->size() > kMaxNameUnits)
        return std::unexpected(
            error(fmt::format("{}: name of {} UTF-16 units (at most {})", path, units->size(), kMaxNameUnits)));
    if (name.find_first_of("\\:!") != std::string_view::npos)
        return std::unexpected(error(fmt::format("{}: name holds one of \\ : !", path)));
    if (entries_.size() >= kMaxRegSid) return std::unexpected(error("too many directory entries"));

    uint32_t parent = 0;
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
        auto part_units = name_units((*parts)[i]);
        const Entry& e = *entries_[parent];
        auto it = part_units ? e.by_key.find(name_key(*part_units)) : e.by_key.end();
        if (it == e.by_key.end() || !entries_[it->second]->storage)
            return std::unexpected(error(fmt::format("{}: parent storage does not exist", path)));
        parent = it->second;
    }
    Entry& p = *entries_[parent];
    std::u16string key = name_key(*units);
    if (p.by_key.contains(key)) return std::unexpected(error(fmt::format("{}: entry exists", path)));

    const auto id = static_cast<uint32_t>(entries_.size());
    auto e = std::make_unique<Entry>();
    e->name = std::string(name);
    e->units = std::move(*units);
    e->storage = storage;
    e->parent = parent;
    // p stays valid across the push_back below because entries_ holds pointers and the Entry
    // objects do not move.
    p.by_key.emplace(std::move(key), id);
    p.children.push_back(id);
    entries_.push_back(std::move(e));
    return id;
}

CfbResult<void> CfbWriter::create_storage(std::string_view path) {
    auto id = add_entry(path, true);
    if (!id) return std::unexpected(id.error());
    return {};
}

CfbResult<void> CfbWriter::create_stream(std::string_view path, std::vector<uint8_t> bytes) {
    // Tested before add_entry, because an entry that has been added is not taken back.
    if (bytes.size() > kMaxStreamV3)
        return std::unexpected(error(fmt::format("{}: stream of {} bytes (at most {})", path, bytes.size(), kMaxStreamV3)));
    auto id = add_entry(path, false);
    if (!id) return std::unexpected(id.error());
    Entry& e = *entries_[*id];
    e.owned = std::move(bytes);
    // The span is set after the move into owned, so that it refers to the final buffer. Moving the
    // writer keeps it valid, as the Entry stays where it is.
    e.data = e.owned;
    return {};
}

// Stores the span alone, so the caller has to keep the bytes alive and unchanged until finish has
// copied them.
CfbResult<void> CfbWriter::create_stream_view(std::string_view path, std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxStreamV3)
        return std::unexpected(error(fmt::format("{}: stream of {} bytes (at most {})", path, bytes.size(), kMaxStreamV3)));
    auto id = add_entry(path, false);
    if (!id) return std::unexpected(id.error());
    entries_[*id]->data = bytes;
    return {};
}

std::vector<CfbWalkEntry> CfbWriter::walk() const {
    std::vector<CfbWalkEntry> out;
    out.reserve(entries_.size());
    // (entry, its path); children pushed in reverse to pop in creation order.
    std::vector<std::pair<uint32_t, std::string>> stack;
    stack.emplace_back(0, "/");
    while (!stack.empty()) {
        // Taken out before pop_back destroys the element and before the pushes below can
        // reallocate the stack.
        auto [id, path] = std::move(stack.back());
        stack.pop_back();
        const Entry& e = *entries_[id];
        out.push_back({path, e.storage});
        const std::string prefix = id == 0 ? "/" : path + "/";
        for (auto it = e.children.rbegin(); it != e.children.rend(); ++it)
            stack.emplace_back(*it, prefix + entries_[*it]->name);
    }
    return out;
}

CfbResult<void> CfbWriter::set_times(std::string_view path, uint64_t creation, uint64_t modification) {
    auto id = find(path);
    if (!id) return std::unexpected(id.error());
    Entry& e = *entries_[*id];
    if (!e.storage) return std::unexpected(error(fmt::format("{}: a stream has no time stamps", path)));
    // The root may still get a modification time, as long as creation is 0.
    if (*id == 0 && creation != 0)
        return std::unexpected(error("the root storage has no creation time"));
    e.creation = creation;
    e.modification = modification;
    return {};
}

// Consumes the writer: success leaves it holding just an empty root, while the error for too many
// sectors comes before any entry is touched. Sizes are settled first because the header and the
// FAT precede the data yet need its final sector numbers.
CfbResult<std::vector<uint8_t>> CfbWriter::finish() && {
    const auto n = static_cast<uint32_t>(entries_.size());
    // Mini stream and big-stream sector counts.
    uint64_t mini_sectors = 0, big_sectors = 0;
    // Holds a mini sector number for a small stream and a sector number for a big one. An empty
    // stream keeps kEndOfChain, as it has no chain.
    std::vector<uint32_t> start(n, kEndOfChain);
    for (uint32_t id = 1; id < n; ++id) {
        const Entry& e = *entries_[id];
        if (e.storage || e.data.empty()) continue;
        // Small streams share the mini stream and are counted in mini sectors of 64 bytes, the
        // others in sectors of 512: 100 bytes take 2 mini sectors, 5,000 bytes take 10 sectors.
        if (e.data.size() < kMiniStreamCutoff) {
            start[id] = static_cast<uint32_t>(mini_sectors);
            mini_sectors += ceil_div(e.data.size(), kMiniSectorSize);
        } else {
            big_sectors += ceil_div(e.data.size(), kSector);
        }
    }
    const uint64_t dir_sectors = ceil_div(n, kSector / kDirEntrySize);
    const uint64_t minifat_sectors = ceil_div(mini_sectors * 4, kSector);
    const uint64_t ministream_sectors = ceil_div(mini_sectors * kMiniSectorSize, kSector);
    const uint64_t data_sectors = dir_sectors + minifat_sectors + ministream_sectors + big_sectors;

    // FAT sectors F and DIFAT sectors X: F sectors must map all F + X + data.
    uint64_t fat = ceil_div(data_sectors, kEntriesPerSector), difat = 0;
    // FAT and DIFAT sectors occupy FAT slots themselves, so the count is raised until it covers
    // itself too. With 128 data sectors fat starts at 1, needs 129 slots, becomes 2, and the 130
    // slots then fit.
    for (;;) {
        difat = fat > kHeaderDifatEntries ? ceil_div(fat - kHeaderDifatEntries, kDifatPerSector) : 0;
        const uint64_t need = ceil_div(data_sectors + fat + difat, kEntriesPerSector);
        if (need <= fat) break;
        fat = need;
    }
    const uint64_t total = fat + difat + data_sectors;
    // The limit also keeps the sector numbers cast below within 32 bits.
    if (total > kMaxRegSect) return std::unexpected(error(fmt::format("{} sectors (at most {})", total, kMaxRegSect)));

    const auto first_difat = static_cast<uint32_t>(fat);
    const auto first_dir = static_cast<uint32_t>(fat + difat);
    const auto first_minifat = static_cast<uint32_t>(first_dir + dir_sectors);
    const auto first_ministream = static_cast<uint32_t>(first_minifat + minifat_sectors);
    auto next_big = static_cast<uint32_t>(first_ministream + ministream_sectors);

    std::vector<uint32_t> fat_table(fat * kEntriesPerSector, kFreeSect);
    // Links consecutive sectors, each to the next and the last to kEndOfChain; a count of 0 writes
    // nothing. From sector 5 with count 3, slots 5, 6 and 7 hold 6, 7 and kEndOfChain.
    auto chain = [&](uint32_t first, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i)
            fat_table[first + i] = i + 1 < count ? static_cast<uint32_t>(first + i + 1) : kEndOfChain;
    };
    for (uint32_t s = 0; s < fat; ++s) fat_table[s] = kFatSect;
    for (uint32_t s = first_difat; s < first_dir; ++s) fat_table[s] = kDifSect;
    chain(first_dir, dir_sectors);
    chain(first_minifat, minifat_sectors);
    chain(first_ministream, ministream_sectors);
    // Places big streams in id order. The loop that copies their bytes has to visit them in the
    // same order, or the chains would lead to other streams' data.
    for (uint32_t id = 1; id < n; ++id) {
        const Entry& e = *entries_[id];
        if (e.storage || e.data.size() < kMiniStreamCutoff) continue;
        start[id] = next_big;
        const uint64_t count = ceil_div(e.data.size(), kSector);
        chain(next_big, count);
        next_big = static_cast<uint32_t>(next_big + count);
    }

    // Mini FAT: one chain per small stream, in creation order.
    std::vector<uint32_t> minifat_table(minifat_sectors * kEntriesPerSector, kFreeSect);
    // start[id] counts mini sectors from the start of the mini stream, so it indexes this table
    // and not the FAT.
    for (uint32_t id = 1; id < n; ++id) {
        const Entry& e = *entries_[id];
        if (e.storage || e.data.empty() || e.data.size() >= kMiniStreamCutoff) continue;
        const uint64_t count = ceil_div(e.data.size(), kMiniSectorSize);
        for (uint64_t i = 0; i < count; ++i)
            minifat_table[start[id] + i] = i + 1 < count ? static_cast<uint32_t>(start[id] + i + 1) : kEndOfChain;
    }

    // Sibling trees.
    std::vector<TreeLinks> links(n);
    std::vector<uint32_t> child(n, kNoStream);
    for (uint32_t id = 0; id < n; ++id) {
        const Entry& e = *entries_[id];
        if (!e.storage || e.by_key.empty()) continue;
        std::vector<uint32_t> sorted;
        sorted.reserve(e.by_key.size());
        for (const auto& [key, c] : e.by_key) sorted.push_back(c);
        child[id] = build_tree(sorted, 0, sorted.size(), 0, full_levels(sorted.size()), links);
    }

    // Output.
    std::vector<uint8_t> out;
    // The header takes the room of one sector, so sector s begins at byte (s + 1) * 512.
    out.reserve((total + 1) * kSector);
    out.resize(kHeaderSize, 0);
    std::copy(kSignature.begin(), kSignature.end(), out.begin());
    write_u16_le(out, header::kMinorVersion, 0x003E);
    write_u16_le(out, header::kMajorVersion, 3);
    write_u16_le(out, header::kByteOrder, 0xFFFE);
    write_u16_le(out, header::kSectorShift, 9);
    write_u16_le(out, header::kMiniSectorShift, 6);
    write_u32_le(out, header::kFatSectorCount, static_cast<uint32_t>(fat));
    write_u32_le(out, header::kFirstDirSector, first_dir);
    write_u32_le(out, header::kMiniStreamCutoff, kMiniStreamCutoff);
    write_u32_le(out, header::kFirstMiniFatSector, minifat_sectors ? first_minifat : kEndOfChain);
    write_u32_le(out, header::kMiniFatSectorCount, static_cast<uint32_t>(minifat_sectors));
    write_u32_le(out, header::kFirstDifatSector, difat ? first_difat : kEndOfChain);
    write_u32_le(out, header::kDifatSectorCount, static_cast<uint32_t>(difat));
    // The FAT begins at sector 0, so the number of its i-th sector is i itself.
    for (uint32_t i = 0; i < kHeaderDifatEntries; ++i)
        write_u32_le(out, header::kDifat + 4 * i, i < fat ? i : kFreeSect);

    auto append_u32s = [&](const std::vector<uint32_t>& values) {
        const size_t at = out.size();
        out.resize(at + values.size() * 4);
        for (size_t i = 0; i < values.size(); ++i) write_u32_le(out, at + 4 * i, values[i]);
    };
    auto pad_to_sector = [&] { out.resize(kHeaderSize + ceil_div(out.size() - kHeaderSize, kSector) * kSector, 0); };

    append_u32s(fat_table);
    // DIFAT sectors: the FAT sectors past the header's 109, 127 per sector,
    // each sector ending in the number of the next.
    for (uint64_t d = 0; d < difat; ++d) {
        std::vector<uint32_t> sector(kEntriesPerSector, kFreeSect);
        for (uint32_t i = 0; i < kDifatPerSector; ++i) {
            // With 110 FAT sectors there is one DIFAT sector, and its first slot holds 109.
            const uint64_t f = kHeaderDifatEntries + d * kDifatPerSector + i;
            if (f < fat) sector[i] = static_cast<uint32_t>(f);
        }
        sector[kDifatPerSector] = d + 1 < difat ? static_cast<uint32_t>(first_difat + d + 1) : kEndOfChain;
        append_u32s(sector);
    }

    // Directory.
    for (uint32_t id = 0; id < dir_sectors * (kSector / kDirEntrySize); ++id) {
        // Entries are written in id order because the sibling and child links are entry numbers.
        // Unused entries fill the last directory sector; their type byte stays 0.
        const size_t at = out.size();
        out.resize(at + kDirEntrySize, 0);
        if (id >= n) {
            write_u32_le(out, at + dirent::kLeft, kNoStream);
            write_u32_le(out, at + dirent::kRight, kNoStream);
            write_u32_le(out, at + dirent::kChild, kNoStream);
            continue;
        }
        const Entry& e = *entries_[id];
        for (size_t i = 0; i < e.units.size(); ++i) write_u16_le(out, at + dirent::kName + 2 * i, e.units[i]);
        // The length is in bytes and counts the terminating zero unit: "Root Entry" has 10 units,
        // which gives 22. The terminator itself comes from the zero fill.
        write_u16_le(out, at + dirent::kNameLength, static_cast<uint16_t>((e.units.size() + 1) * 2));
        out[at + dirent::kType] = id == 0 ? kTypeRoot : e.storage ? kTypeStorage : kTypeStream;
        out[at + dirent::kColor] = id == 0 ? kColorBlack : links[id].color;
        write_u32_le(out, at + dirent::kLeft, links[id].left);
        write_u32_le(out, at + dirent::kRight, links[id].right);
        write_u32_le(out, at + dirent::kChild, child[id]);
        write_u64_le(out, at + dirent::kCreationTime, e.creation);
        write_u64_le(out, at + dirent::kModificationTime, e.modification);
        if (id == 0) {
            write_u32_le(out, at + dirent::kStartSector, ministream_sectors ? first_ministream : kEndOfChain);
            // Whole mini sectors, not whole sectors: 3 mini sectors give 192 bytes, though the
            // chain covers 512.
            write_u64_le(out, at + dirent::kStreamSize, mini_sectors * kMiniSectorSize);
        } else if (!e.storage) {
            write_u32_le(out, at + dirent::kStartSector, start[id]);
            write_u64_le(out, at + dirent::kStreamSize, e.data.size());
        }
    }

    append_u32s(minifat_table);
    // Mini stream: each small stream padded to whole mini sectors.
    for (uint32_t id = 1; id < n; ++id) {
        const Entry& e = *entries_[id];
        if (e.storage || e.data.empty() || e.data.size() >= kMiniStreamCutoff) continue;
        out.insert(out.end(), e.data.begin(), e.data.end());
        // The outer remainder turns a full 64 into 0, so 100 bytes get 28 bytes of padding and 128
        // bytes get none.
        out.resize(out.size() + (kMiniSectorSize - e.data.size() % kMiniSectorSize) % kMiniSectorSize, 0);
    }
    pad_to_sector();
    // Big streams, each released once copied.
    for (uint32_t id = 1; id < n; ++id) {
        Entry& e = *entries_[id];
        if (e.storage || e.data.size() < kMiniStreamCutoff) continue;
        out.insert(out.end(), e.data.begin(), e.data.end());
        pad_to_sector();
        // The span is cleared first because it may point into owned. The swap gives the memory
        // back, where clear() would keep the capacity.
        e.data = {};
        std::vector<uint8_t>().swap(e.owned);
    }
    // Catches a mismatch between the sector counts planned above and the bytes written.
    internal_check(out.size() == (total + 1) * kSector, "compound file layout size");
    *this = CfbWriter();
    return out;
}

}  // namespace kelvane
