#include "kelvane/pst-reader/file/file_hash.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {
namespace {

// The room of a hash that reads into one buffer of its own.
class OwnChunkRoom final : public HashChunkRoom {
public:
    std::span<uint8_t> room(uint64_t, uint64_t n) override { return {buffer_.get(), n}; }
    void filled(uint64_t, bool) override {}

private:
    std::unique_ptr<uint8_t[]> buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kHashChunkSize);
};

// The steps every kind of source shares: `length()` is asked before each
// chunk and for each progress report, `read(offset, chunk)` fills a chunk
// that `rooms` lends.
template <class Length, class Read>
FormatResult<std::string> hash_chunks(Length&& length, Read&& read, HashChunkRoom& rooms) {
    Sha256 sha;
    sha.begin();
    uint64_t offset = 0;
    while (offset < length()) {
        const uint64_t n = std::min<uint64_t>(length() - offset, kHashChunkSize);
        const std::span<uint8_t> chunk = rooms.room(offset, n);
        auto got = read(offset, chunk);
        rooms.filled(offset, got.has_value());
        if (!got) return std::unexpected(std::move(got).error());
        sha.update(chunk);
        offset += n;
        report_progress(kStageHash, offset, length());
    }
    return sha256_hex(sha.end());
}

}  // namespace

FormatResult<std::string> hash_file_sha256(const InputFile& file, HashChunkRoom& rooms) {
    return hash_chunks([&file] { return file.size(); },
                       [&file](uint64_t offset, std::span<uint8_t> chunk) {
                           return read_file_exact_at(file, offset, chunk);
                       },
                       rooms);
}

FormatResult<std::string> hash_file_sha256(const InputFile& file) {
    OwnChunkRoom room;
    return hash_file_sha256(file, room);
}

FormatResult<std::string> hash_file_sha256(std::span<const uint8_t> bytes) {
    // The chunks lie inside the buffer: they are hashed where they are, with
    // the same chunking and progress as a file.
    Sha256 sha;
    sha.begin();
    for (uint64_t offset = 0; offset < bytes.size();) {
        const uint64_t n = std::min<uint64_t>(bytes.size() - offset, kHashChunkSize);
        sha.update(bytes.subspan(offset, n));
        offset += n;
        report_progress(kStageHash, offset, bytes.size());
    }
    return sha256_hex(sha.end());
}

FormatResult<std::string> hash_file_sha256(const ReadSource& source) {
    OwnChunkRoom room;
    return hash_chunks([&source] { return get_source_len(source); },
                       [&source](uint64_t offset, std::span<uint8_t> chunk) {
                           return read_source_at(source, offset, chunk);
                       },
                       room);
}

FormatResult<SourceRecheck> recheck_source(const InputFile& file, std::string_view sha256_before) {
    SourceRecheck r;
    struct stat st {};
    const bool have_size = ::fstat(file.fd(), &st) == 0;
    r.size_now = have_size ? static_cast<uint64_t>(st.st_size) : 0;
    KV_TRY_ASSIGN(r.sha256, hash_file_sha256(file));
    r.unchanged = have_size && r.size_now == file.size() && r.sha256 == sha256_before;
    return r;
}

}  // namespace kelvane
