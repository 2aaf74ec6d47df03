#pragma once
// SHA-256 of a whole byte source, streamed in 1 MiB chunks read at explicit
// offsets, as 64 lower-case hex digits. Progress ("hash", bytes so far,
// length) is reported after each chunk. A failed read ends the hash with that
// read's error (for an input file PST-N001 naming the chunk's offset, its
// full length and the size recorded at open); nothing partial is returned.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kelvane/pst-format/byte_source.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"

namespace kelvane {

inline constexpr uint64_t kHashChunkSize = 0x100000;  // 1 MiB

// The first size-at-open bytes of the file.
[[nodiscard]] FormatResult<std::string> hash_file_sha256(const InputFile& file);
// Where a hash of an input file reads its chunks, for a reader that takes
// the same bytes as they go by (an inspection's checks): room(offset, n)
// lends n bytes for the chunk at `offset` (and may wait until it can), and
// filled(offset, ok) is called once the read into them has ended, before the
// chunk is hashed. After a failed read nothing more is asked.
class HashChunkRoom {
public:
    virtual ~HashChunkRoom() = default;
    [[nodiscard]] virtual std::span<uint8_t> room(uint64_t offset, uint64_t n) = 0;
    virtual void filled(uint64_t offset, bool ok) = 0;
};
// The first size-at-open bytes of the file, each chunk read into the room
// `rooms` lends: the same digest, progress and failures as the form above.
[[nodiscard]] FormatResult<std::string> hash_file_sha256(const InputFile& file, HashChunkRoom& rooms);
// A memory buffer; cannot fail.
[[nodiscard]] FormatResult<std::string> hash_file_sha256(std::span<const uint8_t> bytes);
// Any byte source; its length is asked again before each chunk.
[[nodiscard]] FormatResult<std::string> hash_file_sha256(const ReadSource& source);

// The after-run proof that a source did not change while a run read it.
// Hashing the same open file again covers only its size at open, so a file
// that was appended to would hash equal: the file's size now is compared with
// the size recorded at open as well.
struct SourceRecheck {
    bool unchanged = false;   // same size as at open and the same SHA-256
    uint64_t size_now = 0;    // the file's size now (0 when it could not be read)
    std::string sha256;       // the hash of the size-at-open bytes taken now
};

// Hashes `file` again and compares it with `sha256_before` and its size now
// with its size at open. A failed read is its error (the file shrank or could
// not be read: the caller reports the source as changed).
[[nodiscard]] FormatResult<SourceRecheck> recheck_source(const InputFile& file, std::string_view sha256_before);

}  // namespace kelvane
