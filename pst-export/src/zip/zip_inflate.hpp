#pragma once
// Raw inflate (RFC 1951) through zlib (inflateInit2 with -15): one-shot with
// an output limit, and a streaming decompressor. Failures carry zlib's
// return code; zlib_status_name gives its name.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace kelvane {

// Inflates one complete deflate stream from `input` into at most `limit`
// bytes; the output grows as it is produced, never beyond limit bytes.
// Fails with zlib's code: Z_BUF_ERROR when the input ends before the stream
// does or the stream holds more than `limit` bytes, Z_DATA_ERROR for bad
// data. Bytes after the end of the stream are ignored.
[[nodiscard]] std::expected<std::vector<uint8_t>, int> inflate_raw_limited(std::span<const uint8_t> input,
                                                                           uint64_t limit);

class ZipInflater {
public:
    struct Step {
        size_t consumed = 0;
        size_t produced = 0;
        int status = 0;  // zlib's return code of the call
    };
    // Null when zlib cannot set up a decompressor; `status` then holds why.
    [[nodiscard]] static std::unique_ptr<ZipInflater> create(int& status);
    ~ZipInflater();
    ZipInflater(const ZipInflater&) = delete;
    ZipInflater& operator=(const ZipInflater&) = delete;

    // One inflate call (no flush) from `input` into `output`.
    [[nodiscard]] Step step(std::span<const uint8_t> input, std::span<uint8_t> output);

private:
    struct State;
    explicit ZipInflater(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kelvane
