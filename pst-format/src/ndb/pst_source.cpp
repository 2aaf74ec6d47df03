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
    // The window this read continues, else the one used longest ago.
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
    // bytes, so scattered small reads cost no more than they ask for.
    const uint64_t ahead = forward ? std::min(kMaxWindow, std::max(kLeastAhead, 2 * w.served)) : 0;
    const uint64_t fill = std::max(n, std::min(ahead, length - offset));
    w.served = n;
    w.owner = 0;  // until it holds this holder's bytes
    w.size = 0;
    w.last_use = t.clock;
    if (!read_direct(offset, std::span<uint8_t>(w.room(fill), fill))) return nullptr;
    w.owner = serial_;
    w.offset = offset;
    w.size = fill;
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
    ReadWindow& w = *chosen;
    w.owner = 0;  // until it holds this holder's bytes
    w.size = 0;
    w.served = 0;
    w.last_use = ++t.clock;
    if (!read_direct(offset, std::span<uint8_t>(w.room(n), n))) return;
    w.owner = serial_;
    w.offset = offset;
    w.size = n;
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
