#pragma once
// The zlib stream inflater behind compressed blocks: inflates a stream
// ([RFC 1950] framing of [RFC 1951] data) into at most `limit` bytes and names
// every failure with one of the inflater status names users see in PST-N020.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

struct InflateFailure {
    InflateStatus status = InflateStatus::Failed;
    std::vector<uint8_t> partial;  // what was produced before the failure
};

// Inflates `input` into at most `limit` bytes. Success gives the whole output
// of a complete stream (which may be shorter than `limit`; bytes after the end
// of the stream are ignored). A stream that holds more than `limit` bytes
// fails with HasMoreOutput. The output is left in the calling thread's own
// room: the span is valid until the thread inflates again. Readers that keep
// a buffer of their own copy from it without allocating for every block.
[[nodiscard]] std::expected<std::span<const uint8_t>, InflateFailure> inflate_limited_view(std::span<const uint8_t> input,
                                                                                            size_t limit);

// How one zlib inflate() return value maps onto a status name: `ret` is the
// zlib return code, `msg` the stream's message (may be null), and the two
// counts the room left after the call. Done for Z_STREAM_END; for Z_OK and
// Z_BUF_ERROR, HasMoreOutput when the output room is used up, else
// FailedCannotMakeProgress when the input is used up, else NeedsMoreInput
// (zlib asks for more although input is left: it never does in practice).
InflateStatus inflate_status_of(int ret, const char* msg, size_t avail_in, size_t avail_out);

}  // namespace kelvane
