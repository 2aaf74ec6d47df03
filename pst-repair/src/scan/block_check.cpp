/*
 * Checks a file's blocks on a second thread while the file is being hashed, from the same bytes,
 * so that the damage scan need not read them again. The hashing side asks room() for a slot in a
 * ring of chunks and reports it through filled(); the thread checks the chunks in order. Counters
 * and flags under one mutex tell each side how far the other is. The results are to be read after
 * finish(), which joins the thread; blocks not checked here are left to the scan.
 */
#include "kelvane/pst-repair/scan/block_check.hpp"

#include <algorithm>

#include "kelvane/pst-format/ndb/block.hpp"

namespace kelvane {

BlockCheckBesideHash::BlockCheckBesideHash(const PstFile& file) : file_(file), checked_(file.block_map.size()) {
    const BlockMap& map = file.block_map;
    order_.reserve(map.size());
    for (std::size_t i = 0; i < map.size(); ++i) {
        // An entry whose BID finds another entry is checked by the scan, as
        // check_block finds it.
        if (find_block(file, map[i].bid) == &map[i]) order_.push_back(static_cast<uint32_t>(i));
    }
    // In order of file offset, the single cursor next_ can pass over the blocks once as the chunks
    // arrive.
    std::sort(order_.begin(), order_.end(), [&map](uint32_t a, uint32_t b) { return map[a].ib < map[b].ib; });
    // Started last, since the thread reads order_ without a lock.
    thread_ = std::thread([this] { check_chunks(); });
}

BlockCheckBesideHash::~BlockCheckBesideHash() {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::span<uint8_t> BlockCheckBesideHash::room(uint64_t offset, uint64_t n) {
    const uint64_t c = offset / kHashChunkSize;
    Chunk& chunk = chunks_[c % kSlots];
    {
        // The slot held chunk c - kSlots, which the check of the chunk after
        // it still reads from.
        std::unique_lock lock(mutex_);
        // If kSlots were 4, chunk 5 would reuse the slot of chunk 1, which the check of chunk 2
        // reads too, so it waits until done_ is 3. A stopped thread reads no slot, so the wait
        // ends then as well.
        changed_.wait(lock, [&] { return stopped_ || done_ + kSlots >= c + 2; });
    }
    if (!chunk.bytes) chunk.bytes = std::make_unique_for_overwrite<uint8_t[]>(kHashChunkSize);
    chunk.offset = offset;
    chunk.size = std::min<uint64_t>(n, kHashChunkSize);
    return {chunk.bytes.get(), static_cast<std::size_t>(chunk.size)};
}

void BlockCheckBesideHash::filled(uint64_t offset, bool ok) {
    {
        const std::lock_guard lock(mutex_);
        if (ended_) return;
        // A failed read or a chunk out of turn ends the hand-over for good; the chunks already
        // handed over are still checked.
        if (ok && offset / kHashChunkSize == handed_) {
            ++handed_;
        } else {
            ended_ = true;
        }
    }
    changed_.notify_all();
}

void BlockCheckBesideHash::finish() {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Rethrown here and not in the destructor, which must not throw; the join above makes fault_
    // readable without the lock.
    if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
}

void BlockCheckBesideHash::check_chunks() {
    try {
        for (;;) {
            uint64_t c = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return done_ < handed_ || ended_; });
                // Being ended is not enough to leave: the loop first drains every chunk handed
                // over.
                if (done_ == handed_) break;
                c = done_;
            }
            check_chunk(c);
            {
                const std::lock_guard lock(mutex_);
                ++done_;
            }
            changed_.notify_all();
        }
    } catch (...) {
        fault_ = std::current_exception();
    }
    {
        const std::lock_guard lock(mutex_);
        // Set after a fault too, or room() would wait forever for a slot.
        stopped_ = true;
    }
    changed_.notify_all();
}

void BlockCheckBesideHash::check_chunk(uint64_t c) {
    const Chunk& chunk = chunks_[c % kSlots];
    const Chunk& before = chunks_[(c + kSlots - 1) % kSlots];
    const uint64_t offset = chunk.offset, end = chunk.offset + chunk.size;
    const bool joined = c > 0 && before.size == kHashChunkSize && before.offset + kHashChunkSize == offset;
    const BlockMap& map = file_.block_map;
    const FormatGeometry& geometry = file_.geometry();
    for (; next_ < order_.size(); ++next_) {
        const std::size_t i = order_[next_];
        const uint64_t ib = map[i].ib, slot = block_slot_size(map[i].cb, geometry);
        // The block runs past this chunk, so next_ stays on it and the next chunk takes it up.
        if (ib + slot > end) break;
        std::span<const uint8_t> bytes;
        if (ib >= offset) {
            bytes = {chunk.bytes.get() + (ib - offset), static_cast<std::size_t>(slot)};
        } else if (joined && ib >= before.offset) {
            // With this chunk at 1000, a slot of 512 bytes at 900 takes 100 bytes from the chunk
            // before and 412 from this one.
            const uint64_t head = offset - ib;
            joined_.resize(static_cast<std::size_t>(slot));
            std::copy_n(before.bytes.get() + (ib - before.offset), head, joined_.data());
            std::copy_n(chunk.bytes.get(), slot - head, joined_.data() + head);
            bytes = joined_;
        } else {
            continue;  // not held here: the scan reads it
        }
        checked_[i] = true;
        if (auto status = check_block_slot(file_, map[i].bid, bytes, buffer_); !status)
            errors_.emplace(i, std::move(status).error());
    }
}

// Null also for a block that was not checked here, so ask checked() first, as scan_blocks does.
const FormatError* BlockCheckBesideHash::error(std::size_t i) const {
    const auto found = errors_.find(i);
    return found == errors_.end() ? nullptr : &found->second;
}

}  // namespace kelvane
