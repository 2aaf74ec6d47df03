#include "kelvane/pst-reader/report/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/block.hpp"
#include "kelvane/pst-format/ndb/data_tree.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"
#include "kelvane/pst-format/ndb/allocation_map_check.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/read_buffer.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kCodeUnreadable = kCodeUnreadableInput;
constexpr std::string_view kCodeTrailing = "PST-W001";
constexpr std::string_view kCodeFolderProblem = "PST-W002";
constexpr std::string_view kCodeAllocationMaps = "PST-W003";

// The failures of one check, of which only those that can be listed are
// kept: the kInspectErrorsKept with the lowest keys. All are counted.
template <class Key>
class LowestFailures {
public:
    void add(Key key, FormatError error) {
        ++count_;
        if (kept_.size() == kInspectErrorsKept) {
            auto last = std::prev(kept_.end());
            if (!(key < last->first)) return;
            kept_.erase(last);
        }
        kept_.emplace(key, std::move(error));
    }
    uint64_t count() const { return count_; }

    // Records the kept failures in key order and counts the others.
    void record(InspectReport& report) const {
        for (const auto& [key, error] : kept_) record_inspect_error(report, error);
        report.errors_total += count_ - kept_.size();
    }

private:
    std::map<Key, FormatError> kept_;
    uint64_t count_ = 0;
};

// The chunks a background hash of an input file has read, lent to the
// inspection's checks so that the block check (every block in file order)
// takes its bytes from the hash's reads instead of reading the file a second
// time. The hash reads chunk after chunk into a ring of kSlots slots; while
// the block check follows (follow() to release()), a slot is read into again
// only once the check has moved past the chunk it holds, and the check waits
// for a chunk the hash is about to read. Before the check follows, the hash
// reads the first kSlots chunks and waits; after release() it never waits.
// A request that no read chunk holds (outside the ring, or after a failed
// read of the hash) is not served here, and the checks read it themselves,
// so every failure is the one their own read gives.
class SharedChunks final : public HashChunkRoom {
public:
    static constexpr uint64_t kSlots = 8;

    explicit SharedChunks(uint64_t length) : length_(length) {}

    // The hash's side.
    std::span<uint8_t> room(uint64_t offset, uint64_t n) override {
        const uint64_t chunk = offset / kHashChunkSize;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return state_ == State::released || chunk < cursor_ + kSlots; });
        Slot& slot = slots_[chunk % kSlots];
        slot.chunk = kNone;  // not served until it is read again
        if (!slot.bytes) slot.bytes = std::make_unique_for_overwrite<uint8_t[]>(kHashChunkSize);
        return {slot.bytes.get(), n};
    }
    void filled(uint64_t offset, bool ok) override {
        const uint64_t chunk = offset / kHashChunkSize;
        {
            const std::lock_guard lock(mutex_);
            if (ok) {
                slots_[chunk % kSlots].chunk = chunk;
            } else {
                ended_ = true;
            }
            read_ = chunk + 1;
        }
        changed_.notify_all();
    }
    // The hash is over: nothing more will be read.
    void end() {
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    // The checks' side: the block check begins to follow the hash (reading
    // ascending offsets), and lets it go on its own.
    void follow() {
        const std::lock_guard lock(mutex_);
        if (state_ == State::ahead) state_ = State::following;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            state_ = State::released;
        }
        changed_.notify_all();
    }
    // Copies [offset, offset + n) out of the chunks the hash read; false,
    // nothing copied, when they do not hold it all.
    bool copy(uint64_t offset, std::span<uint8_t> destination) {
        const uint64_t n = destination.size();
        if (n == 0 || n > kHashChunkSize || offset >= length_ || n > length_ - offset) return false;
        const uint64_t first = offset / kHashChunkSize, last = (offset + n - 1) / kHashChunkSize;
        std::unique_lock lock(mutex_);
        if (state_ == State::following && first > cursor_) {
            cursor_ = first;
            lock.unlock();
            changed_.notify_all();
            lock.lock();
        }
        for (uint64_t c = first; c <= last; ++c) {
            changed_.wait(lock, [&] {
                return state_ != State::following || ended_ || read_ > c || c >= cursor_ + kSlots;
            });
            if (slots_[c % kSlots].chunk != c) return false;
        }
        for (uint64_t at = offset; at < offset + n;) {
            const uint64_t c = at / kHashChunkSize;
            const uint64_t within = at - c * kHashChunkSize;
            const uint64_t take = std::min(offset + n - at, kHashChunkSize - within);
            std::copy_n(slots_[c % kSlots].bytes.get() + within, take, destination.data() + (at - offset));
            at += take;
        }
        return true;
    }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};
    enum class State : uint8_t { ahead, following, released };
    struct Slot {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t chunk = kNone;  // the chunk it holds, read whole
    };
    const uint64_t length_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Slot slots_[kSlots];
    State state_ = State::ahead;
    uint64_t cursor_ = 0;  // while following: the chunk the check reads in; the ones before it are done with
    uint64_t read_ = 0;    // the chunks read so far (the next one is being read)
    bool ended_ = false;
};

// The checks read every block in file order, most of them a few hundred
// bytes long: one system call each would cost more than the reading. This
// source keeps what it read in windows, and a read that continues a window
// (starting at most 4 KiB past its end) fills it ahead of itself, twice as
// far as its last fill (16 KiB up to 1 MiB). A read after a jump reads only
// its own bytes, into the window used longest ago: the node check's reads
// alternate between a node's data tree and its subnode tree, far apart, and
// each place keeps a window of its own. A read no window can serve, or a
// window that cannot be filled, goes to the source itself, so every failure
// is the one the source gives for that very read.
//
// With a plan (the stretches of the file a pass will read, ascending), a
// read no window serves fills a window from its own start over the planned
// stretches that follow it at most 1 KiB apart, and no further: the node
// check reads only the internal blocks and the blocks that failed, scattered
// between data blocks it need not read again (in the OST layout a few
// hundred bytes to a few KiB each), and reading ahead blindly would read
// those too.
class ReadAheadSource final : public ReadAt {
public:
    explicit ReadAheadSource(const ReadAt& source) : source_(source), length_(source.len()) {}

    // The chunks of a hash read beside the checks, served before the file
    // is read (see SharedChunks).
    void share(SharedChunks* chunks) { shared_ = chunks; }

    // Keeps a copy of [offset, offset + n) for the reads after it, where a
    // window or the hash's chunks hold those bytes now (nothing is read for
    // it) and the kept bytes stay within kKeptBytes: the block check keeps
    // the internal blocks it has just proven, which the node check reads
    // again. Offsets are kept in ascending order only.
    void keep(uint64_t offset, uint64_t n) {
        if (n == 0 || kept_bytes_.size() + n > kKeptBytes) return;
        if (!kept_.empty() && offset < kept_.back().offset + kept_.back().size) return;
        const size_t at = kept_bytes_.size();
        kept_bytes_.resize(at + n);
        const std::span<uint8_t> room(kept_bytes_.data() + at, n);
        if (!held(offset, room)) {
            kept_bytes_.resize(at);
            return;
        }
        kept_.push_back(Kept{offset, n, at});
    }
    // The kept copies let go.
    void drop_kept() {
        std::vector<Kept>().swap(kept_);
        std::vector<uint8_t>().swap(kept_bytes_);
    }

    // The plan: the slots of the blocks of `file`'s block map at `indices`,
    // in ascending offset; an empty plan restores plain read-ahead.
    void set_plan(const PstFile* file, std::vector<uint32_t> indices) {
        planned_file_ = file;
        plan_ = std::move(indices);
    }

    uint64_t len() const override { return length_; }

    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        const uint64_t n = destination.size();
        ++clock_;
        if (held(offset, destination)) return {};
        if (!kept_.empty()) {
            const auto after = std::upper_bound(kept_.begin(), kept_.end(), offset,
                                                [](uint64_t at, const Kept& k) { return at < k.offset; });
            if (after != kept_.begin()) {
                const Kept& k = *std::prev(after);
                if (offset - k.offset <= k.size && n <= k.size - (offset - k.offset)) {
                    std::copy_n(kept_bytes_.data() + k.at + (offset - k.offset), n, destination.data());
                    return {};
                }
            }
        }
        if (n > kMaxWindow / 4 || offset >= length_ || n > length_ - offset) return source_.read_at(offset, destination);
        if (!plan_.empty()) return fill_planned(offset, destination);
        Window* chosen = nullptr;
        for (Window& w : windows_) {
            if (w.size != 0 && offset >= w.offset + w.size && offset - (w.offset + w.size) <= kContinueGap) {
                chosen = &w;
                break;
            }
        }
        const bool forward = chosen != nullptr;
        if (!chosen) {
            chosen = &windows_[0];
            for (Window& w : windows_)
                if (w.last_use < chosen->last_use) chosen = &w;
        }
        Window& w = *chosen;
        w.ahead = forward ? std::min(std::max(w.ahead * 2, kFirstAhead), kMaxWindow) : 0;
        const uint64_t fill = std::max<uint64_t>(n, std::min<uint64_t>(w.ahead, length_ - offset));
        return fill_window(w, offset, fill, destination);
    }

private:
    // Copies [offset, offset + n) out of a window or the hash's chunks;
    // false when neither holds it all.
    bool held(uint64_t offset, std::span<uint8_t> destination) const {
        const uint64_t n = destination.size();
        for (Window& w : windows_) {
            if (offset >= w.offset && n <= w.size && offset - w.offset <= w.size - n) {
                w.last_use = clock_;
                std::copy_n(w.bytes.data() + (offset - w.offset), n, destination.data());
                return true;
            }
        }
        return shared_ && shared_->copy(offset, destination);
    }

    static constexpr uint64_t kKeptBytes = 32 * 1024 * 1024;
    static constexpr uint64_t kFirstAhead = 16 * 1024;
    static constexpr uint64_t kMaxWindow = 1024 * 1024;
    static constexpr uint64_t kContinueGap = 4 * 1024;
    static constexpr uint64_t kPlanGap = 1024;
    struct Window {
        ReadBuffer bytes;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t ahead = 0;
        uint64_t last_use = 0;
    };

    // The window used longest ago, filled from `offset` to the end of the
    // last planned stretch that begins at most kPlanGap past what the fill
    // covers so far (within kMaxWindow and the file).
    FormatStatus fill_planned(uint64_t offset, std::span<uint8_t> destination) const {
        uint64_t end = offset + destination.size();
        const BlockMap& map = planned_file_->block_map;
        const FormatGeometry& geometry = planned_file_->geometry();
        auto slot_end = [&](uint32_t i) { return map[i].ib + block_slot_size(map[i].cb, geometry); };
        auto next = std::upper_bound(plan_.begin(), plan_.end(), offset,
                                     [&map](uint64_t at, uint32_t i) { return at < map[i].ib; });
        if (next != plan_.begin() && slot_end(*std::prev(next)) > offset) --next;
        const uint64_t limit = std::min<uint64_t>(length_, offset + kMaxWindow);
        for (; next != plan_.end() && map[*next].ib <= end + kPlanGap; ++next) {
            if (slot_end(*next) > limit) break;
            end = std::max(end, slot_end(*next));
        }
        Window* w = &windows_[0];
        for (Window& c : windows_)
            if (c.last_use < w->last_use) w = &c;
        w->ahead = 0;
        return fill_window(*w, offset, end - offset, destination);
    }

    // Fills `w` with `fill` bytes from `offset` (at least the destination's)
    // and serves the destination from it; a failed fill leaves the window
    // empty and the read to the source.
    FormatStatus fill_window(Window& w, uint64_t offset, uint64_t fill, std::span<uint8_t> destination) const {
        // The window's storage is not cleared: only what a successful read
        // filled (size bytes) is ever served.
        w.size = 0;
        w.last_use = clock_;
        const std::span<uint8_t> room = w.bytes.prepare(fill);
        if (auto read = source_.read_at(offset, room); !read) return source_.read_at(offset, destination);
        w.offset = offset;
        w.size = fill;
        std::copy_n(room.data(), destination.size(), destination.data());
        return {};
    }

    struct Kept {
        uint64_t offset = 0;
        uint64_t size = 0;
        size_t at = 0;  // in kept_bytes_
    };
    const ReadAt& source_;
    uint64_t length_;
    std::vector<Kept> kept_;  // ascending offsets, not overlapping
    std::vector<uint8_t> kept_bytes_;
    mutable Window windows_[4];
    mutable uint64_t clock_ = 0;
    const PstFile* planned_file_ = nullptr;
    std::vector<uint32_t> plan_;
    SharedChunks* shared_ = nullptr;
};

uint64_t length_of(const InputFile& input) { return input.size(); }
uint64_t length_of(const ReadSource& source) { return get_source_len(source); }
uint64_t length_of(std::span<const uint8_t> image) { return image.size(); }

void finish_unreadable(InspectReport& report, std::string detail) {
    report.errors.push_back(Finding{std::string(kCodeUnreadable),
                                    fmt::format("{}: cannot read input: {}", kCodeUnreadable, detail)});
    report.errors_total = 1;
    report.status = InspectStatus::failed;
}

// The file's SHA-256, computed on a thread of its own while the checks read
// the file on the caller's thread, so that an inspection costs the longer of
// the two rather than their sum. The hash's progress reports are queued and
// handed to the caller's sink on the caller's thread, between the checks' own
// reports (relay), so a sink is only ever called on the thread it belongs to.
//
// With `lend`, the hash of an input file lends the chunks it reads to the
// checks (chunks(); see SharedChunks), which take the block check's bytes
// from them: the file is read about once, but the block check goes at the
// hash's pace and the checks after it wait for it.
class BackgroundHash {
public:
    template <class Source>
    BackgroundHash(const Source& input, bool lend)
        : chunks_(lend && std::is_same_v<Source, InputFile> ? std::make_unique<SharedChunks>(length_of(input))
                                                             : nullptr),
          result_(std::async(std::launch::async, [this, &input] {
              set_thread_progress_sink([this](const ProgressReport& r) {
                  const std::lock_guard lock(mutex_);
                  pending_.emplace_back(r.done, r.total);
                  any_pending_.store(true, std::memory_order_release);
              });
              // Whatever ends the hash, the checks wait for no more chunks.
              struct Ended {
                  SharedChunks* chunks;
                  ~Ended() {
                      if (chunks) chunks->end();
                  }
              } ended{chunks_.get()};
              if constexpr (std::is_same_v<Source, InputFile>) {
                  if (chunks_) return hash_file_sha256(input, *chunks_);
                  return hash_file_sha256(input);
              } else {
                  return hash_file_sha256(input);
              }
          })) {}
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;
    ~BackgroundHash() {
        if (chunks_) chunks_->release();
        if (result_.valid()) result_.wait();
    }

    // The chunks the hash lends to the checks; none for other sources.
    SharedChunks* chunks() const { return chunks_.get(); }

    // Hands the hash's queued progress reports to the calling thread's sink.
    void relay() {
        if (!any_pending_.load(std::memory_order_acquire)) return;
        std::vector<std::pair<uint64_t, uint64_t>> reports;
        {
            const std::lock_guard lock(mutex_);
            reports.swap(pending_);
            any_pending_.store(false, std::memory_order_relaxed);
        }
        for (const auto& [done, total] : reports) report_progress(kStageHash, done, total);
    }

    // Waits for the hash (a fault on its thread is rethrown here) and relays
    // what is left of its progress.
    FormatResult<std::string> finish() {
        if (chunks_) chunks_->release();
        FormatResult<std::string> digest = result_.get();
        relay();
        return digest;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, uint64_t>> pending_;
    std::atomic<bool> any_pending_{false};
    std::unique_ptr<SharedChunks> chunks_;  // before the hash that uses it
    std::future<FormatResult<std::string>> result_;
};

// Relays the background hash's progress, when there is one.
void relay_hash_progress(BackgroundHash* hash) {
    if (hash) hash->relay();
}

std::string_view crypt_name(CryptMethod method) {
    switch (method) {
        case CryptMethod::none: return "none";
        case CryptMethod::permute: return "permute";
        case CryptMethod::cyclic: return "cyclic";
    }
    return "none";
}

std::string nid_text(uint32_t nid) { return fmt::format("0x{:X}", nid); }

// What the block check proved, for the node check: the BIDs (bit 0x1
// cleared) that failed it, ascending (every other block of the block map is
// sound and reads the same again), and, in a file with compressed blocks,
// the size of each sound block's data (inflated where it is compressed), by
// its index in the block map. The node check reads none of the sound data
// blocks again.
struct BlockProofs {
    std::vector<BlockId> failed;
    std::vector<uint16_t> data_sizes;  // at most 0xFFFF: a trailer's inflated size, or cb

    // The data size of a block that passed the check; none for a block that
    // failed or is not in the map.
    std::optional<uint64_t> sound_size(const PstFile& file, BlockId bid) const {
        const BlockMap& map = file.block_map;
        const BlockId key = block_key(bid);
        const auto at = std::lower_bound(map.begin(), map.end(), key,
                                         [](const BlockEntry& e, BlockId k) { return block_key(e.bid) < k; });
        if (at == map.end() || block_key(at->bid) != key) return std::nullopt;
        if (std::binary_search(failed.begin(), failed.end(), key)) return std::nullopt;
        if (data_sizes.empty()) return at->cb;
        return data_sizes[static_cast<size_t>(at - map.begin())];
    }
};

BlockProofs check_blocks(const PstFile& file, InspectReport& report, BackgroundHash* hash, ReadAheadSource* ahead) {
    // The blocks are read in file order, out of the chunks the hash reads
    // beside the check where it lends them; the hash goes on alone after.
    SharedChunks* const chunks = hash ? hash->chunks() : nullptr;
    struct Following {
        SharedChunks* chunks;
        ~Following() {
            if (chunks) chunks->release();
        }
    } following{chunks};
    if (chunks) chunks->follow();
    const BlockMap& map = file.block_map;
    const uint64_t n = map.size();
    // Visiting order: ascending file offset, then BID, as indices into the map.
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&map](uint32_t a, uint32_t b) {
        const BlockEntry& x = map[a];
        const BlockEntry& y = map[b];
        if (x.ib != y.ib) return x.ib < y.ib;
        return block_key(x.bid) < block_key(y.bid);
    });
    // Where blocks may be compressed, each block's data is taken (the same
    // checks and first error as check_block) to learn its inflated size.
    const bool compressed = file.geometry().compressed_blocks;
    LowestFailures<BlockId> failures;
    BlockProofs proofs;
    if (compressed) proofs.data_sizes.assign(n, 0);
    std::vector<uint8_t> buffer;
    uint64_t i = 0;
    for (const uint32_t index : order) {
        relay_hash_progress(hash);
        report_progress(kStageCheckBlocks, ++i, n);
        const BlockId bid = block_key(map[index].bid);
        auto read = compressed ? read_block_into(file, bid, buffer) : check_block(file, bid, buffer);
        if (!read) {
            failures.add(bid, std::move(read).error());
            proofs.failed.push_back(bid);
        } else {
            if (compressed) proofs.data_sizes[index] = static_cast<uint16_t>(buffer.size());
            // The node check reads the internal blocks again: their slots
            // are kept from this read, as far as room allows.
            if (ahead && is_internal_bid(map[index].bid))
                ahead->keep(map[index].ib, block_slot_size(map[index].cb, file.geometry()));
        }
    }
    std::vector<uint32_t>().swap(order);
    failures.record(report);
    report.integrity.blocks = IntegrityCheck{true, n, n, failures.count()};
    std::sort(proofs.failed.begin(), proofs.failed.end());
    return proofs;
}

// Every check of check_data_tree over the tree under `root`, with the same
// first error, without reading a data block the block check found sound: its
// data size is the one the block check saw. Internal blocks and blocks that
// failed are read as check_data_tree reads them.
FormatStatus check_tree(const PstFile& file, BlockId root, const BlockProofs& proofs) {
    return check_data_tree_with_sizes(file, root,
                                      [&](BlockId bid) { return proofs.sound_size(file, bid); });
}

FormatStatus check_node(const PstFile& file, const NodeEntry& node, const BlockProofs& proofs) {
    if (node.bid_data != 0) {
        if (auto checked = check_tree(file, node.bid_data, proofs); !checked) return checked;
    }
    if (node.bid_sub != 0) {
        KV_TRY_ASSIGN(const auto subnodes, read_subnode_tree(file, node.bid_sub));
        for (const SubnodeEntry& sub : subnodes) {
            if (sub.bid_data == 0) continue;
            if (auto checked = check_tree(file, sub.bid_data, proofs); !checked) return checked;
        }
    }
    return {};
}

// The blocks the node check reads, as indices into the block map: every
// internal block and every block that failed the block check, ascending by
// offset.
std::vector<uint32_t> node_check_plan(const PstFile& file, const BlockProofs& proofs) {
    const BlockMap& map = file.block_map;
    std::vector<uint32_t> plan;
    for (uint32_t i = 0; i < map.size(); ++i) {
        const BlockId bid = map[i].bid;
        if (is_internal_bid(bid) || std::binary_search(proofs.failed.begin(), proofs.failed.end(), block_key(bid))) {
            plan.push_back(i);
        }
    }
    std::sort(plan.begin(), plan.end(), [&map](uint32_t a, uint32_t b) { return map[a].ib < map[b].ib; });
    return plan;
}

void check_nodes(const PstFile& file, const BlockProofs& proofs, ReadAheadSource* ahead, InspectReport& report,
                 BackgroundHash* hash) {
    const NodeMap& map = file.node_map;
    const uint64_t m = map.size();
    const BlockIndex index = collect_block_index(file);
    // Visiting order: ascending offset of the data block (0 when it is not in
    // the block map), then NID; the map is in NID order, so its index breaks
    // ties the same way.
    std::vector<std::pair<uint64_t, uint32_t>> order(m);
    for (uint32_t i = 0; i < m; ++i) order[i] = {index.offset_of(map[i].bid_data).value_or(0), i};
    std::sort(order.begin(), order.end());
    if (ahead) ahead->set_plan(&file, node_check_plan(file, proofs));
    LowestFailures<NodeId> failures;
    uint64_t i = 0;
    for (const auto& [offset, at] : order) {
        relay_hash_progress(hash);
        report_progress(kStageCheckNodes, ++i, m);
        const NodeEntry& node = map[at];
        if (auto checked = check_node(file, node, proofs); !checked) {
            failures.add(node.nid, FormatError::in_node(node.nid, std::move(checked).error()));
        }
    }
    if (ahead) ahead->set_plan(nullptr, {});
    decltype(order)().swap(order);
    failures.record(report);
    report.integrity.nodes = IntegrityCheck{true, m, m, failures.count()};
}

void check_maps(const PstFile& file, InspectReport& report) {
    if (file.header.amap_valid == 0) {
        report.warnings.push_back(Finding{
            std::string(kCodeAllocationMaps),
            fmt::format("{}: header marks allocation maps invalid; not checked (Outlook rebuilds them)",
                        kCodeAllocationMaps)});
        return;
    }
    const AllocationMapCheck maps = check_allocation_maps(file);
    for (const FormatError& problem : maps.problems) {
        report.warnings.push_back(
            Finding{std::string(kCodeAllocationMaps), fmt::format("{}: {}", kCodeAllocationMaps, problem.to_string())});
    }
    const uint64_t k = maps.amap_pages;
    report.integrity.allocation_maps = IntegrityCheck{true, k, k, std::min<uint64_t>(k, maps.problems.size())};
}

void check_store(const PstFile& file, InspectReport& report) {
    auto store = open_message_store(file);
    if (!store) {
        ++report.errors_total;
        if (report.errors.size() < kInspectErrorsKept) {
            report.errors.push_back(Finding{format_error_code(store.error()),
                                            "folder tree could not be built: " + store.error().to_string()});
        }
        return;
    }
    InspectStore summary;
    summary.name = store->display_name;
    std::tie(summary.folder_count, summary.item_count) = count_folders_and_items(store->folders);
    summary.folders = collect_inspect_folders(store->folders);
    // The messages filed in the top folder itself count as items too.
    summary.item_count += store->ipm_subtree.content_count;
    summary.top_folder = build_inspect_folder(store->ipm_subtree);
    report.store = std::move(summary);
    convert_problems_to_warnings(store->problems, report.warnings);
}

// The byte source the checks read through: files and other sources behind
// a read-ahead window, memory images as they are.
struct CheckedSource {
    explicit CheckedSource(const InputFile& input) : ahead(std::in_place, input) {}
    explicit CheckedSource(const ReadSource& source) {
        if (source.kind() == ReadSource::Kind::Memory) {
            image = source.memory_image();
        } else {
            object = std::make_unique<SourceAsReadAt>(source);
            ahead.emplace(*object);
        }
    }
    explicit CheckedSource(std::span<const uint8_t> bytes) : image(bytes) {}
    PstSource borrow() const { return ahead ? PstSource(static_cast<const ReadAt&>(*ahead)) : PstSource(image); }

    struct SourceAsReadAt final : ReadAt {
        explicit SourceAsReadAt(const ReadSource& s) : source(s) {}
        uint64_t len() const override { return get_source_len(source); }
        FormatStatus read_at(uint64_t offset, std::span<uint8_t> d) const override {
            return read_source_at(source, offset, d);
        }
        const ReadSource& source;
    };
    std::unique_ptr<SourceAsReadAt> object;
    std::optional<ReadAheadSource> ahead;
    std::span<const uint8_t> image;
};

bool hash_alongside(const InputFile&) { return true; }
bool hash_alongside(const ReadSource& source) {
    return source.kind() == ReadSource::Kind::Memory || source.concurrent_reads();
}
bool hash_alongside(std::span<const uint8_t>) { return true; }

// The file opened, its format recorded, the block, node, allocation map and
// store checks run and the status set, into `report`.
template <class Source>
void check_open_input(const Source& input, const ReaderLimits& limits, InspectReport& report, BackgroundHash* hash,
                      std::optional<InspectedMaps>* keep = nullptr) {
    CheckedSource checked(input);
    SharedChunks* const chunks = hash ? hash->chunks() : nullptr;
    // However the checks end, the hash goes on alone.
    struct Released {
        SharedChunks* chunks;
        ~Released() {
            if (chunks) chunks->release();
        }
    } released{chunks};
    // Only a hash of an input file lends its chunks (BackgroundHash).
    if constexpr (std::is_same_v<Source, InputFile>) {
        if (chunks) checked.ahead->share(chunks);
    }
    auto opened = open_pst(checked.borrow(), limits);
    if (!opened) {
        record_inspect_error(report, opened.error());
        return;
    }
    const PstFile& file = *opened;
    FormatInfo format;
    format.version = file.header.version;
    format.client_version = file.header.client_version;
    format.crypt = crypt_name(file.header.crypt_method);
    format.trailing_bytes = file.header.trailing_bytes;
    report.format = format;
    if (format.trailing_bytes != 0) {
        report.warnings.push_back(Finding{
            std::string(kCodeTrailing),
            fmt::format("{}: {} bytes after the declared end of file", kCodeTrailing, format.trailing_bytes)});
    }
    ReadAheadSource* const ahead = checked.ahead ? &*checked.ahead : nullptr;
    const BlockProofs proofs = check_blocks(file, report, hash, ahead);
    check_nodes(file, proofs, ahead, report, hash);
    if (ahead) ahead->drop_kept();
    relay_hash_progress(hash);
    check_maps(file, report);
    check_store(file, report);
    if (report.errors_total > 0) {
        report.status = InspectStatus::failed;
    } else if (!report.warnings.empty()) {
        report.status = InspectStatus::passed_with_warnings;
    } else {
        report.status = InspectStatus::passed;
    }
    if (keep && report.status != InspectStatus::failed) {
        keep->emplace(InspectedMaps{std::move(opened->header), std::move(opened->node_map),
                                    std::move(opened->block_map), std::move(opened->btree_page_offsets)});
    }
}

// The whole inspection (hash, open, format, checks, status) over a source
// the caller keeps. The hash runs on a thread of its own alongside the checks
// when the source allows concurrent reads; the report is the one hashing
// first and checking after would give: a failed hash leaves only its error,
// whatever the checks found. With `lend_reads` the checks take the block
// check's bytes from the hash's reads (see BackgroundHash): a run that
// inspects a file it goes on to read saves a read of it; the inspection of
// the path form, which nothing follows, keeps its checks reading for
// themselves, so that it takes no longer than its hash.
template <class Source>
HashedInspection inspect_open_input_with_digest(std::string path_text, const Source& input,
                                                const ReaderLimits& limits, bool lend_reads, bool keep_maps = false) {
    HashedInspection out{InspectReport{}, std::string()};
    InspectReport& report = out.report;
    if (!hash_alongside(input)) {
        out.digest = hash_file_sha256(input);
        if (!out.digest) {
            finish_unreadable(report, out.digest.error().to_string());
            return out;
        }
        report.input = InspectInput{std::move(path_text), length_of(input), *out.digest};
        check_open_input(input, limits, report, nullptr);
        return out;
    }
    BackgroundHash hash(input, lend_reads);
    check_open_input(input, limits, report, &hash, keep_maps ? &out.maps : nullptr);
    out.digest = hash.finish();
    if (!out.digest) {
        out.maps.reset();
        report = InspectReport{};
        finish_unreadable(report, out.digest.error().to_string());
        return out;
    }
    report.input = InspectInput{std::move(path_text), length_of(input), *out.digest};
    return out;
}

template <class Source>
InspectReport inspect_open_input(std::string path_text, const Source& input, const ReaderLimits& limits,
                                 bool lend_reads = true) {
    return inspect_open_input_with_digest(std::move(path_text), input, limits, lend_reads).report;
}

}  // namespace

std::optional<uint64_t> BlockIndex::offset_of(BlockId bid) const {
    const BlockEntry* entry = map_->find(bid);
    if (!entry) return std::nullopt;
    return entry->ib;
}

BlockIndex collect_block_index(const PstFile& file) { return BlockIndex(file.block_map); }

void record_inspect_error(InspectReport& report, const FormatError& error) {
    ++report.errors_total;
    if (report.errors.size() < kInspectErrorsKept) report.errors.push_back(make_format_finding(error));
}

Finding make_format_finding(const FormatError& error) { return Finding{format_error_code(error), error.to_string()}; }

void convert_problems_to_warnings(const std::vector<FolderProblem>& problems, std::vector<Finding>& warnings) {
    for (const FolderProblem& p : problems) {
        warnings.push_back(Finding{std::string(kCodeFolderProblem),
                                   fmt::format("{}: node {}: {}", kCodeFolderProblem, nid_text(p.nid), p.text)});
    }
}

std::pair<uint64_t, uint64_t> count_folders_and_items(const std::vector<CheckedFolder>& folders) {
    uint64_t count = 0;
    uint64_t items = 0;
    for (const CheckedFolder& f : folders) {
        const auto [sub_count, sub_items] = count_folders_and_items(f.children);
        count += 1 + sub_count;
        items += f.content_count + sub_items;
    }
    return {count, items};
}

InspectFolder build_inspect_folder(const CheckedFolder& folder) {
    return InspectFolder{nid_text(folder.nid), folder.name, folder.content_count, folder.unread_count,
                         collect_inspect_folders(folder.children)};
}

std::vector<InspectFolder> collect_inspect_folders(const std::vector<CheckedFolder>& folders) {
    std::vector<InspectFolder> out;
    out.reserve(folders.size());
    for (const CheckedFolder& f : folders) out.push_back(build_inspect_folder(f));
    return out;
}

InspectReport inspect_pst(std::string_view path_text, const InputFile& input, const ReaderLimits& limits) {
    return inspect_open_input(std::string(path_text), input, limits);
}

HashedInspection inspect_pst_with_digest(std::string_view path_text, const InputFile& input,
                                         const ReaderLimits& limits, bool keep_maps) {
    return inspect_open_input_with_digest(std::string(path_text), input, limits, true, keep_maps);
}

PstFile open_inspected_pst(InspectedMaps maps, PstSource source, const ReaderLimits& limits) {
    return assemble_pst_file(std::move(maps.header), std::move(source), limits, std::move(maps.node_map),
                             std::move(maps.block_map), std::move(maps.btree_page_offsets), {});
}

InspectReport inspect_pst_hashed(std::string_view path_text, const InputFile& input, std::string sha256,
                                 const ReaderLimits& limits) {
    InspectReport report;
    report.input = InspectInput{std::string(path_text), input.size(), std::move(sha256)};
    check_open_input(input, limits, report, nullptr);
    return report;
}

InspectReport inspect_pst(std::string_view path_text, const ReadSource& source, const ReaderLimits& limits) {
    return inspect_open_input(std::string(path_text), source, limits);
}

InspectReport inspect_pst(std::string_view path_text, std::span<const uint8_t> image, const ReaderLimits& limits) {
    return inspect_open_input(std::string(path_text), image, limits);
}

InspectReport inspect_pst(const std::string& path, const ReaderLimits& limits) {
    std::string display;
    append_utf8_lossy(display, path);
    auto input = open_input_file(path);
    if (!input) {
        InspectReport report;
        finish_unreadable(report, display_io_error(input.error()));
        return report;
    }
    // An inspection alone: nothing reads the file after it.
    return inspect_open_input(std::move(display), *input, limits, false);
}

}  // namespace kelvane
