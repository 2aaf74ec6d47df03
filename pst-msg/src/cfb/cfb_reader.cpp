/*
 * Opens a compound file held in memory, checks its structure once, and then answers lookups and
 * stream reads from the tables built on the way. open() works in a fixed order because each step
 * needs the one before: header, DIFAT, FAT, directory slots, storage tree, mini FAT, mini stream,
 * and last the chain of each reachable stream. One ownership table is shared by these steps, so a
 * sector used by two structures is an error. The later calls index the tables without repeating
 * those checks. The reader refers to the caller's bytes, which must therefore outlive it.
 */
#include "kelvane/pst-msg/cfb/cfb_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cfb/cfb_layout.hpp"
#include "cfb/cfb_names.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf16.hpp"

namespace kelvane {

using namespace cfb;

namespace {

// Cannot collide with an owner number: at most 0xFFFFFFFA directory entries are accepted, so the
// largest owner is 5 + 0xFFFFFFF9 = 0xFFFFFFFE.
constexpr uint32_t kUnclaimed = 0xFFFFFFFF;
// Owners of sectors: the fixed structures, then stream entry k as kFirstStream + k.
enum Owner : uint32_t { kOwnerFat = 0, kOwnerDifat, kOwnerDirectory, kOwnerMiniFat, kOwnerMiniStream, kFirstStream };

// Rounds up without forming a + b - 1, which could overflow: 4097 / 512 gives 8 + 1 = 9, and 0
// gives 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

std::unexpected<CfbError> fail(std::string message) { return std::unexpected(CfbError{std::move(message)}); }

// The state of one open: the file, the sector owners and the names of the
// chains for messages.
class Opener {
public:
    Opener(std::span<const uint8_t> file, uint32_t sector_size) : file_(file), ss_(sector_size) {
        // The header takes up one sector's length, and a short last sector counts too. With
        // 512-byte sectors a 1300-byte file has 788 bytes after the header, hence 2 sectors, the
        // second of 276 bytes. claim() accepts that one while sector() refuses it, so stream data
        // may end in a short sector but the FAT and the directory may not.
        sectors_ = file.size() > ss_ ? ceil_div(file.size() - ss_, ss_) : 0;
        owner_.assign(sectors_, kUnclaimed);
    }

    // Sector 0 follows the header, at offset 512 or 4096. The number is widened first because the
    // product can exceed 32 bits.
    uint64_t sector_offset(uint32_t s) const { return (uint64_t{s} + 1) * ss_; }

    // Marks sector s as part of `owner`'s chain.
    CfbResult<void> claim(uint32_t s, uint32_t owner) {
        // The range test comes first because it guards the index into owner_. Claims stay for the
        // whole of open(), so following chains ends after at most as many steps as the file has
        // sectors: a chain that turns back meets its own mark, and one that runs into another
        // meets a foreign mark.
        if (s >= sectors_) return fail(fmt::format("sector {} lies outside the {}-byte file", s, file_.size()));
        if (owner_[s] == owner) return fail(fmt::format("the sector chain of {} loops at sector {}", name(owner), s));
        if (owner_[s] != kUnclaimed)
            return fail(fmt::format("sector {} belongs to {} and to {}", s, name(owner_[s]), name(owner)));
        owner_[s] = owner;
        return {};
    }

    // The whole sector s, which must lie in the file.
    CfbResult<std::span<const uint8_t>> sector(uint32_t s) const {
        // The offset is compared with the file size before the subtraction, which would wrap
        // around for a sector past the end.
        const uint64_t at = sector_offset(s);
        if (at > file_.size() || file_.size() - at < ss_)
            return fail(fmt::format("sector {} lies outside the {}-byte file", s, file_.size()));
        return file_.subspan(at, ss_);
    }

    // Follows a FAT chain from `first`, claiming each sector: `count`
    // sectors, or up to ENDOFCHAIN when count is absent.
    template <class Visit>
    CfbResult<void> chain(const std::vector<uint32_t>& fat, uint32_t first, std::optional<uint64_t> count,
                          uint32_t owner, uint64_t bytes, Visit&& visit) {
        // With a count, the chain must supply that many sectors, and whatever number follows the
        // last one is not judged. Without a count, ENDOFCHAIN ends it, and a chain that begins
        // with ENDOFCHAIN is empty and valid.
        uint32_t s = first;
        for (uint64_t i = 0; !count || i < *count; ++i) {
            if (s == kEndOfChain) {
                if (!count) return {};
                return fail(fmt::format("the sector chain of {} ends after {} sectors ({} bytes need {})", name(owner),
                                        i, bytes, *count));
            }
            // Catches the remaining special numbers, such as a free-sector mark in the middle of a
            // chain, so the message can show the value found.
            if (s > kMaxRegSect)
                return fail(fmt::format("the sector chain of {} holds 0x{:08X} after {} sectors", name(owner), s, i));
            // Claiming before visiting means the visitor sees a sector at most once and may append
            // its contents without checking for repeats.
            if (auto c = claim(s, owner); !c) return c;
            if (auto v = visit(s); !v) return v;
            // This lookup happens after the last counted sector as well. read_stream relies on it,
            // since it reads fat_ for the final sector of a stream too.
            if (s >= fat.size()) return fail(fmt::format("sector {} has no FAT entry", s));
            s = fat[s];
        }
        return {};
    }

    std::string name(uint32_t owner) const {
        switch (owner) {
            case kOwnerFat: return "the FAT";
            case kOwnerDifat: return "the DIFAT";
            case kOwnerDirectory: return "the directory";
            case kOwnerMiniFat: return "the mini FAT";
            case kOwnerMiniStream: return "the mini stream";
            default: return fmt::format("directory entry {}", owner - kFirstStream);
        }
    }

    uint64_t sectors() const { return sectors_; }

private:
    std::span<const uint8_t> file_;
    uint32_t ss_;
    uint64_t sectors_ = 0;
    // One element per sector, holding the owner's number or kUnclaimed.
    std::vector<uint32_t> owner_;
};

// [MS-CFB] 2.6.4 order of an entry's name against a comparison key, without
// building the entry's key: negative, zero or positive.
int compare_to_key(std::span<const uint8_t> file, const CfbReader::Entry& e, std::u16string_view key) {
    // Length decides before content, so "Z" sorts ahead of "ab". The key must already be
    // upper-cased; the entry's units are folded one at a time while comparing. The name begins at
    // offset 0 of the entry, so no field offset is added.
    if (e.name_units != key.size()) return e.name_units < key.size() ? -1 : 1;
    for (size_t i = 0; i < key.size(); ++i) {
        const char16_t u = upper_unit(static_cast<char16_t>(load_u16_le(file.data() + e.offset + 2 * i)));
        if (u != key[i]) return u < key[i] ? -1 : 1;
    }
    return 0;
}

// The same order between two entries.
int compare_entries(std::span<const uint8_t> file, const CfbReader::Entry& a, const CfbReader::Entry& b) {
    // Needs name_units of both entries, which the tree walk in open() fills in, and must agree
    // with compare_to_key, because find() searches the lists sorted by this function.
    if (a.name_units != b.name_units) return a.name_units < b.name_units ? -1 : 1;
    for (size_t i = 0; i < a.name_units; ++i) {
        const char16_t x = upper_unit(static_cast<char16_t>(load_u16_le(file.data() + a.offset + 2 * i)));
        const char16_t y = upper_unit(static_cast<char16_t>(load_u16_le(file.data() + b.offset + 2 * i)));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace

CfbResult<CfbReader> CfbReader::open(std::span<const uint8_t> file) {
    // Covers all the header reads below: the last DIFAT number in the header ends at 76 + 4 * 109
    // = 512.
    if (file.size() < kHeaderSize)
        return fail(fmt::format("{} bytes, too short for a compound-file header", file.size()));
    if (!std::equal(kSignature.begin(), kSignature.end(), file.begin())) return fail("no compound-file signature");
    const uint16_t byte_order = read_u16_le(file, header::kByteOrder);
    if (byte_order != 0xFFFE) return fail(fmt::format("byte order mark 0x{:04X} (expected 0xFFFE)", byte_order));
    const uint16_t major = read_u16_le(file, header::kMajorVersion);
    if (major != 3 && major != 4) return fail(fmt::format("major version {} (expected 3 or 4)", major));
    const uint16_t shift = read_u16_le(file, header::kSectorShift);
    // The version fixes the sector size: 1 << 9 = 512 bytes for version 3 and 1 << 12 = 4096 for
    // version 4.
    if (shift != (major == 3 ? 9 : 12))
        return fail(fmt::format("sector shift {} in a version {} file", shift, major));
    const uint16_t mini_shift = read_u16_le(file, header::kMiniSectorShift);
    if (mini_shift != 6) return fail(fmt::format("mini sector shift {} (expected 6)", mini_shift));
    const uint32_t cutoff = read_u32_le(file, header::kMiniStreamCutoff);
    if (cutoff != kMiniStreamCutoff) return fail(fmt::format("mini stream cutoff {} (expected 4096)", cutoff));

    CfbReader r;
    r.file_ = file;
    r.major_ = major;
    r.sector_size_ = 1u << shift;
    const uint32_t ss = r.sector_size_;
    const uint32_t per_sector = ss / 4;
    Opener op(file, ss);

    // DIFAT: the FAT sector numbers, 109 in the header and the rest in a
    // chain of DIFAT sectors, each ending in the number of the next.
    const uint32_t fat_count = read_u32_le(file, header::kFatSectorCount);
    const uint32_t difat_count = read_u32_le(file, header::kDifatSectorCount);
    if (fat_count == 0) return fail("the header lists no FAT sector");
    // Both counts come from the header. Bounding them by the real number of sectors keeps the
    // reservation below and the size of the FAT in proportion to the file.
    if (fat_count > op.sectors() || difat_count > op.sectors())
        return fail(fmt::format("{} FAT and {} DIFAT sectors in a file of {} sectors", fat_count, difat_count,
                                op.sectors()));
    std::vector<uint32_t> fat_sectors;
    fat_sectors.reserve(fat_count);
    for (uint32_t i = 0; i < kHeaderDifatEntries && fat_sectors.size() < fat_count; ++i)
        fat_sectors.push_back(read_u32_le(file, header::kDifat + 4 * i));
    uint32_t d = read_u32_le(file, header::kFirstDifatSector);
    // A 512-byte DIFAT sector holds 127 FAT sector numbers and, in its last four bytes, the next
    // DIFAT sector. For 300 FAT sectors the header gives 109, the first DIFAT sector 127 and the
    // second the remaining 64. Reading stops once fat_count numbers are collected, even if more
    // DIFAT sectors are declared.
    for (uint32_t n = 0; n < difat_count && fat_sectors.size() < fat_count; ++n) {
        if (d > kMaxRegSect) return fail(fmt::format("the DIFAT ends after {} of {} sectors", n, difat_count));
        if (auto c = op.claim(d, kOwnerDifat); !c) return std::unexpected(c.error());
        auto sector = op.sector(d);
        if (!sector) return std::unexpected(sector.error());
        for (uint32_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i)
            fat_sectors.push_back(read_u32_le(*sector, 4 * i));
        d = read_u32_le(*sector, ss - 4);
    }
    if (fat_sectors.size() < fat_count)
        return fail(fmt::format("the header lists {} FAT sectors, the DIFAT {}", fat_count, fat_sectors.size()));

    // FAT.
    r.fat_.resize(uint64_t{fat_count} * per_sector);
    // The FAT sectors are joined in DIFAT order, so that fat_[s] is the successor of sector s.
    // With 128 entries per sector, the entry of sector 300 is number 44 of FAT sector 2. A FAT
    // sector listed twice is refused by claim().
    for (uint32_t i = 0; i < fat_count; ++i) {
        const uint32_t s = fat_sectors[i];
        if (s > kMaxRegSect) return fail(fmt::format("FAT sector {} is 0x{:08X}", i, s));
        if (auto c = op.claim(s, kOwnerFat); !c) return std::unexpected(c.error());
        auto sector = op.sector(s);
        if (!sector) return std::unexpected(sector.error());
        for (uint32_t k = 0; k < per_sector; ++k) r.fat_[uint64_t{i} * per_sector + k] = read_u32_le(*sector, 4 * k);
    }

    // Directory: every 128-byte slot of the directory chain.
    std::vector<uint64_t> dir_offsets;
    // The directory's length is taken from its chain, not from a header field, so no count is
    // passed, and the byte total of 0 goes unused.
    auto dir = op.chain(r.fat_, read_u32_le(file, header::kFirstDirSector), std::nullopt, kOwnerDirectory, 0,
                        [&](uint32_t s) -> CfbResult<void> {
                            auto sector = op.sector(s);
                            if (!sector) return std::unexpected(sector.error());
                            for (uint32_t k = 0; k < ss / kDirEntrySize; ++k)
                                dir_offsets.push_back(op.sector_offset(s) + uint64_t{k} * kDirEntrySize);
                            return {};
                        });
    if (!dir) return std::unexpected(dir.error());
    if (dir_offsets.empty()) return fail("the directory is empty");
    if (dir_offsets.size() > kMaxRegSid) return fail(fmt::format("{} directory entries", dir_offsets.size()));
    const auto count = static_cast<uint32_t>(dir_offsets.size());
    r.entries_.resize(count);
    // Unused slots are loaded as well, which keeps the index in entries_ equal to the stream ID
    // used by the links. Whether an entry counts is decided by the tree walk. The fields can be
    // read directly because sector() has shown each slot to lie in the file.
    for (uint32_t id = 0; id < count; ++id) {
        Entry& e = r.entries_[id];
        e.offset = dir_offsets[id];
        e.type = file[e.offset + dirent::kType];
        e.start = read_u32_le(file, e.offset + dirent::kStartSector);
        e.size = read_u64_le(file, e.offset + dirent::kStreamSize);
        if (major == 3) e.size &= 0xFFFFFFFFu;  // [MS-CFB] 2.6.3: the high half may hold garbage in version 3
    }
    // Swapping with an empty vector gives the memory back at once, which clear() would not do; the
    // offsets now live in the entries.
    std::vector<uint64_t>().swap(dir_offsets);
    if (r.entries_[0].type != kTypeRoot) return fail("directory entry 0 is not the root storage");

    // Directory tree, without recursion: a stack of storages, and for each a
    // stack of sibling-tree nodes; every entry may be reached once.
    auto link = [&](uint32_t id, uint32_t field) { return read_u32_le(file, r.entries_[id].offset + field); };
    // The root is marked before the walk, so a link leading back to entry 0 is reported as a
    // second visit. storage_ordinal is the index of a storage's list in children_.
    r.entries_[0].reachable = true;
    r.entries_[0].storage_ordinal = 0;
    r.children_.emplace_back();
    std::vector<uint32_t> storages{0};
    std::vector<std::pair<uint32_t, uint32_t>> nodes;  // (linking entry, linked entry)
    while (!storages.empty()) {
        const uint32_t st = storages.back();
        storages.pop_back();
        const uint32_t first = link(st, dirent::kChild);
        if (first != kNoStream) nodes.emplace_back(st, first);
        const uint32_t ordinal = r.entries_[st].storage_ordinal;
        // The sibling tree of one storage is emptied before the next storage is taken, so all IDs
        // found here belong to the list of the same ordinal.
        while (!nodes.empty()) {
            const auto [from, id] = nodes.back();
            nodes.pop_back();
            if (id >= count)
                return fail(fmt::format("directory entry {} links to entry {} of {}", from, id, count));
            Entry& e = r.entries_[id];
            // This test also makes the walk end: an entry is expanded once at most, so links that
            // form a cycle or share a subtree cause an error instead of repeated work.
            if (e.reachable) return fail(fmt::format("directory entry {} is reached twice", id));
            e.reachable = true;
            if (e.type != kTypeStorage && e.type != kTypeStream)
                return fail(fmt::format("directory entry {} of type {} is linked into the tree", id, e.type));
            // The stored length counts bytes and includes the terminator: "abc" has 8, which gives
            // 8 / 2 - 1 = 3 units. The upper bound of 64 keeps the name inside its field and the
            // result at 31 or less, which fits in eight bits.
            const uint16_t name_length = read_u16_le(file, e.offset + dirent::kNameLength);
            if (name_length % 2 != 0 || name_length < 2 || name_length > 64 ||
                read_u16_le(file, e.offset + name_length - 2) != 0)
                return fail(fmt::format("directory entry {} has a name length of {} bytes (at most 64, even, "
                                        "with a terminator)",
                                        id, name_length));
            e.name_units = static_cast<uint8_t>(name_length / 2 - 1);
            // The list is looked up by ordinal for each entry, not held by reference, because
            // adding a list for a new storage may move the others.
            r.children_[ordinal].push_back(id);
            if (const uint32_t l = link(id, dirent::kLeft); l != kNoStream) nodes.emplace_back(id, l);
            if (const uint32_t rt = link(id, dirent::kRight); rt != kNoStream) nodes.emplace_back(id, rt);
            if (e.type == kTypeStorage) {
                e.storage_ordinal = static_cast<uint32_t>(r.children_.size());
                r.children_.emplace_back();
                storages.push_back(id);
            }
        }
    }
    // Children in [MS-CFB] order; two of one name would make a path ambiguous.
    for (auto& kids : r.children_) {
        auto order = [&](uint32_t a, uint32_t b) { return compare_entries(file, r.entries_[a], r.entries_[b]); };
        std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
            const int c = order(a, b);
            // Equal names fall back to the entry ID, which fixes their order and so the wording of
            // the message. Sorting puts equal names side by side, so the loop below need compare
            // neighbours only. Case is ignored: "Data" and "DATA" in one storage are refused.
            return c != 0 ? c < 0 : a < b;
        });
        for (size_t i = 1; i < kids.size(); ++i)
            if (order(kids[i - 1], kids[i]) == 0)
                return fail(fmt::format("directory entries {} and {} have the same name", kids[i - 1], kids[i]));
    }

    // Mini FAT and mini stream.
    auto minifat = op.chain(r.fat_, read_u32_le(file, header::kFirstMiniFatSector), std::nullopt, kOwnerMiniFat, 0,
                            [&](uint32_t s) -> CfbResult<void> {
                                auto sector = op.sector(s);
                                if (!sector) return std::unexpected(sector.error());
                                for (uint32_t k = 0; k < per_sector; ++k) r.minifat_.push_back(read_u32_le(*sector, 4 * k));
                                return {};
                            });
    if (!minifat) return std::unexpected(minifat.error());
    // The root entry's size and start sector describe the mini stream, not data of its own. The
    // bound by the file size also limits the table of mini sector owners made from it.
    const uint64_t ministream_size = r.entries_[0].size;
    if (ministream_size > file.size())
        return fail(fmt::format("the mini stream declares {} bytes in a {}-byte file", ministream_size, file.size()));
    if (ministream_size > 0) {
        auto ms = op.chain(r.fat_, r.entries_[0].start, ceil_div(ministream_size, ss), kOwnerMiniStream,
                           ministream_size, [&](uint32_t s) -> CfbResult<void> {
                               r.ministream_sectors_.push_back(s);
                               return {};
                           });
        if (!ms) return std::unexpected(ms.error());
    }

    // Every reachable stream's chain.
    std::vector<uint32_t> mini_owner(ceil_div(ministream_size, kMiniSectorSize), kUnclaimed);
    for (uint32_t id = 1; id < count; ++id) {
        Entry& e = r.entries_[id];
        // A stream that declares more bytes than the file has does not make open() fail. It stays
        // unreadable, so read_stream refuses it while the other entries remain usable.
        if (!e.reachable || e.type != kTypeStream || e.size > file.size()) continue;
        const uint32_t owner = kFirstStream + id;
        // Exactly 4096 bytes go through the FAT; 4095 bytes take 64 mini sectors. The visitor is
        // empty because following the chain and claiming its sectors is the whole check.
        if (e.size >= kMiniStreamCutoff) {
            auto c = op.chain(r.fat_, e.start, ceil_div(e.size, ss), owner, e.size,
                              [](uint32_t) -> CfbResult<void> { return {}; });
            if (!c) return std::unexpected(c.error());
        } else {
            uint32_t m = e.start;
            const uint64_t need = ceil_div(e.size, kMiniSectorSize);
            // The counterpart of Opener::chain for mini sectors, with mini_owner in the part of
            // owner_. An empty stream needs none, so its start number is not looked at.
            for (uint64_t i = 0; i < need; ++i) {
                if (m > kMaxRegSect)
                    return fail(fmt::format("the mini sector chain of directory entry {} ends after {} mini sectors "
                                            "({} bytes need {})",
                                            id, i, e.size, need));
                // Must precede the uses of mini_owner[m], which has one element per started 64
                // bytes of the mini stream.
                if (m >= mini_owner.size())
                    return fail(fmt::format("mini sector {} lies outside the {}-byte mini stream", m, ministream_size));
                if (mini_owner[m] == owner)
                    return fail(fmt::format("the mini sector chain of directory entry {} loops at mini sector {}", id, m));
                if (mini_owner[m] != kUnclaimed)
                    return fail(fmt::format("mini sector {} belongs to directory entry {} and to directory entry {}",
                                            m, mini_owner[m] - kFirstStream, id));
                mini_owner[m] = owner;
                // Tested for the last mini sector too, because read_stream looks up its successor
                // as well.
                if (m >= r.minifat_.size()) return fail(fmt::format("mini sector {} has no mini FAT entry", m));
                m = r.minifat_[m];
            }
        }
        // Set after the whole chain has been followed; read_stream takes it as leave to index the
        // tables without bounds checks.
        e.readable = true;
    }
    return r;
}

std::optional<CfbEntryId> CfbReader::find(std::string_view path) const {
    auto parts = split_path(path);
    if (!parts) return std::nullopt;
    // A path without components, such as "/", skips the loop and yields the root.
    CfbEntryId at = kRoot;
    for (std::string_view part : *parts) {
        // Stops a path that goes on below a stream.
        if (!is_storage(at)) return std::nullopt;
        auto units = name_units(part);
        if (!units) return std::nullopt;
        const std::u16string key = name_key(*units);
        auto kids = children(at);
        // Binary search over the order set up by open(). The key is built once per component, and
        // the entries are compared straight from the file bytes.
        auto it = std::lower_bound(kids.begin(), kids.end(), key, [&](CfbEntryId id, const std::u16string& k) {
            return compare_to_key(file_, entries_[id], k) < 0;
        });
        // lower_bound gives the first child not less than the key, which may be a different name,
        // so equality is tested separately.
        if (it == kids.end() || compare_to_key(file_, entries_[*it], key) != 0) return std::nullopt;
        at = *it;
    }
    return at;
}

// Tells storages by the ordinal given during the tree walk, not by the type byte, so an unlinked
// storage entry does not count. The ID must be one of this reader's, as it is used as an index
// unchecked.
bool CfbReader::is_storage(CfbEntryId id) const { return entries_[id].storage_ordinal != 0xFFFFFFFF; }

// Storages report 0; the root's size field would otherwise show the length of the mini stream.
uint64_t CfbReader::stream_size(CfbEntryId id) const { return is_storage(id) ? 0 : entries_[id].size; }

std::string CfbReader::name(CfbEntryId id) const {
    const Entry& e = entries_[id];
    // The root has a fixed name because the tree walk records name lengths for linked entries, and
    // the root is not one of them.
    return id == kRoot ? "Root Entry" : decode_utf16le_lossy(file_.subspan(e.offset, 2 * e.name_units));
}

CfbEntryInfo CfbReader::info(CfbEntryId id) const {
    const Entry& e = entries_[id];
    CfbEntryInfo out;
    out.name = name(id);
    out.is_storage = is_storage(id);
    out.size = stream_size(id);
    out.creation_time = read_u64_le(file_, e.offset + dirent::kCreationTime);
    out.modification_time = read_u64_le(file_, e.offset + dirent::kModificationTime);
    return out;
}

// The span refers to the reader's own list, sorted by name, and must not be used after the reader
// is gone. A stream gives an empty span.
std::span<const CfbEntryId> CfbReader::children(CfbEntryId storage) const {
    if (!is_storage(storage)) return {};
    return children_[entries_[storage].storage_ordinal];
}

CfbResult<std::vector<uint8_t>> CfbReader::read_stream(CfbEntryId id) const {
    const Entry& e = entries_[id];
    if (is_storage(id)) return fail(fmt::format("directory entry {} is a storage", id));
    if (!e.readable)
        return fail(fmt::format("directory entry {} declares {} bytes in a {}-byte file", id, e.size, file_.size()));
    // A readable stream is no longer than the file, which bounds this allocation.
    std::vector<uint8_t> out(e.size);
    uint64_t done = 0;
    auto copy = [&](uint64_t at, uint64_t n) -> CfbResult<void> {
        // Still needed after open(): the last sector of the file may be short, and claim() accepts
        // it without asking how many bytes it holds.
        if (at > file_.size() || file_.size() - at < n)
            return fail(fmt::format("directory entry {}: data past the end of the {}-byte file", id, file_.size()));
        std::copy_n(file_.begin() + at, n, out.begin() + done);
        done += n;
        return {};
    };
    if (e.size >= kMiniStreamCutoff) {
        // Runs of consecutive sectors are copied at once.
        uint32_t s = e.start;
        while (done < e.size) {
            const uint32_t first = s;
            uint64_t run = std::min<uint64_t>(sector_size_, e.size - done);
            s = fat_[s];
            // As long as bytes are missing, the run consists of full sectors, so the division
            // counts them exactly. A 5000-byte stream in the 512-byte sectors 7 to 16 grows to 9 *
            // 512 = 4608 bytes, gains the last 392 from sector 16, and is copied in one piece from
            // offset 8 * 512 = 4096.
            while (done + run < e.size && s == first + (run / sector_size_)) {
                run += std::min<uint64_t>(sector_size_, e.size - done - run);
                s = fat_[s];
            }
            if (auto c = copy((uint64_t{first} + 1) * sector_size_, run); !c) return std::unexpected(c.error());
        }
    } else {
        uint32_t m = e.start;
        while (done < e.size) {
            // Translates a mini sector into a place in the file: with 512-byte sectors, mini
            // sector 10 is at 640 in the mini stream, thus in its sector 1 at offset 128. Sector
            // sizes are multiples of 64, so a mini sector does not cross into the next sector.
            const uint64_t pos = uint64_t{m} * kMiniSectorSize;
            const uint32_t s = ministream_sectors_[pos / sector_size_];
            if (auto c = copy((uint64_t{s} + 1) * sector_size_ + pos % sector_size_,
                              std::min<uint64_t>(kMiniSectorSize, e.size - done));
                !c)
                return std::unexpected(c.error());
            m = minifat_[m];
        }
    }
    return out;
}

void CfbReader::walk(const std::function<void(const std::string& path, CfbEntryId id)>& visit) const {
    std::vector<std::pair<CfbEntryId, std::string>> stack;
    auto push_children = [&](CfbEntryId st, const std::string& prefix) {
        auto kids = children(st);
        // Children are pushed last to first, so the first in name order is popped first.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, prefix + name(*it));
    };
    push_children(kRoot, "/");
    while (!stack.empty()) {
        // The pair is moved out before the pop because pushing the children can reallocate the
        // stack. A storage is visited ahead of its contents; the root itself is not visited.
        auto [id, path] = std::move(stack.back());
        stack.pop_back();
        visit(path, id);
        if (is_storage(id)) push_children(id, path + "/");
    }
}

}  // namespace kelvane
