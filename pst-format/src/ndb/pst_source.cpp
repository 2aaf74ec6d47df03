#include "kelvane/pst-format/ndb/pst_source.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>

#include "kelvane/pst-format/result.hpp"

namespace kelvane {
namespace {

constexpr uint64_t kMinWindow = 64 * 1024;
constexpr uint64_t kMaxWindow = 256 * 1024;
// The least a read that continues a window reads ahead of itself. Beyond it,
// it reads ahead twice what the window's last fill served (up to
// kMaxWindow): a run of reads that takes every byte doubles its reads, and
// one that takes a few blocks out of each stretch (a worker among others
// that take the blocks in between) reads little more than it takes.
constexpr uint64_t kLeastAhead = 4 * 1024;
// A read that starts at most this far past the end of what a window holds
// continues it (the blocks of one node, or of a file read in order, lie close
// together; pages and other nodes' blocks may sit between them).
constexpr uint64_t kContinueGap = 4 * 1024;
// Windows a thread keeps: reads of a message alternate between its own
// blocks and blocks it shares with many others (the writer stores identical
// blocks once), and go back and forth over its own blocks (its property
// context, its subnode tree, the tables and attachments that tree names),
// and each such place keeps a window of its own.
constexpr std::size_t kWindows = 8;
// The least room a window takes.
constexpr uint64_t kLeastRoom = 16 * 1024;

// One window: the bytes at [offset, offset + size) of the holder named by
// `owner`, in a buffer that grows to the largest fill it took (a power of
// two from kLeastRoom to kMaxWindow, so a thread whose reads stay small
// holds little) and is never cleared (only the part read is ever looked at).
struct ReadWindow {
    uint64_t owner = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t served = 0;  // bytes served since the last fill, its request included
    uint64_t last_use = 0;
    uint64_t capacity = 0;
    std::unique_ptr<uint8_t[]> bytes;

    // Room for a fill of n <= kMaxWindow bytes.
    uint8_t* room(uint64_t n) {
        if (capacity < n) {
            capacity = std::bit_ceil(std::max(n, kLeastRoom));
            bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        }
        return bytes.get();
    }

    bool serves(uint64_t holder, uint64_t at, uint64_t n) const {
        return owner == holder && at >= offset && at - offset <= size && n <= size - (at - offset);
    }
    // True when `at` lies just past the end: a read going forward.
    bool continued_by(uint64_t holder, uint64_t at) const {
        const uint64_t end = offset + size;
        return owner == holder && size != 0 && at >= end && at - end <= kContinueGap;
    }
};

// Makes `w` hold [offset, offset + size) of holder `owner`, size at most
// kMaxWindow. What `from` (a window of the same holder, `w` itself or
// another, or null) holds of that range at its start or at its end is
// kept, and only the rest is read, by `read(at, destination)` in one call;
// a window overlapping only the middle of the range is not used, so a fill
// never takes more reads than one. False, leaving `w` empty, when the read
// fails.
template <class Read>
bool fill_window(ReadWindow& w, const ReadWindow* from, uint64_t owner, uint64_t offset, uint64_t size, Read&& read) {
    const uint64_t end = offset + size;
    uint64_t kept_from = offset, kept_to = offset;  // the kept bytes, as file offsets
    if (from && from->owner == owner && from->size != 0) {
        const uint64_t lo = std::max(from->offset, offset), hi = std::min(from->offset + from->size, end);
        if (lo < hi && (lo == offset || hi == end)) {
            kept_from = lo;
            kept_to = hi;
        }
    }
    const uint64_t kept = kept_to - kept_from;
    if (kept != 0 && from == &w && w.capacity < size) {
        // Grown, keeping the bytes: the old buffer is the copy's source.
        const uint64_t capacity = std::bit_ceil(std::max(size, kLeastRoom));
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        std::memcpy(grown.get() + (kept_from - offset), w.bytes.get() + (kept_from - w.offset), kept);
        w.bytes = std::move(grown);
        w.capacity = capacity;
    } else if (kept != 0 && from == &w) {
        std::memmove(w.bytes.get() + (kept_from - offset), w.bytes.get() + (kept_from - w.offset), kept);
    } else if (kept != 0) {
        std::memcpy(w.room(size) + (kept_from - offset), from->bytes.get() + (kept_from - from->offset), kept);
    } else {
        w.room(size);
    }
    w.owner = 0;  // until it holds the holder's bytes
    w.size = 0;
    // The bytes not kept: before the kept ones or after them.
    const uint64_t gap_from = kept_from == offset ? kept_to : offset;
    const uint64_t gap_to = kept_from == offset ? end : kept_from;
    if (gap_from < gap_to &&
        !read(gap_from, std::span<uint8_t>(w.bytes.get() + (gap_from - offset), gap_to - gap_from))) {
        return false;
    }
    w.owner = owner;
    w.offset = offset;
    w.size = size;
    return true;
}

// Of this holder's windows, the one holding most of [offset, offset + n) at
// its start or its end (what fill_window can keep), or null.
ReadWindow* best_overlap(ReadWindow (&windows)[kWindows], uint64_t owner, uint64_t offset, uint64_t n) {
    ReadWindow* best = nullptr;
    uint64_t most = 0;
    for (ReadWindow& w : windows) {
        if (w.owner != owner || w.size == 0) continue;
        const uint64_t lo = std::max(w.offset, offset), hi = std::min(w.offset + w.size, offset + n);
        if (lo >= hi || (lo != offset && hi != offset + n) || hi - lo <= most) continue;
        best = &w;
        most = hi - lo;
    }
    return best;
}

struct ThreadWindows {
    ReadWindow windows[kWindows];
    uint64_t clock = 0;
};

thread_local ThreadWindows t_windows;
std::atomic<uint64_t> g_next_serial{1};

uint64_t next_serial() { return g_next_serial.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void drop_read_window() {
    for (ReadWindow& w : t_windows.windows) {
        w.owner = 0;
        w.size = 0;
        w.last_use = 0;  // the first to be filled again
    }
}

PstSource::PstSource(ReadSource&& source)
    : mode_(Mode::Owned),
      owned_(std::make_unique<ReadSource>(std::move(source))),
      source_(owned_.get()),
      serial_(next_serial()) {}

PstSource::PstSource(std::vector<uint8_t>&& image) : PstSource(ReadSource::memory(std::move(image))) {}

PstSource::PstSource(const ReadSource& source)
    : mode_(Mode::BorrowedSource), source_(&source), serial_(next_serial()) {}

PstSource::PstSource(const ReadAt& object) : mode_(Mode::BorrowedObject), object_(&object), serial_(next_serial()) {}

PstSource::~PstSource() = default;

PstSource::PstSource(std::span<const uint8_t> image) : mode_(Mode::BorrowedImage), image_(image) {}

PstSource::PstSource(const std::vector<uint8_t>& image) : PstSource(std::span<const uint8_t>(image)) {}

PstSource::PstSource(PstSource&& other) noexcept
    : mode_(other.mode_),
      owned_(std::move(other.owned_)),
      source_(other.source_),
      object_(other.object_),
      image_(other.image_),
      serial_(other.serial_) {
    other.serial_ = 0;
    other.mode_ = Mode::BorrowedImage;
    other.source_ = nullptr;
    other.object_ = nullptr;
    other.image_ = {};
}

PstSource& PstSource::operator=(PstSource&& other) noexcept {
    if (this != &other) {
        serial_ = other.serial_;
        other.serial_ = 0;
        mode_ = other.mode_;
        owned_ = std::move(other.owned_);
        source_ = other.source_;
        object_ = other.object_;
        image_ = other.image_;
        other.mode_ = Mode::BorrowedImage;
        other.source_ = nullptr;
        other.object_ = nullptr;
        other.image_ = {};
    }
    return *this;
}

PstSource PstSource::sharing_windows() const {
    PstSource shared(image_);
    switch (mode_) {
        case Mode::Owned:
        case Mode::BorrowedSource:
            shared.mode_ = Mode::BorrowedSource;
            shared.source_ = source_;
            break;
        case Mode::BorrowedObject:
            shared.mode_ = Mode::BorrowedObject;
            shared.object_ = object_;
            break;
        case Mode::BorrowedImage: break;
    }
    shared.serial_ = serial_;
    return shared;
}

uint64_t PstSource::len() const {
    switch (mode_) {
        case Mode::Owned:
        case Mode::BorrowedSource: return source_->len();
        case Mode::BorrowedObject: return object_->len();
        case Mode::BorrowedImage: break;
    }
    return image_.size();
}

FormatStatus PstSource::read_direct(uint64_t offset, std::span<uint8_t> destination) const {
    switch (mode_) {
        case Mode::Owned:
        case Mode::BorrowedSource: return source_->read_at(offset, destination);
        case Mode::BorrowedObject: return object_->read_at(offset, destination);
        case Mode::BorrowedImage: break;
    }
    return read_memory_at(image_, offset, destination);
}

bool PstSource::read_ahead() const {
    switch (mode_) {
        case Mode::Owned:
        case Mode::BorrowedSource: return source_->read_ahead();
        case Mode::BorrowedObject: return object_->read_ahead();
        case Mode::BorrowedImage: break;
    }
    return false;
}

const uint8_t* PstSource::window_for(uint64_t offset, uint64_t n) const {
    if (serial_ == 0 || !read_ahead()) return nullptr;
    ThreadWindows& t = t_windows;
    ++t.clock;
    for (ReadWindow& w : t.windows) {
        if (!w.serves(serial_, offset, n)) continue;
        w.last_use = t.clock;
        w.served += n;
        return w.bytes.get() + (offset - w.offset);
    }
    const uint64_t length = len();
    if (n > kMinWindow / 2 || offset > length || n > length - offset) return nullptr;
    // The window this read continues (it starts just past the window's
    // end), else the one used longest ago.
    ReadWindow* chosen = nullptr;
    for (ReadWindow& w : t.windows) {
        if (w.continued_by(serial_, offset)) {
            chosen = &w;
            break;
        }
    }
    const bool forward = chosen != nullptr;
    if (!chosen) {
        chosen = &t.windows[0];
        for (ReadWindow& w : t.windows) {
            if (w.last_use < chosen->last_use) chosen = &w;
        }
    }
    ReadWindow& w = *chosen;
    // A read that continues a window reads ahead of itself, twice as far as
    // the window served since its last fill; any other reads only its own
    // bytes, so scattered small reads cost no more than they ask for. Of
    // the bytes to be filled, those a window holds already (at the start of
    // the fill or at its end) are kept and only the rest is read.
    const uint64_t ahead = forward ? std::min(kMaxWindow, std::max(kLeastAhead, 2 * w.served)) : 0;
    const uint64_t fill = std::max(n, std::min(ahead, length - offset));
    w.served = n;
    w.last_use = t.clock;
    const auto read = [this](uint64_t at, std::span<uint8_t> destination) { return bool(read_direct(at, destination)); };
    if (!fill_window(w, best_overlap(t.windows, serial_, offset, fill), serial_, offset, fill, read)) return nullptr;
    return w.bytes.get();
}

void PstSource::read_ahead_at(uint64_t offset, uint64_t n) const {
    if (serial_ == 0 || n == 0 || n > kMaxWindow || !read_ahead()) return;
    const uint64_t length = len();
    if (offset > length || n > length - offset) return;
    ThreadWindows& t = t_windows;
    ReadWindow* chosen = &t.windows[0];
    for (ReadWindow& w : t.windows) {
        if (w.serves(serial_, offset, n)) return;
        if (w.last_use < chosen->last_use) chosen = &w;
    }
    // What a window holds of the bytes already is kept and only the rest is
    // read: in that window itself when all it holds lies inside them (a read
    // ahead from a block shared by many nodes to each node's own blocks in
    // turn grows one window), else in the one used longest ago.
    ReadWindow* from = best_overlap(t.windows, serial_, offset, n);
    if (from && from->offset >= offset && from->offset + from->size <= offset + n) chosen = from;
    ReadWindow& w = *chosen;
    w.served = 0;
    w.last_use = ++t.clock;
    const auto read = [this](uint64_t at, std::span<uint8_t> destination) { return bool(read_direct(at, destination)); };
    fill_window(w, from, serial_, offset, n, read);
}

FormatStatus PstSource::read_at(uint64_t offset, std::span<uint8_t> destination) const {
    const uint64_t n = destination.size();
    const uint8_t* held = window_for(offset, n);
    if (!held) return read_direct(offset, destination);
    if (n) std::memcpy(destination.data(), held, n);
    return {};
}

FormatResult<std::span<const uint8_t>> PstSource::view_at(uint64_t offset, uint64_t n,
                                                          std::vector<uint8_t>& fallback) const {
    const std::span<const uint8_t> image = memory_image();
    if (!image.empty() || mode_ == Mode::BorrowedImage) {
        if (offset <= image.size() && n <= image.size() - offset) return image.subspan(offset, n);
    } else if (const uint8_t* held = window_for(offset, n)) {
        return std::span<const uint8_t>(held, n);
    }
    fallback.resize(n);
    KV_TRY(read_direct(offset, fallback));
    return std::span<const uint8_t>(fallback);
}

FormatResult<std::span<const uint8_t>> PstSource::view_at(uint64_t offset, uint64_t n, ReadBuffer& fallback) const {
    const std::span<const uint8_t> image = memory_image();
    if (!image.empty() || mode_ == Mode::BorrowedImage) {
        if (offset <= image.size() && n <= image.size() - offset) return image.subspan(offset, n);
    } else if (const uint8_t* held = window_for(offset, n)) {
        return std::span<const uint8_t>(held, n);
    }
    const std::span<uint8_t> room = fallback.prepare(n);
    KV_TRY(read_direct(offset, room));
    return std::span<const uint8_t>(room);
}

bool PstSource::concurrent_reads() const {
    switch (mode_) {
        case Mode::Owned:
        case Mode::BorrowedSource: return source_->concurrent_reads();
        case Mode::BorrowedObject: return object_->concurrent_reads();
        case Mode::BorrowedImage: break;
    }
    return true;
}

std::span<const uint8_t> PstSource::memory_image() const {
    switch (mode_) {
        case Mode::Owned:
        case Mode::BorrowedSource: return source_->memory_image();
        case Mode::BorrowedObject: return {};
        case Mode::BorrowedImage: break;
    }
    return image_;
}

}  // namespace kelvane
