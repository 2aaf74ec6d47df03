#include "kelvane/pst-format/ndb/pst_source.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kelvane {
namespace {

constexpr uint64_t kMinWindow = 64 * 1024;
constexpr uint64_t kMaxWindow = 1024 * 1024;

// The calling thread's window: the bytes at [offset, offset + bytes.size())
// of the holder named by `owner`.
struct ReadWindow {
    uint64_t owner = 0;
    uint64_t offset = 0;
    uint64_t span = kMinWindow;
    std::vector<uint8_t> bytes;
};

thread_local ReadWindow t_window;
std::atomic<uint64_t> g_next_serial{1};

uint64_t next_serial() { return g_next_serial.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void drop_read_window() {
    t_window.owner = 0;
    t_window.bytes.clear();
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

FormatStatus PstSource::read_at(uint64_t offset, std::span<uint8_t> destination) const {
    const uint64_t n = destination.size();
    if (serial_ == 0 || !read_ahead()) return read_direct(offset, destination);
    ReadWindow& w = t_window;
    const bool mine = w.owner == serial_;
    if (mine && offset >= w.offset && offset - w.offset <= w.bytes.size() && n <= w.bytes.size() - (offset - w.offset)) {
        if (n) std::memcpy(destination.data(), w.bytes.data() + (offset - w.offset), n);
        return {};
    }
    const uint64_t length = len();
    if (n > kMinWindow / 2 || offset > length || n > length - offset) return read_direct(offset, destination);
    const uint64_t window_end = w.offset + w.bytes.size();
    const bool forward = mine && offset >= window_end && offset - window_end < kMaxWindow;
    w.span = forward ? std::min(w.span * 2, kMaxWindow) : kMinWindow;
    const uint64_t fill = std::max<uint64_t>(n, std::min<uint64_t>(w.span, length - offset));
    w.owner = 0;  // until it holds this holder's bytes
    w.bytes.resize(fill);
    if (!read_direct(offset, w.bytes)) {
        w.bytes.clear();
        return read_direct(offset, destination);
    }
    w.owner = serial_;
    w.offset = offset;
    if (n) std::memcpy(destination.data(), w.bytes.data(), n);
    return {};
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
