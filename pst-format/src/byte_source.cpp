#include "kelvane/pst-format/byte_source.hpp"

#include <cstring>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

FormatStatus read_memory_at(std::span<const uint8_t> buffer, uint64_t offset, std::span<uint8_t> destination) {
    const uint64_t count = destination.size();
    const uint64_t size = buffer.size();
    if (offset > size || count > size - offset) {
        return std::unexpected(FormatError::read_out_of_range(offset, count, size));
    }
    if (count) std::memcpy(destination.data(), buffer.data() + offset, count);
    return {};
}

ReadSource ReadSource::object(std::unique_ptr<ReadAt> object) {
    internal_check(object != nullptr, "object source without an object");
    ReadSource s;
    s.kind_ = Kind::Object;
    s.object_ = std::move(object);
    return s;
}

ReadSource ReadSource::memory(std::vector<uint8_t> image) {
    ReadSource s;
    s.kind_ = Kind::Memory;
    s.image_ = std::move(image);
    return s;
}

uint64_t ReadSource::len() const { return kind_ == Kind::Memory ? image_.size() : object_->len(); }

FormatStatus ReadSource::read_at(uint64_t offset, std::span<uint8_t> destination) const {
    if (kind_ == Kind::Memory) return read_memory_at(image_, offset, destination);
    return object_->read_at(offset, destination);
}

std::span<const uint8_t> ReadSource::memory_image() const {
    if (kind_ != Kind::Memory) return {};
    return image_;
}

bool ReadSource::concurrent_reads() const { return kind_ == Kind::Memory || object_->concurrent_reads(); }

bool ReadSource::read_ahead() const { return kind_ == Kind::Object && object_->read_ahead(); }

uint64_t get_source_len(const ReadSource& source) { return source.len(); }

FormatStatus read_source_at(const ReadSource& source, uint64_t offset, std::span<uint8_t> destination) {
    return source.read_at(offset, destination);
}

}  // namespace kelvane
