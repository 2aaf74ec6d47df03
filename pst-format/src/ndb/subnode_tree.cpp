#include "kelvane/pst-format/ndb/subnode_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

constexpr const char* kWorkPhrase = "subnode entries examined in this file";

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

FormatError too_deep(BlockId bid, bool cycle) {
    return FormatError::bad_subnode_block(
        bid, cycle ? fmt::format("subnodes nested more than {} levels deep (a cycle?)", kSubnodeDepthLimit)
                   : fmt::format("subnodes nested more than {} levels deep", kSubnodeDepthLimit));
}

// Only failures that are facts about the file's bytes are remembered; a read
// the byte source could not serve may succeed when tried again.
bool is_fact_about_file(const FormatError& error) {
    return error.innermost().kind != FormatErrorKind::ReadOutOfRange;
}

// One proof, or one hand-out: where maps come from, and whether the work
// budget stopped it.
struct TreeReader {
    const PstFile& file;
    // What the reads are charged to; a proof worked out ahead charges
    // nothing (see `ahead`).
    SubnodeBudget budget;
    SubnodePrefetch* prefetched = nullptr;
    bool out_of_work = false;
    // Set for a proof worked out ahead (prove_subnode_tree_ahead): the file's
    // state is only read, never changed, and the proof assumes that the file
    // knows none of the trees it meets (the calling thread checks that);
    // maps come from `shared` (copied handles) or the file.
    SubnodeProofAhead* ahead = nullptr;
    const SubnodePrefetch* shared = nullptr;

    // Counts `units` of work; false (and the reader marked) when the budget
    // would be passed.
    bool charge(uint64_t units) {
        if (ahead) {
            ahead->work = saturating_add(ahead->work, units);
            return true;
        }
        if (!budget.work().add_within(units, subnode_work_budget(file))) {
            out_of_work = true;
            return false;
        }
        return true;
    }

    FormatError work_error() const { return FormatError::too_many(subnode_work_budget(file), kWorkPhrase); }

    // The map of the one tree under `bid`, uncounted: taken out of the
    // prefetch (moved; the entry stays, so the prefetch is freed where it was
    // made, and a tree met again is read again), else read now.
    FormatResult<SubnodeMap> fetch(BlockId bid) {
        if (shared) {
            if (const auto hit = shared->find(bid); hit != shared->end() && hit->second) return *hit->second;
        }
        if (prefetched) {
            if (const auto hit = prefetched->find(bid); hit != prefetched->end() && hit->second) {
                SubnodeMap map = std::move(*hit->second);
                hit->second.reset();
                return map;
            }
        }
        return read_subnode_entries(file, bid);
    }

    // The map of the one tree under `bid`: kept from an earlier read, taken
    // from the prefetch, or read now. A map read now is kept, and its entries
    // are counted as work.
    FormatResult<SubnodeMap> tree_map(BlockId bid) {
        if (!ahead) {
            if (auto kept = file.subnode_maps.find(bid)) return std::move(*kept);
        } else {
            // A map this proof would have kept in the file already.
            for (const auto& [key, map] : ahead->kept) {
                if (key == bid) return map;
            }
        }
        auto fetched = fetch(bid);
        if (!fetched) {
            // A read the byte source could not serve may go otherwise on
            // the calling thread: it proves the tree itself.
            if (ahead && !is_fact_about_file(fetched.error())) ahead->made = false;
            // A refused tree is read again when it is met again; each
            // attempt costs one unit, so repeats stay within the budget.
            if (!charge(1)) return std::unexpected(work_error());
            return std::unexpected(std::move(fetched).error());
        }
        SubnodeMap map = std::move(*fetched);
        if (!charge(std::max<uint64_t>(map.size(), 1))) return std::unexpected(work_error());
        if (map.size() >= kKeptSubnodeMapEntries) {
            if (ahead) {
                ahead->kept.emplace_back(bid, map);
            } else {
                file.subnode_maps.emplace(bid, map);
            }
        }
        return map;
    }

    FormatResult<uint32_t> check(BlockId bid, uint32_t level, uint64_t& running_total, SubnodeProofRecord& record,
                                 SubnodeMap* top = nullptr) {
        const uint64_t limit = file.limits.max_subnodes;
        // A tree proven before, by an earlier call or earlier in this proof.
        // The summary is copied: nothing holds a reference into either map
        // across the calls below.
        std::optional<SubnodeTreeSummary> known;
        if (ahead) {
            ahead->looked_up.push_back(bid);
        } else {
            known = file.subnode_tree_summaries.find(bid);
        }
        if (!known) {
            if (const SubnodeTreeSummary* in_record = record.find(bid)) known = *in_record;
        }
        if (known) {
            if (uint64_t{level} + known->height - 1 > kSubnodeDepthLimit) return std::unexpected(too_deep(bid, false));
            running_total = saturating_add(running_total, known->entry_total);
            if (running_total > limit) return std::unexpected(FormatError::too_many(limit, "subnodes"));
            return known->height;
        }
        if (level > kSubnodeDepthLimit) return std::unexpected(too_deep(bid, true));

        KV_TRY_ASSIGN(SubnodeMap map, tree_map(bid));
        const uint64_t before = running_total;
        running_total = saturating_add(running_total, map.size());
        if (running_total > limit) return std::unexpected(FormatError::too_many(limit, "subnodes"));
        // Walking the entries is work of its own: a structure that loops is
        // walked once a level, and every proof that reaches it walks it again.
        if (!charge(map.size())) return std::unexpected(work_error());

        uint32_t height = 1;
        for (const SubnodeEntry& entry : map) {
            if (entry.bid_sub == 0) continue;
            KV_TRY_ASSIGN(const uint32_t child, check(entry.bid_sub, level + 1, running_total, record));
            height = std::max(height, child + 1);
        }
        record.emplace(bid, SubnodeTreeSummary{running_total - before, height});
        if (top) *top = std::move(map);
        return height;
    }
};

}  // namespace

template <bool Exclusive>
class SubnodeTreeTable::Held {
public:
    Held(const SubnodeTreeTable& table, uint64_t shards) : table_(table), shards_(shards) {
        each([](std::shared_mutex& m) { Exclusive ? m.lock() : m.lock_shared(); });
    }
    ~Held() {
        each([](std::shared_mutex& m) { Exclusive ? m.unlock() : m.unlock_shared(); });
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    // The shards' locks in shard order.
    template <class F>
    void each(F f) const {
        for (uint64_t left = shards_; left != 0; left &= left - 1) f(table_.shards_[std::countr_zero(left)].mutex.get());
    }

    const SubnodeTreeTable& table_;
    uint64_t shards_;
};

template <class Range, class Key>
uint64_t SubnodeTreeTable::shards_of(const Range& range, Key key) {
    uint64_t shards = 0;
    for (const auto& item : range) shards |= shard_bit(key(item));
    return shards;
}

namespace {

BlockId bid_itself(BlockId bid) { return bid; }
BlockId record_bid(const std::pair<BlockId, SubnodeTreeSummary>& entry) { return entry.first; }

}  // namespace

std::size_t SubnodeTreeTable::size() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
        std::shared_lock lock(s.mutex.get());
        total += s.packed.size();
    }
    return total;
}

bool SubnodeTreeTable::contains(BlockId bid) const {
    const Shard& s = shard(bid);
    std::shared_lock lock(s.mutex.get());
    return s.packed.contains(bid);
}

std::optional<SubnodeTreeSummary> SubnodeTreeTable::find_locked(BlockId bid) const {
    const Shard& s = shard(bid);
    const uint64_t* packed = s.packed.find(bid);
    if (!packed) return std::nullopt;
    uint64_t total = *packed & kTotalMask;
    if (total == kTotalMask) total = s.big_totals.at(bid);
    return SubnodeTreeSummary{total, static_cast<uint32_t>((*packed >> 56) & 0x7F)};
}

std::optional<SubnodeTreeSummary> SubnodeTreeTable::find(BlockId bid) const {
    std::shared_lock lock(shard(bid).mutex.get());
    return find_locked(bid);
}

SubnodeTreeSummary SubnodeTreeTable::at(BlockId bid) const {
    auto found = find(bid);
    if (!found) throw std::out_of_range("SubnodeTreeTable::at");
    return *found;
}

bool SubnodeTreeTable::emplace_locked(BlockId bid, const SubnodeTreeSummary& summary) {
    internal_check(summary.height <= 0x7F, "subnode tree height out of range");
    Shard& s = shard(bid);
    if (s.packed.contains(bid)) return false;
    const bool big = summary.entry_total >= kTotalMask;
    s.packed.emplace(bid, (big ? kTotalMask : summary.entry_total) | uint64_t{summary.height} << 56);
    if (big) s.big_totals.emplace(bid, summary.entry_total);
    return true;
}

bool SubnodeTreeTable::emplace(BlockId bid, const SubnodeTreeSummary& summary) {
    std::unique_lock lock(shard(bid).mutex.get());
    return emplace_locked(bid, summary);
}

void SubnodeTreeTable::merge(const FlatIdMap<BlockId, SubnodeTreeSummary>& record) {
    if (record.empty()) return;
    uint64_t shards = 0;
    record.for_each([&](BlockId key, const SubnodeTreeSummary&) { shards |= shard_bit(key); });
    const Held<true> held(*this, shards);
    record.for_each([&](BlockId key, const SubnodeTreeSummary& summary) { emplace_locked(key, summary); });
}

void SubnodeTreeTable::merge(std::span<const std::pair<BlockId, SubnodeTreeSummary>> record) {
    if (record.empty()) return;
    const Held<true> held(*this, shards_of(record, record_bid));
    for (const auto& [key, summary] : record) emplace_locked(key, summary);
}

SubnodeTreeTable::Known SubnodeTreeTable::known_of(std::span<const BlockId> bids) const {
    const Held<false> held(*this, shards_of(bids, bid_itself));
    for (std::size_t i = 0; i < bids.size(); ++i) {
        if (shard(bids[i]).packed.contains(bids[i])) return i == 0 ? Known::first : Known::other;
    }
    return Known::none;
}

bool SubnodeTreeTable::charged(BlockId bid) const { return state_of(bid) == State::charged; }

SubnodeTreeTable::State SubnodeTreeTable::state_of(BlockId bid) const {
    const Shard& s = shard(bid);
    std::shared_lock lock(s.mutex.get());
    const uint64_t* packed = s.packed.find(bid);
    if (!packed) return State::unknown;
    return (*packed >> 63) != 0 ? State::charged : State::proven;
}

SubnodeTreeTable::Charge SubnodeTreeTable::charge_once(BlockId bid, uint64_t entries, AtomicCount& count,
                                                       uint64_t budget) {
    if (charged(bid)) return Charge::before;
    std::unique_lock lock(shard(bid).mutex.get());
    return charge_locked(bid, entries, count, budget);
}

SubnodeTreeTable::Charge SubnodeTreeTable::merge_and_charge(
    std::span<const std::pair<BlockId, SubnodeTreeSummary>> record, BlockId bid, uint64_t entries, AtomicCount& count,
    uint64_t budget) {
    const Held<true> held(*this, shard_bit(bid) | shards_of(record, record_bid));
    for (const auto& [key, summary] : record) emplace_locked(key, summary);
    return charge_locked(bid, entries, count, budget);
}

SubnodeTreeTable::Commit SubnodeTreeTable::merge_and_charge_unknown(
    std::span<const BlockId> bids, std::span<const std::pair<BlockId, SubnodeTreeSummary>> record, BlockId bid,
    uint64_t entries, AtomicCount& count, uint64_t budget, uint64_t work, AtomicCount& work_count,
    uint64_t work_budget) {
    const Held<true> held(*this, shard_bit(bid) | shards_of(bids, bid_itself) | shards_of(record, record_bid));
    for (std::size_t i = 0; i < bids.size(); ++i) {
        if (shard(bids[i]).packed.contains(bids[i])) return i == 0 ? Commit::first_known : Commit::other_known;
    }
    if (!work_count.add_within(work, work_budget)) return Commit::out_of_work;
    for (const auto& [key, summary] : record) emplace_locked(key, summary);
    return charge_locked(bid, entries, count, budget) == Charge::over_budget ? Commit::over_budget : Commit::charged;
}

SubnodeTreeTable::Charge SubnodeTreeTable::charge_locked(BlockId bid, uint64_t entries, AtomicCount& count,
                                                         uint64_t budget) {
    uint64_t* packed = shard(bid).packed.find(bid);
    internal_check(packed != nullptr, "charging a subnode tree that was not proven");
    if ((*packed >> 63) != 0) return Charge::before;
    if (!count.add_within(entries, budget)) return Charge::over_budget;
    *packed |= uint64_t{1} << 63;
    return Charge::now;
}

std::size_t SubnodeFailureTable::size() const {
    std::shared_lock lock(mutex_.get());
    return failures_.size();
}

bool SubnodeFailureTable::contains(BlockId bid) const {
    std::shared_lock lock(mutex_.get());
    return failures_.contains(bid);
}

std::optional<FormatError> SubnodeFailureTable::find(BlockId bid) const {
    if (count_.load() == 0) return std::nullopt;
    std::shared_lock lock(mutex_.get());
    if (auto it = failures_.find(bid); it != failures_.end()) return it->second;
    return std::nullopt;
}

void SubnodeFailureTable::emplace(BlockId bid, FormatError error) {
    std::unique_lock lock(mutex_.get());
    failures_.emplace(bid, std::move(error));
    count_ = failures_.size();
}

std::size_t KeptSubnodeMaps::size() const {
    std::shared_lock lock(mutex_.get());
    return maps_.size();
}

std::optional<SubnodeMap> KeptSubnodeMaps::find(BlockId bid) const {
    if (kept_.load() == 0) return std::nullopt;
    std::shared_lock lock(mutex_.get());
    if (auto it = maps_.find(bid); it != maps_.end()) return it->second;
    return std::nullopt;
}

bool KeptSubnodeMaps::contains_any(std::span<const BlockId> bids) const {
    if (kept_.load() == 0) return false;
    std::shared_lock lock(mutex_.get());
    for (const BlockId bid : bids) {
        if (maps_.contains(bid)) return true;
    }
    return false;
}

void KeptSubnodeMaps::emplace(BlockId bid, const SubnodeMap& map) {
    std::unique_lock lock(mutex_.get());
    maps_.emplace(bid, map);
    kept_ = maps_.size();
}

uint64_t subnode_entry_budget(const PstFile& file) {
    const uint64_t nodes = file.node_map.size();
    const uint64_t scaled = nodes > std::numeric_limits<uint64_t>::max() / 64 ? std::numeric_limits<uint64_t>::max()
                                                                              : 64 * nodes;
    return std::max<uint64_t>(scaled, 100000);
}

uint64_t subnode_work_budget(const PstFile& file) { return std::max<uint64_t>(file.byte_source.len() / 8, 100000); }

namespace {
thread_local SubnodeTreeReader* t_tree_reader = nullptr;
}  // namespace

ScopedSubnodeTreeReader::ScopedSubnodeTreeReader(SubnodeTreeReader& reader) : previous_(t_tree_reader) {
    t_tree_reader = &reader;
}

ScopedSubnodeTreeReader::~ScopedSubnodeTreeReader() { t_tree_reader = previous_; }

FormatResult<SubnodeMap> read_subnode_tree(const PstFile& file, BlockId bid, SubnodePrefetch* prefetched) {
    return read_subnode_tree(file, bid, SubnodeBudget(file), prefetched);
}

FormatResult<SubnodeMap> read_subnode_tree(const PstFile& file, BlockId bid, const SubnodeBudget& budget,
                                           SubnodePrefetch* prefetched) {
    if (SubnodeTreeReader* other = t_tree_reader) {
        // The reader's own calls go to the file.
        t_tree_reader = nullptr;
        struct Restore {
            SubnodeTreeReader* reader;
            ~Restore() { t_tree_reader = reader; }
        } restore{other};
        return other->read(file, bid, budget);
    }
    TreeReader reader{file, budget, prefetched};
    SubnodeMap map;
    // Each step below looks the file's tables up or changes them under their
    // own locks and keeps nothing from them across another step: threads that
    // ask for the same tree at once may each prove it, with equal outcomes,
    // and the first to enter it keeps its entry.
    const auto state = file.subnode_tree_summaries.state_of(bid);
    if (state == SubnodeTreeTable::State::unknown) {
        if (auto failed = file.subnode_tree_failures.find(bid)) return std::unexpected(std::move(*failed));
        SubnodeProofRecord record;
        uint64_t running_total = 0;
        auto proof = reader.check(bid, 1, running_total, record, &map);
        // Trees proven before a failure stay proven.
        file.subnode_tree_summaries.merge(record);
        if (!proof) {
            if (!reader.out_of_work && is_fact_about_file(proof.error())) {
                file.subnode_tree_failures.emplace(bid, proof.error());
            }
            return std::unexpected(std::move(proof).error());
        }
        // The proof's own map of the tree is handed out.
    }
    // A map is never empty (a tree holds at least one entry), so an empty
    // one here means the tree was proven before: by an earlier call, or by
    // another thread between the look-up above and the proof, which then
    // found it known and read nothing.
    if (map.empty()) {
        if (auto kept = file.subnode_maps.find(bid)) {
            map = std::move(*kept);
        } else {
            // A smaller tree proven before: read again (or taken from the
            // prefetch); an error here is not remembered.
            KV_TRY_ASSIGN(map, reader.fetch(bid));
        }
    }

    if (state == SubnodeTreeTable::State::charged) return map;
    const uint64_t limit = subnode_entry_budget(file);
    if (file.subnode_tree_summaries.charge_once(bid, map.size(), budget.entries_read(), limit) ==
        SubnodeTreeTable::Charge::over_budget) {
        return std::unexpected(FormatError::too_many(limit, "subnode entries read in this file"));
    }
    return map;
}

SubnodeProofAhead prove_subnode_tree_ahead(const PstFile& file, BlockId bid, const SubnodePrefetch& prefetched) {
    SubnodeProofAhead ahead;
    ahead.made = true;
    TreeReader reader{file, SubnodeBudget(file)};
    reader.ahead = &ahead;
    reader.shared = &prefetched;
    SubnodeProofRecord record;
    uint64_t running_total = 0;
    auto proof = reader.check(bid, 1, running_total, record, &ahead.map);
    if (!ahead.made) return SubnodeProofAhead{};
    // The top tree's map also when the proof failed below it: a file that
    // proved the tree before hands it out.
    if (ahead.map.empty()) {
        if (const auto hit = prefetched.find(bid); hit != prefetched.end() && hit->second) ahead.map = *hit->second;
    }
    ahead.map_entries = ahead.map.size();
    ahead.proven.reserve(record.size());
    record.for_each([&](BlockId key, const SubnodeTreeSummary& summary) { ahead.proven.emplace_back(key, summary); });
    if (!proof) ahead.error = std::move(proof).error();
    return ahead;
}

FormatResult<SubnodeMap> read_subnode_tree(const PstFile& file, BlockId bid, SubnodeProofAhead& ahead,
                                           SubnodePrefetch* prefetched) {
    if (!ahead.made || t_tree_reader != nullptr) return read_subnode_tree(file, bid, prefetched);
    const uint64_t budget = subnode_entry_budget(file);
    auto known = SubnodeTreeTable::Known::none;
    if (!ahead.error && ahead.kept.empty() && file.subnode_tree_failures.empty() && file.subnode_maps.empty()) {
        // The common case, under one lock: a proof that succeeded, with no
        // failed proof or kept map in the file that could answer first and
        // no map to keep; the same steps as below.
        using Commit = SubnodeTreeTable::Commit;
        switch (file.subnode_tree_summaries.merge_and_charge_unknown(
            ahead.looked_up, ahead.proven, bid, ahead.map_entries, file.subnode_entries_read, budget, ahead.work,
            file.subnode_work, subnode_work_budget(file))) {
            case Commit::charged: return std::move(ahead.map);
            case Commit::over_budget:
                return std::unexpected(FormatError::too_many(budget, "subnode entries read in this file"));
            case Commit::first_known: known = SubnodeTreeTable::Known::first; break;
            case Commit::other_known:
            case Commit::out_of_work: return read_subnode_tree(file, bid, prefetched);
        }
    } else {
        known = file.subnode_tree_summaries.known_of(ahead.looked_up);
    }
    if (known == SubnodeTreeTable::Known::first) {
        // Proven before (a tree that several nodes share): handed out again,
        // the file's kept map or the one read ahead.
        SubnodeMap map;
        std::size_t entries = 0;
        if (auto kept = file.subnode_maps.find(bid)) {
            map = std::move(*kept);
            entries = map.size();
        } else if (ahead.map_entries != 0) {
            map = std::move(ahead.map);
            entries = ahead.map_entries;
        } else {
            return read_subnode_tree(file, bid, prefetched);
        }
        if (file.subnode_tree_summaries.charge_once(bid, entries, file.subnode_entries_read, budget) ==
            SubnodeTreeTable::Charge::over_budget) {
            return std::unexpected(FormatError::too_many(budget, "subnode entries read in this file"));
        }
        return map;
    }
    // The proof ahead holds when the file knows none of the trees it met
    // (neither a summary nor a kept map) and the work it counted fits.
    if (known == SubnodeTreeTable::Known::other || file.subnode_maps.contains_any(ahead.looked_up)) {
        return read_subnode_tree(file, bid, prefetched);
    }
    if (auto failed = file.subnode_tree_failures.find(bid)) return std::unexpected(std::move(*failed));
    if (!file.subnode_work.add_within(ahead.work, subnode_work_budget(file))) {
        // Where the budget runs out inside the proof decides what it
        // remembers: the calling thread proves the tree itself.
        return read_subnode_tree(file, bid, prefetched);
    }
    for (const auto& [key, map] : ahead.kept) file.subnode_maps.emplace(key, map);
    if (ahead.error) {
        file.subnode_tree_summaries.merge(ahead.proven);
        if (is_fact_about_file(*ahead.error)) file.subnode_tree_failures.emplace(bid, *ahead.error);
        return std::unexpected(std::move(*ahead.error));
    }
    if (file.subnode_tree_summaries.merge_and_charge(ahead.proven, bid, ahead.map_entries, file.subnode_entries_read,
                                                     budget) == SubnodeTreeTable::Charge::over_budget) {
        return std::unexpected(FormatError::too_many(budget, "subnode entries read in this file"));
    }
    return std::move(ahead.map);
}

SubnodePrefetch prefetch_subnode_trees(const PstFile& file, BlockId bid, uint64_t max_entries) {
    SubnodePrefetch out;
    uint64_t entries = 0;
    // Depth first with an explicit stack of (bid, level), which most nodes,
    // having no nested tree, never use. False: the entry bound is reached.
    std::vector<std::pair<BlockId, uint32_t>> pending;
    const auto read = [&](BlockId next, uint32_t level) {
        if (level > kSubnodeDepthLimit || out.contains(next)) return true;
        auto map = read_subnode_entries(file, next);
        if (!map) return true;
        entries = saturating_add(entries, map->size());
        if (entries > max_entries) return false;
        for (auto it = map->end(); it != map->begin();) {
            --it;
            if (it->bid_sub != 0) pending.emplace_back(it->bid_sub, level + 1);
        }
        out.emplace(next, std::optional<SubnodeMap>(std::move(*map)));
        return true;
    };
    bool going = read(bid, 1);
    while (going && !pending.empty()) {
        const auto [next, level] = pending.back();
        pending.pop_back();
        going = read(next, level);
    }
    return out;
}

}  // namespace kelvane
