#include "ndb/inflate.hpp"

#include <zlib.h>

#include <cstring>
#include <new>
#include <utility>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/read_buffer.hpp"

namespace kelvane {
namespace {

// One zlib inflater per thread, reset between streams: setting up a fresh
// inflater for every block would cost more than inflating a small block.
class Inflater {
public:
    Inflater() {
        std::memset(&stream_, 0, sizeof stream_);
        const int ret = inflateInit(&stream_);
        if (ret == Z_MEM_ERROR) throw std::bad_alloc();
        internal_check(ret == Z_OK, "inflateInit failed");
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream& reset() {
        const int ret = inflateReset(&stream_);
        internal_check(ret == Z_OK, "inflateReset failed");
        return stream_;
    }

private:
    z_stream stream_;
};

}  // namespace

InflateStatus inflate_status_of(int ret, const char* msg, size_t avail_in, size_t avail_out) {
    switch (ret) {
        case Z_STREAM_END: return InflateStatus::Done;
        case Z_OK:
        case Z_BUF_ERROR:
            if (avail_out == 0) return InflateStatus::HasMoreOutput;
            if (avail_in == 0) return InflateStatus::FailedCannotMakeProgress;
            return InflateStatus::NeedsMoreInput;
        case Z_DATA_ERROR:
            if (msg && std::strcmp(msg, "incorrect data check") == 0) return InflateStatus::Adler32Mismatch;
            return InflateStatus::Failed;
        case Z_STREAM_ERROR: return InflateStatus::BadParam;
        default: return InflateStatus::Failed;  // Z_NEED_DICT and anything else
    }
}

[[nodiscard]] std::expected<std::span<const uint8_t>, InflateFailure> inflate_limited_view(std::span<const uint8_t> input,
                                                                                            size_t limit) {
    thread_local Inflater inflater;
    z_stream& zs = inflater.reset();

    // One byte more room than allowed: a stream that fills it holds more than
    // the limit. Input and output are each below 4 GiB (block sizes are
    // 16-bit), so they fit zlib's 32-bit counts.
    internal_check(input.size() <= 0xFFFFFFFFu && limit < 0xFFFFFFFFu, "inflate sizes out of range");
    // The room is the thread's own and is not cleared: only the bytes the
    // inflater produced are looked at.
    thread_local ReadBuffer room_buffer;
    const std::span<uint8_t> room = room_buffer.prepare(limit + 1);
    zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(input.data()));
    zs.avail_in = static_cast<uInt>(input.size());
    zs.next_out = room.data();
    zs.avail_out = static_cast<uInt>(room.size());

    // All input and all output room are given at once, so one call with
    // Z_FINISH either completes the stream or stops for good.
    const int ret = inflate(&zs, Z_FINISH);
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    InflateStatus status = inflate_status_of(ret, zs.msg, zs.avail_in, zs.avail_out);
    const size_t produced = room.size() - zs.avail_out;
    // Output past the limit proves the stream holds more than the limit,
    // whatever zlib found after that byte (a wrong checksum, say): an
    // inflater held to the limit stops there and never reaches it.
    if (produced > limit) status = InflateStatus::HasMoreOutput;
    const std::span<const uint8_t> out = room.first(produced);
    if (status != InflateStatus::Done) {
        return std::unexpected(InflateFailure{status, std::vector<uint8_t>(out.begin(), out.end())});
    }
    return out;
}

}  // namespace kelvane
