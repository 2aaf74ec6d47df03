#pragma once
// Raw deflate (RFC 1951, no zlib framing) at level 6 through zlib:
// deflateInit2(level 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY). One-shot
// for whole entries, streaming for streamed ones. Failures are "invalid
// data" with the text "deflate: {}" holding zlib's status name.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/pst-export/zip/zip_error.hpp"

namespace kelvane {

[[nodiscard]] ZipError deflate_failure(int status);

// The whole of `data` deflated in one stream.
[[nodiscard]] std::expected<std::vector<uint8_t>, ZipError> deflate_raw(std::span<const uint8_t> data);

// Receives each piece of compressed output (at most one buffer's worth).
using DeflateSink = std::function<std::expected<void, ZipError>(std::span<const uint8_t>)>;

class ZipDeflater {
public:
    // A compressor whose output goes through a buffer of `buffer_size` bytes.
    [[nodiscard]] static std::expected<std::unique_ptr<ZipDeflater>, ZipError> create(size_t buffer_size);
    ~ZipDeflater();
    ZipDeflater(const ZipDeflater&) = delete;
    ZipDeflater& operator=(const ZipDeflater&) = delete;

    // Feeds `bytes` without flushing; every piece of output the compressor
    // yields goes to `sink` at once.
    [[nodiscard]] std::expected<void, ZipError> feed(std::span<const uint8_t> bytes, const DeflateSink& sink);
    // Ends the stream, giving the rest of the output to `sink`.
    [[nodiscard]] std::expected<void, ZipError> finish(const DeflateSink& sink);

private:
    struct State;
    explicit ZipDeflater(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kelvane
