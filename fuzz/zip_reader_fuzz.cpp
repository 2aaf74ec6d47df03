// libFuzzer target: the input as a ZIP archive. read_zip_archive lists it
// (every local header checked against its central record); every listed
// entry is then read whole and as a stream, with odd read sizes. What a read
// gives must have the recorded size and CRC-32, and the stream must hand out
// exactly the bytes of the whole read. Any input may fail with a ZipError;
// none may crash, hang or take memory beyond the limit: nothing is set
// aside from a count or size read from the archive.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/pst-export/zip/zip_reader.hpp"

namespace {

using namespace kelvane;

class MemoryArchive final : public ReadAt {
public:
    explicit MemoryArchive(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(bytes_, offset, destination);
    }

private:
    std::span<const uint8_t> bytes_;
};

// Entries read per input, and bytes of output each may give: deflate's
// largest ratio is about 1032 to 1, so a small input stays small anyway.
constexpr size_t kMaxEntries = 64;
constexpr uint64_t kMaxEntryBytes = 64ull << 20;

void check_entry(const ReadAt& file, const ZipEntry& entry) {
    if (entry.uncompressed_size > kMaxEntryBytes) return;
    auto whole = read_zip_entry_data(file, entry);
    if (whole && (whole->size() != entry.uncompressed_size || zip_crc32(*whole) != entry.crc32)) __builtin_trap();
    auto reader = open_zip_entry_stream(file, entry);
    if (!reader) {
        if (whole) __builtin_trap();  // the same header checks
        return;
    }
    std::vector<uint8_t> streamed;
    std::vector<uint8_t> buffer(1 + entry.uncompressed_size % 4093);
    for (;;) {
        auto n = read_zip_entry_stream(*reader, buffer);
        if (!n) {
            if (whole) __builtin_trap();  // a whole read that passes streams too
            return;
        }
        if (*n == 0) break;
        if (*n > buffer.size()) __builtin_trap();
        streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (streamed.size() > entry.uncompressed_size) __builtin_trap();
    }
    if (streamed.size() != entry.uncompressed_size || zip_crc32(streamed) != entry.crc32) __builtin_trap();
    if (whole && *whole != streamed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const MemoryArchive file(std::span<const uint8_t>(data, size));
    auto entries = read_zip_archive(file);
    if (!entries) return 0;
    size_t n = 0;
    for (const ZipEntry& entry : *entries) {
        if (n++ == kMaxEntries) break;
        check_entry(file, entry);
    }
    return 0;
}
